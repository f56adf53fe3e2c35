/*
 * Builds a support request as one multipart/form-data body and posts it from the TicketSender
 * thread, then turns the server's answer into signals. sendTicket stores the fields and starts the
 * thread. run creates a network manager on that thread, calls sendInfo, and runs the thread's
 * event loop until the reply's finished handler calls exit. The handler queues support_reply onto
 * the object's own thread, which emits sentFinished and then support_sent or support_error from
 * parseReply's reading of the JSON. Logs already ending in .gz go as they are; other logs are
 * compressed in memory with gzipData.
 */
#include "web/ticket_sender.h"

#include <zlib.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "common/service_addresses.h"
#include "log/log.h"

namespace {

QString jsonText(const QJsonObject &object, const char *key)
{
    // A member that is not text (an array, an object) reads as empty.
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : QString("");
}

}  // namespace

// Reads the whole file into memory at once; no size limit applies.
QByteArray filedata(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Log::print(Log::Debug, "Cannot read file: " + path);
        return QByteArray();
    }
    return file.readAll();
}

QByteArray gzipData(const QByteArray &data)
{
    // Zero-initialised so zalloc, zfree and opaque are null, which makes zlib use its default
    // allocator.
    z_stream stream{};
    // 15 window bits + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound is the worst-case output size for this input, so one deflate call with Z_FINISH
    // can end the stream; any other result gives an empty array.
    QByteArray out(static_cast<int>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const auto written = static_cast<int>(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return QByteArray();
    // Shrinks the buffer from the bound to the bytes actually written.
    out.truncate(written);
    return out;
}

TicketSender::TicketSender(QObject *parent) : QThread(parent), apiBase(vexlor_api) {}

TicketSender::~TicketSender()
{
    // exit only stops the thread's event loop; wait then blocks until run has deleted its manager
    // and returned.
    if (isRunning())
        exit(0);
    wait();
}

int TicketSender::sendTicket(QString t, QString e, QString n, QList<QString> f)
{
    // While a request is under way, none of the stored fields change.
    if (isRunning())
        return 1;
    text = t;
    email = e;
    name = n;
    files = f;
    // Without the box, the call returns 0 at once and the outcome is known only from the signals.
    if (!showBusyBox) {
        start(QThread::InheritPriority);
        return 0;
    }
    QMessageBox box;
    // sentFinished rejects the box, which ends box.exec below and lets sendTicket return.
    connect(this, &TicketSender::sentFinished, &box, &QMessageBox::reject);
    box.setWindowTitle(tr("Vexlor Dashboard"));
    box.setText("Sending support request. Please wait");
    box.setStandardButtons(QMessageBox::NoButton);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    start(QThread::InheritPriority);
    box.exec();
    return 0;
}

void TicketSender::run()
{
    Log::print(Log::Debug, "Ticket sender run");
    // Made on the worker thread, so the manager and its replies belong to that thread; it is
    // deleted after exec returns, so each run starts fresh.
    if (!networkManager)
        networkManager = new QNetworkAccessManager();
    sendInfo();
    // Runs until the finished handler calls exit(0), or until the destructor ends the loop.
    exec();
    delete networkManager;
    networkManager = nullptr;
}

void TicketSender::addParam(QByteArray &data, QString field, QString value)
{
    // Each part opens with "--" plus boundary, so on the wire the delimiter is the boundary with
    // two more leading dashes.
    data += ("--" + boundary + "\r\n").toUtf8();
    data += QString("Content-Disposition: form-data; name=\"%1\";\r\n\r\n").arg(field).toUtf8();
    data += (value + "\r\n").toUtf8();
}

void TicketSender::addFilePart(QByteArray &data, const QString &fileName, const QByteArray &content)
{
    Log::print(Log::Debug, "Adding logfile to support request: " + fileName);
    data += ("--" + boundary + "\r\n").toUtf8();
    data += QString("Content-Disposition: form-data; name=\"files[]\"; filename=\"%1\"\r\n").arg(fileName).toUtf8();
    data += "Content-Type: plain/text\r\n\r\n";
    data += content;
    data += "\r\n";
}

void TicketSender::addFile(QByteArray &data, QString path)
{
    // The part is named after the text following the last '/'; an unreadable file gives an empty
    // part, because filedata returns an empty array.
    addFilePart(data, path.mid(path.lastIndexOf('/') + 1), filedata(path));
}

QByteArray TicketSender::buildBody()
{
    const QString ua = QString("VEXLOR Dashboard %1 OS: %2").arg(dashboardVersion, systemConfiguration());
    QByteArray body;
    addParam(body, "email", email);
    addParam(body, "name", name);
    // The phone field is always sent, and always empty.
    addParam(body, "phone", "");
    addParam(body, "text", text);
    addParam(body, "ua", ua);
    for (const QString &f : QList<QString>(files)) {
        // A log the library could not name arrives as an empty or relative
        // path: it would resolve against the current folder and attach an
        // unrelated file.
        if (f.isEmpty() || QDir::isRelativePath(f)) {
            Log::print(Log::Debug, "Skipping log file without an absolute path: " + f);
            continue;
        }
        // Only the text after the last dot is tested: "a.log.gz" goes as it is, while "a.log" is
        // sent as "a.log.tmp.gz".
        if (f.split('.').last() == "gz") {
            Log::print(Log::Debug, "Zip File attached " + f);
            addFile(body, f);
            continue;
        }
        // Compressed in memory: no temporary copy beside the log that a
        // later ticket could pick up instead of the current file.
        Log::print(Log::Debug, "ZIP: " + f);
        const QString fileName = f.mid(f.lastIndexOf('/') + 1) + ".tmp.gz";
        QFile file(f);
        if (!file.open(QIODevice::ReadOnly)) {
            Log::print(Log::Debug, "Cannot read file: " + f);
            // An unreadable log still adds a named part, with empty content.
            addFilePart(body, fileName, QByteArray());
            continue;
        }
        addFilePart(body, fileName, gzipData(file.readAll()));
    }
    // The closing delimiter ends in "--", which tells the server that no parts follow.
    body += ("--" + boundary + "--\r\n").toUtf8();
    return body;
}

void TicketSender::sendInfo()
{
    // apiBase and the file name are joined by plain concatenation, so apiBase has to end with the
    // path separator itself.
    const QString url = apiBase + "report.json";
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(kTransferTimeoutMs);
    const QByteArray body = buildBody();
    request.setRawHeader("Content-Type", ("multipart/form-data; boundary=" + boundary).toLatin1());
    // The body is complete before posting, so its exact size is known for the header.
    request.setRawHeader("Content-Length", QByteArray::number(body.size()));
    Log::print(Log::Debug, "Sending support request to " + url);
    QNetworkReply *reply = networkManager->post(request, body);
    // The reply is read here, on the thread that owns it; the result goes
    // to the window's thread.
    connect(reply, &QNetworkReply::finished, networkManager, [this, reply] {
        // Gives 0 when no HTTP status arrived, for example on a timeout or a refused connection;
        // support_reply treats that as an error.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QMetaObject::invokeMethod(this, "support_reply", Qt::QueuedConnection, Q_ARG(int, status),
                                  Q_ARG(QByteArray, reply->readAll()), Q_ARG(QString, reply->errorString()));
        // Ends run's event loop, so run goes on to delete the manager, and the reply, which is its
        // child, with it.
        exit(0);
    });
}

void TicketSender::support_reply(int status, const QByteArray &body, const QString &errorText)
{
    Log::print(Log::Debug, "Support reply");
    Log::print(Log::Debug, QString("support_reply httpstatus = %1").arg(status));
    // Emitted before any result signal, so the busy box is closed first.
    emit sentFinished();
    if (status == 200) {
        parseReply(body);
        return;
    }
    emit support_error("Error sending support request. Your help request has not been sent.");
    Log::print(Log::Debug, QString("http error string = %1").arg(errorText));
}

void TicketSender::parseReply(QByteArray body)
{
    // Anything after a NUL byte is dropped before parsing.
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        emit support_error("Error sending support request.");
        Log::print(Log::Debug, QString("Incorrect server response = %1").arg(Log::capped(QString::fromLatin1(body))));
        return;
    }
    const QJsonObject object = document.object();
    // A missing or non-boolean result counts as false.
    const bool result = object.value("result").toBool(false);
    const QString message = jsonText(object, "message");
    if (result) {
        // The ticket reads as empty when the server sends no text for it.
        emit support_sent(
            QString("Your support request was successfully sent.\n\nTicket:  %1   \n").arg(jsonText(object, "ticket")));
        return;
    }
    Log::print(Log::Debug, QString("Support api returns erorr: %1").arg(message));
    emit support_error("Error sending support request. Your help request has not been sent.");
}
