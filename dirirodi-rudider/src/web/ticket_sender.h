// Support tickets: the user's request, address and name, a user-agent text
// and the suite's logs (gzip-compressed) posted to the reporting API as one
// multipart/form-data request from a thread of its own, while a box without
// buttons holds the user interface.
#ifndef DASHBOARD_TICKET_SENDER_H
#define DASHBOARD_TICKET_SENDER_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

class QNetworkAccessManager;

// The whole file, or an empty array (logged) when it cannot be read.
QByteArray filedata(const QString &path);
// data compressed in the gzip format; empty on failure.
QByteArray gzipData(const QByteArray &data);

class TicketSender : public QThread {
    Q_OBJECT
public:
    // Longest a request may stay without any transfer before it is given up
    // (the box holding the interface then closes with an error).
    static constexpr int kTransferTimeoutMs = 60000;

    explicit TicketSender(QObject *parent = nullptr);
    ~TicketSender() override;

    // 1 when a request is already under way (nothing else happens), else 0
    // after the request has been answered.
    int sendTicket(QString text, QString email, QString name, QList<QString> files);

    // The reporting API's base address; the maker's by default.
    void setApiBase(const QString &base) { apiBase = base; }
    // Off: sendTicket shows no busy box and returns at once (tests wait
    // for the result signals themselves).
    void setShowBusyBox(bool show) { showBusyBox = show; }

    QString getBoundary() const { return boundary; }
    // The request body sendInfo() posts, built on the calling thread.
    QByteArray buildBody();
    void parseReply(QByteArray body);

signals:
    void support_error(QString error);
    void sentFinished();
    void support_sent(QString result);

public slots:
    void support_reply(int status, const QByteArray &body, const QString &errorText);
    void addParam(QByteArray &data, QString name, QString value);
    void addFile(QByteArray &data, QString path);
    // One file part with the given name and content.
    void addFilePart(QByteArray &data, const QString &fileName, const QByteArray &content);

protected:
    void run() override;

private:
    void sendInfo();

    QNetworkAccessManager *networkManager = nullptr;
    QString text;
    QString email;
    QString name;
    const QString boundary = "--DASHBOARD---237582364582639485761982651892365253y6548174sdrjghs5-";
    QList<QString> files;
    QString apiBase;
    bool showBusyBox = true;
};

#endif
