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

    explicit WebAccess(QObject *parent = nullptr);
    ~WebAccess() override;

    void get(const QString &url);
    QString syncGet(const QString &url);
    QString syncPost(const QString &url, const QMap<QString, QString> &fields, const QString &fileName,
                     const QByteArray &fileData);
    bool download(const QString &url, const QString &dir);
    void abortDownload();
    void updateDownloadedFile();

    // Trusts, beside the system's roots, the roots in the PEM file that
    // VEXLOR_DASHBOARD_CA names (the test root for simulated services).
    // Verification itself is never turned off.
    static void initSSL();
    // The multipart body and its boundary, as syncPost sends them.
    static QByteArray multipartBody(const QByteArray &boundary, const QMap<QString, QString> &fields,
                                    const QString &fileName, const QByteArray &fileData);
    static QByteArray makeBoundary();

    void setTimeout(int milliseconds) { timeoutMs = milliseconds; }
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

private:
    QNetworkRequest request(const QString &url) const;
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
};

#endif
