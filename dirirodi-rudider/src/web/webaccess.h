// The dashboard's HTTPS client: a synchronous GET that follows redirects
// within one scheme, a synchronous multipart POST, and a download into a
// local file with progress and cancellation. TLS certificates are always
// verified; every request has an inactivity time limit.
#ifndef DASHBOARD_WEBACCESS_H
#define DASHBOARD_WEBACCESS_H

#include <QByteArray>
#include <QEventLoop>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;

class WebAccess : public QObject {
    Q_OBJECT
public:
    // Time without any transfer after which a request is given up.
    static constexpr int kDefaultTimeoutMs = 60000;
    // The largest reply body kept in memory (version texts, change logs,
    // signatures, service answers) and the largest file downloaded; a
    // server that sends more is cut off and the request fails.
    static constexpr qint64 kDefaultMaxReplyBytes = 4 * 1024 * 1024;
    static constexpr qint64 kDefaultMaxDownloadBytes = 512ll * 1024 * 1024;

    explicit WebAccess(QObject *parent = nullptr);
    ~WebAccess() override;

    void get(const QString &url);
    QString syncGet(const QString &url);
    QString syncPost(const QString &url, const QMap<QString, QString> &fields, const QString &fileName,
                     const QByteArray &fileData);
    bool download(const QString &url, const QString &dir);
    void abortDownload();
    void updateDownloadedFile();

    // In a test build, trusts beside the system's roots those of the test
    // root's PEM file (testhooks.h); a release build trusts the system's
    // roots only. Verification itself is never turned off.
    static void initSSL();
    // The multipart body and its boundary, as syncPost sends them.
    static QByteArray multipartBody(const QByteArray &boundary, const QMap<QString, QString> &fields,
                                    const QString &fileName, const QByteArray &fileData);
    static QByteArray makeBoundary();

    void setTimeout(int milliseconds) { timeoutMs = milliseconds; }
    void setMaxReplyBytes(qint64 bytes) { maxReplyBytes = bytes; }
    void setMaxDownloadBytes(qint64 bytes) { maxDownloadBytes = bytes; }
    bool lastFailed() const { return failed; }
    bool lastRedirected() const { return redirected; }
    QString downloadedFileName() const { return downloadFileName; }

signals:
    void error(QString message);
    void finished(QString result);
    void progress(int percent);
    void downloadCompleted(QString filename);

protected slots:
    void requestFinished(QNetworkReply *reply);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void replyProgress(qint64 bytesReceived, qint64 bytesTotal);

private:
    QNetworkRequest request(const QString &url) const;
    // Cuts the reply off when it is, or announces, more than limit bytes.
    bool overLimit(QNetworkReply *reply, qint64 bytesReceived, qint64 bytesTotal, qint64 limit);
    QString localPath() const;

    QNetworkAccessManager manager;
    QEventLoop loop;
    bool failed = false;
    QString replyText;
    QNetworkReply *downloadReply = nullptr;
    QString downloadDir;
    QString downloadFileName;
    QUrl url;
    QUrl redirectUrl;
    bool redirected = false;
    bool aborting = false;
    int timeoutMs = kDefaultTimeoutMs;
    qint64 maxReplyBytes = kDefaultMaxReplyBytes;
    qint64 maxDownloadBytes = kDefaultMaxDownloadBytes;
    bool tooLarge = false;  // the current request was cut off at its limit
};

#endif
