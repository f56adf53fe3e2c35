// Key status and key-service status: what the key says about itself (read
// on a worker thread through the token library) and, for a key that works
// normally, what the key service says about it (a ticket fetched over
// HTTPS, authenticated with the key through the dialogs library, then
// posted to the service's view), all ending in one status text.
#ifndef DASHBOARD_TOKENSTATUS_H
#define DASHBOARD_TOKENSTATUS_H

#include <QList>
#include <QSslError>
#include <QString>
#include <QThread>

#include "vxtoken.h"
#include "vxtoken_gui.h"

class QNetworkAccessManager;
class QNetworkReply;

// The token-library calls of a status read; the library's by default.
struct TokenStatusKeyApi {
    void *(*initSearchWithFlags)(unsigned flags);
    TokenInfo *(*findNextToken)(void *search, long timeoutMs);
    VXTokenStatus (*getTokenStatus)(const TokenInfo *info, unsigned char **atr, int *atrLength);
    void (*destroySearch)(void *search);

    static TokenStatusKeyApi system();
};

// The dialogs-library calls of the key authentication; the library's by
// default.
struct TokenStatusGuiApi {
    vxtoken_gui_instance *(*createInstance)();
    int (*authenticate)(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                        vxtoken_gui_result_fn callback, void *userData);
    int (*releaseInstance)(vxtoken_gui_instance *instance);

    static TokenStatusGuiApi system();
};

class TokenStatus : public QThread {
    Q_OBJECT
public:
    // Token status values set here rather than read from the key.
    static constexpr int kNoKey = 0;
    static constexpr int kKeyActive = 7;
    static constexpr int kSslError = 204;
    static constexpr long kSearchTimeoutMs = 400;
    static constexpr int kAtrBufferSize = 64;

    explicit TokenStatus(QObject *parent = nullptr);
    TokenStatus(QObject *parent, const TokenStatusKeyApi &keyApi, const TokenStatusGuiApi &guiApi);
    ~TokenStatus() override;

    QString atrText;
    QString statusText;
    int infoStatus = -1;
    int tokenStatus = -1;
    QString keyType;
    QString keyTitle;
    bool requestActive = false;
    int networkType = 0;
    QString authResultText;
    int ksCode = 200;
    QNetworkAccessManager *networkManager = nullptr;
    vxtoken_gui_instance *guiInstance = nullptr;
    QString ksTicket;
    // Base of the key service ("https://<host>/"); the configured one unless
    // the caller names another.
    QString serviceBase;
    // A key service that stops answering ends the request after this long
    // without data (a failure like any other), so refreshes are not locked.
    int requestTimeoutMs = 60000;

    void terminateKSRequest();
    void cleanup();
    // A key-service reply other than 200 ends the request with its status.
    void endWithHttpError(QNetworkReply *reply, int status);
    QString strTokenStatus() const;
    void requestTokenStatusFromKS(int code);

    static QString strNetworkType(int network);
    static QString verboseTokenType(const QString &type);
    static QString verboseTokenPrepersonalization(int status);
    // The token status of the first key found in a reader, 0 when none;
    // any thread.
    static int getStatusFromToken();
    static int getStatusFromToken(const TokenStatusKeyApi &keyApi);
    // The ATR as upper-case hexadecimal pairs, each followed by a blank.
    static QString atrToText(const unsigned char *atr, int length);
    // The support address the status texts name.
    static const char kSupportAddress[];

signals:
    void infoSCReady();
    void infoKSReady();
    void infoKSCanceled(QString reason);
    void beginKSsession();

public slots:
    void requestKSTicket();
    void requestKSTicket_reply();
    void getTokenStatusFromKS_reply();
    void slotSSLErrors(const QList<QSslError> &errors);

protected:
    void run() override;

private:
    friend void tiket_authorization_callback(int code, const char *text, void *context);
    void releaseGuiInstance();
    void failToStart(const QString &what);

    TokenStatusKeyApi keyApi;
    TokenStatusGuiApi guiApi;
};

// The dialogs library's result callback of the key authentication; context
// is a guard that the call consumes (the status object may be gone by then).
void tiket_authorization_callback(int code, const char *text, void *context);

#endif
