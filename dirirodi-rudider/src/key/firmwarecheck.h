// The key's firmware update check: the versions of the key's two firmware
// packages ("sefw", "mcfw") that the maker publishes, compared with what
// the key's status record says; an outdated key is offered the update,
// which the token library runs with the key service ("upgradecode") on a
// worker thread while a box asks the user to wait.
#ifndef DASHBOARD_FIRMWARECHECK_H
#define DASHBOARD_FIRMWARECHECK_H

#include <QString>
#include <QThread>

#include <functional>

#include "vxtoken.h"

class QWidget;

// The token-library calls of the check and the update; the library's by
// default.
struct TokenUpdateKeyApi {
    void *(*initSearch)();
    TokenInfo *(*findNextToken)(void *search, long timeoutMs);
    void (*destroySearch)(void *search);
    VXTokenStatus (*getTokenStatus)(const TokenInfo *info, unsigned char **atr, int *atrLength);
    _TokenHandle *(*openToken)(const TokenInfo *info);
    void (*closeToken)(_TokenHandle *handle);
    VXTokenContext (*getContext)();
    int (*setParam)(VXTokenContext context, int id, const void *value);
    VXTokenResult (*vadidiOperation)(VXTokenContext context, const char *operation, void *userData);
    void (*freeResult)(VXTokenResult result);
    void (*releaseContext)(VXTokenContext context);

    static TokenUpdateKeyApi system();
};

// The key's sefw version from its status record: the bytes of the first
// info field in decimal joined by ".", then "." and the second info field
// as a big-endian number (kept to 32 bits), e.g. 03 01 07 / 00 2A gives
// "3.1.7.42".
QString keySefwVersion(const VXTokenStatus &status);
// The key's mcfw version: the record's text.
QString keyMcfwVersion(const VXTokenStatus &status);

class TokenUpdate : public QThread {
    Q_OBJECT
public:
    static constexpr int kModeNone = 0;
    static constexpr int kModeUpdate = 1;
    static constexpr int kModeFetch = 2;
    static constexpr long kSearchTimeoutMs = 400;

    explicit TokenUpdate(QObject *parent = nullptr);
    TokenUpdate(QObject *parent, const TokenUpdateKeyApi &api);
    ~TokenUpdate() override;

    QString sefwVersion;
    QString mcfwVersion;
    int mode = kModeNone;
    _TokenHandle *tokenHandle = nullptr;
    // Base of the reporting API ("https://<host>/api/"); the configured one
    // unless the caller names another.
    QString apiBase;

    // The question to an outdated key's user: true for OK.
    std::function<bool(QWidget *parent)> askUpdate;
    // The check, the question and the update (GUI thread); always false.
    bool NeedUpdateToken();

signals:
    void updateResult(int code, QString message);
    void updateFinished();

protected:
    void run() override;

private:
    QString fetchVersion(const QString &package);

    TokenUpdateKeyApi api;
};

#endif
