/*
 * Wraps one QNetworkAccessManager for synchronous GET and POST calls and an asynchronous file
 * download. syncGet and syncPost start a request and run the member event loop until
 * requestFinished, the manager's finished slot, exits it. requestFinished fills failed,
 * redirected, redirectUrl and replyText, which syncGet reads to follow 301 and 302 answers itself.
 * A download is tracked through downloadReply: downloadProgress appends what has arrived to the
 * local file, and requestFinished writes the rest and emits downloadCompleted, or removes the file
 * on failure. overLimit enforces the size limits by aborting a reply and setting tooLarge, so the
 * abort is reported as a failure rather than a cancel.
 */
#include "web/webaccess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "log/log.h"
#include "app/testhooks.h"

namespace {

// The most requests one syncGet sends: the first one plus up to 19 redirects.
constexpr int kMaxRequests = 20;
// Kept as an int to compare with the int code in requestFinished, where tooLarge is also mapped to
// this value.
constexpr int kOperationCanceled = QNetworkReply::OperationCanceledError;

}  // namespace

WebAccess::WebAccess(QObject *parent) : QObject(parent)
{
    // Every reply from manager, whether GET, POST or download, ends in requestFinished.
    connect(&manager, &QNetworkAccessManager::finished, this, &WebAccess::requestFinished);
}

WebAccess::~WebAccess()
{
    // A download still running is cancelled before the manager goes.
    if (downloadReply && downloadReply->isRunning()) {
        // Set before abort, so the cancel that follows is taken as the user's rather than as a
        // failure.
        aborting = true;
        downloadReply->abort();
    }
}

void WebAccess::initSSL()
{
    // Without the hook nothing changes and only the default roots apply.
    const QByteArray file = testHook(TestHook::ExtraCa);
    if (file.isEmpty())
        return;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(QFile::decodeName(file), QSsl::Pem);
    if (extra.isEmpty()) {
        Log::print(Log::Warning, "Init SSL: no certificate in " + QFile::decodeName(file));
        return;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The system roots are listed again, so that adding the extra roots does not drop them.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(config);
    Log::print(Log::Debug, QString("Init SSL: %1 more trusted root(s)").arg(extra.size()));
}

QNetworkRequest WebAccess::request(const QString &text) const
{
    QNetworkRequest request(QUrl(text.trimmed(), QUrl::TolerantMode));
    // Redirects are followed here, within one scheme, never by the framework.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A request idle this long is aborted with OperationCanceledError, which requestFinished
    // reports as a timeout.
    request.setTransferTimeout(timeoutMs);
    return request;
}

void WebAccess::get(const QString &text)
{
    Log::print(Log::Debug, QString("Web: retreiving url: %1").arg(Log::capped(text)));
    // Clears the per-request state that requestFinished fills, so an earlier result cannot show
    // through; get returns without waiting.
    replyText = "";
    failed = false;
    redirected = false;
    tooLarge = false;
    QNetworkReply *reply = manager.get(request(text));
    connect(reply, &QNetworkReply::downloadProgress, this, &WebAccess::replyProgress);
}

bool WebAccess::overLimit(QNetworkReply *reply, qint64 bytesReceived, qint64 bytesTotal, qint64 limit)
{
    // bytesTotal is -1 when the length is unknown, so then only the received count can trip the
    // limit.
    if (bytesReceived <= limit && bytesTotal <= limit)
        return false;
    // Only the first overrun logs and aborts; later calls just return true.
    if (!tooLarge) {
        tooLarge = true;
        Log::print(Log::Warning,
                   QString("Web: reply of %1 is larger than %2 bytes, cut off")
                       .arg(reply->url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))
                       .arg(limit));
        reply->abort();
    }
    return true;
}

void WebAccess::replyProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // Downloads have their own progress slot and a larger limit.
    if (reply && reply != downloadReply)
        overLimit(reply, bytesReceived, bytesTotal, maxReplyBytes);
}

QString WebAccess::syncGet(const QString &text)
{
    // url keeps the first address, so every redirect's scheme is compared with the one first asked
    // for, not with the previous hop.
    url = QUrl(text.trimmed(), QUrl::TolerantMode);
    QString target = text;
    for (int count = 0;;) {
        get(target);
        Log::print(Log::Debug, "Web: starting loop");
        // Blocks until requestFinished calls loop.exit.
        loop.exec();
        Log::print(Log::Debug, QString("Web: finishing loop, error %1").arg(failed ? 1 : 0));
        if (!redirected || failed)
            break;
        // A scheme change ends the loop without being followed; failed stays false.
        if (redirectUrl.scheme() != url.scheme()) {
            Log::print(Log::Debug, "Web: Error redirect protocol change");
            break;
        }
        if (++count >= kMaxRequests)
            break;
        // Redirects after the first use the absolute target that requestFinished resolved.
        target = redirectUrl.toString();
    }
    // A failure gives a null QString; success gives the body, or "" when it is empty.
    return failed ? QString() : replyText;
}

QByteArray WebAccess::makeBoundary()
{
    // Depends only on the current time as text, to the second; the result is printed in
    // hexadecimal.
    const uint hash = qHash(QDateTime::currentDateTime().toString(Qt::TextDate), 0);
    return QByteArray::number(static_cast<quint32>(hash * 123u), 16);
}

QByteArray WebAccess::multipartBody(const QByteArray &boundary, const QMap<QString, QString> &fields,
                                    const QString &fileName, const QByteArray &fileData)
{
    QByteArray body;
    // QMap iterates in key order, so the parts appear sorted by field name.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        body += "--" + boundary + "\r\n";
        body += QString("Content-Disposition: form-data; name=\"%1\"\r\n\r\n").arg(it.key()).toUtf8();
        body += it.value().toUtf8() + "\r\n";
    }
    if (!fileName.isEmpty()) {
        body += "--" + boundary + "\r\n";
        // fileName only decides whether this part is sent; the name on the wire is always
        // crash.log.
        body += "Content-Disposition: form-data; name=\"log\"; filename=\"crash.log\"\r\n";
        body += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        body += fileData + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QString WebAccess::syncPost(const QString &text, const QMap<QString, QString> &fields, const QString &fileName,
                            const QByteArray &fileData)
{
    replyText = "";
    failed = false;
    tooLarge = false;
    QNetworkRequest post = request(text);
    const QByteArray boundary = makeBoundary();
    const QByteArray body = multipartBody(boundary, fields, fileName, fileData);
    post.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    post.setRawHeader("Content-Length", QByteArray::number(body.size()));
    QNetworkReply *reply = manager.post(post, body);
    connect(reply, &QNetworkReply::downloadProgress, this, &WebAccess::replyProgress);
    // Waits for requestFinished; a POST's redirects are not followed.
    loop.exec();
    return failed ? QString() : replyText;
}

void WebAccess::requestFinished(QNetworkReply *reply)
{
    // The size is checked as progress is reported, but Qt reports progress
    // at most every so often, and the last bytes of a reply without a length
    // can come with its end: what is still unread is checked here as well,
    // so no answer over its limit is taken, however its bytes arrived.
    if (reply == downloadReply) {
        // The file holds what updateDownloadedFile already appended; with the unread bytes added
        // this gives the full size. For example, 510 MiB on disk plus 3 MiB unread exceeds the
        // default 512 MiB limit.
        const qint64 written = QFileInfo(localPath()).size();
        const qint64 received = written + reply->bytesAvailable();
        overLimit(reply, received, received, maxDownloadBytes);
    } else {
        overLimit(reply, reply->bytesAvailable(), reply->bytesAvailable(), maxReplyBytes);
    }
    // A reply that was cut off counts as cancelled, whatever error Qt gave it.
    const int code = tooLarge ? kOperationCanceled : reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    Log::print(Log::Debug, QString("WebAccess reply http status = %1").arg(status));
    // Only 301 and 302 mark a redirect; any other status clears the flag.
    if (status == 200) {
        redirected = false;
    } else {
        Log::print(Log::Debug, "Network request error string = " + reply->errorString());
        if (status == 301 || status == 302) {
            redirected = true;
            redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            Log::print(Log::Debug, "Redirect url = " + Log::capped(redirectUrl.toString()));
            // A relative target is resolved against the address it came
            // from: scheme, host and port included.
            if (redirectUrl.isRelative()) {
                redirectUrl = reply->url().resolved(redirectUrl);
                Log::print(Log::Debug, "Result Redirect Url = " + Log::capped(redirectUrl.toString()));
            }
        } else {
            redirected = false;
        }
    }

    if (code != QNetworkReply::NoError) {
        // aborting is set only by abortDownload or the destructor; only then is a cancel quiet,
        // with failed left as it was and no error signal.
        if (code == kOperationCanceled && aborting) {
            Log::print(Log::Debug, "Web: download cancelled");
        } else {
            // A request that overran its time or size limit is cancelled:
            // that is a failure, not the user's cancel.
            const QString message = tooLarge ? QString("Web: network error: reply too large")
                : code == kOperationCanceled ? QString("Web: network error: timed out")
                                             : QString("Web: network error: %1").arg(code);
            // The partial download is removed.
            if (reply == downloadReply)
                QFile::remove(localPath());
            Log::print(Log::Debug, message);
            failed = true;
            emit error(message);
        }
        // The download reply is kept until the next download call releases it.
        if (reply != downloadReply)
            reply->deleteLater();
        loop.exit(0);
        return;
    }

    // Reached with no network error but a status other than 200, for example a 302 for the file;
    // this path fails without exiting the loop.
    if (reply == downloadReply && status != 200) {
        // Only a 200 answer carries the file: a redirect's or any other
        // answer's body is no download.
        const QString message = QString("Web: download failed, http status %1").arg(status);
        Log::print(Log::Debug, message);
        failed = true;
        QFile::remove(localPath());
        emit error(message);
        return;
    }
    if (reply == downloadReply) {
        // Writes whatever is still buffered before the completion is announced.
        updateDownloadedFile();
        Log::print(Log::Debug, "Web: downloading completed");
        emit downloadCompleted(downloadFileName);
        return;
    }

    QByteArray body = reply->readAll();
    // Anything after a NUL byte is dropped.
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    replyText = QString::fromUtf8(body);
    // An empty body can decode to a null string; it is turned into "" so that a null string
    // returned by syncGet or syncPost always means failure.
    if (replyText.isNull())
        replyText = "";
    emit finished(replyText);
    // The body may carry tickets or personal data: only its size is logged.
    Log::print(Log::Debug, QString("Web: network reply (size %1)").arg(body.size()));
    reply->deleteLater();
    loop.exit(0);
}

// Rebuilt from downloadDir and downloadFileName each time, so it names the file of the latest
// download call.
QString WebAccess::localPath() const { return downloadDir + QDir::separator() + downloadFileName; }

bool WebAccess::download(const QString &text, const QString &dir)
{
    downloadDir = dir;
    const QString path = QUrl(text.trimmed(), QUrl::TolerantMode).path(QUrl::FullyDecoded);
    downloadFileName = path.mid(path.lastIndexOf('/') + 1);
    const QString local = downloadDir + "/" + downloadFileName;
    Log::print(Log::Debug, QString("Web: downloading url %1 to %2").arg(Log::capped(text), Log::capped(local)));
    QFile file(local);
    // "." and ".." would name the folder itself or its parent.
    if (downloadFileName.isEmpty() || downloadFileName == "." || downloadFileName == ".." ||
        !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Log::print(Log::Warning, QString("Web: cannot create local file %1, error: %2").arg(local).arg(file.error()));
        emit error(tr("Cannot download file %1 to the local system", "Error message").arg(downloadFileName));
        return false;
    }
    file.close();
    // Only one download is tracked at a time; the previous reply is released.
    if (downloadReply) {
        downloadReply->deleteLater();
        downloadReply = nullptr;
    }
    aborting = false;
    tooLarge = false;
    downloadReply = manager.get(request(text));
    connect(downloadReply, &QNetworkReply::downloadProgress, this, &WebAccess::downloadProgress);
    return true;
}

void WebAccess::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (!downloadReply)
        return;
    Log::print(Log::Debug, QString("Web: network download progress %1/%2").arg(bytesReceived).arg(bytesTotal));
    // Nothing beyond the limit reaches the disk.
    if (overLimit(downloadReply, bytesReceived, bytesTotal, maxDownloadBytes))
        return;
    // A total of 0 or -1 (unknown) gives no percentage; 25 of 200 bytes gives 12.
    if (bytesTotal > 0)
        emit progress(static_cast<int>(bytesReceived * 100 / bytesTotal));
    // Writing as data arrives keeps only the unread bytes in memory.
    updateDownloadedFile();
}

void WebAccess::updateDownloadedFile()
{
    // With nothing buffered, the file is not opened.
    if (!downloadReply || downloadReply->bytesAvailable() <= 0)
        return;
    QFile file(localPath());
    if (!file.open(QIODevice::Append) || file.write(downloadReply->readAll()) < 0) {
        Log::print(Log::Warning, QString("Web: cannot open local file %1 for writing").arg(localPath()));
        emit error(QString("Cannot write local file %1").arg(localPath()));
        // A write failure cancels the download and removes its file.
        abortDownload();
    }
}

void WebAccess::abortDownload()
{
    Log::print(Log::Warning, QString("Web: aborting download %1").arg(localPath()));
    aborting = true;
    if (downloadReply)
        downloadReply->abort();
    QFile::remove(localPath());
}
