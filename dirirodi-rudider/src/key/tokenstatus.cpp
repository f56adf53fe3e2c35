/*
 * Reads the key's state over PC/SC and, for an active key, asks the key service what the key is.
 * run(), on this object's thread, records the first key's state, flags, ATR and network value and
 * emits infoSCReady. For an active key it emits beginKSsession, which the constructor ties to
 * requestKSTicket, so the rest runs as queued slots in the object's own thread. That chain fetches
 * a ticket, authenticates the key with it through the dialogs library, then posts the ticket for
 * the key's type and title. Failures emit infoKSCanceled, and each ending clears requestActive.
 */
#include "key/tokenstatus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <vector>

#include "common/service_addresses.h"
#include "log/log.h"
#include "wire/frontend.h"

namespace {

namespace frontendStatus = halvane::wire::frontend::status;

// What the dialogs library hands back to its result callback: the status
// object may have been released (and the object deleted) before the
// authentication ends, so the callback reaches it only through this guard.
struct AuthorizationGuard {
    // This pointer becomes null once the TokenStatus is deleted, which is how the callback can
    // tell that its owner is gone.
    QPointer<TokenStatus> owner;
};

// A reply body as text: up to its first zero byte, from UTF-8.
QString bodyText(QNetworkReply *reply)
{
    QByteArray body = reply->readAll();
    // Everything from the first zero byte on is dropped, so "abc" followed by a zero byte and
    // "xyz" gives "abc".
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    return QString::fromUtf8(body);
}

// A reply without an HTTP status, such as a network failure before any response, reads as 0 and so
// fails the 200 check.
int httpStatus(QNetworkReply *reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

}  // namespace

const char TokenStatus::kSupportAddress[] = "support@vexlor.com";

TokenStatusKeyApi TokenStatusKeyApi::system()
{
    return TokenStatusKeyApi{&vxtoken_initSearchWithFlags, &vxtoken_findNextToken, &vxtoken_getTokenStatus,
                             &vxtoken_destroySearch};
}

TokenStatusGuiApi TokenStatusGuiApi::system()
{
    return TokenStatusGuiApi{&vxtoken_gui_create_instance, &vxtoken_gui_authenticate, &vxtoken_gui_release_instance};
}

TokenStatus::TokenStatus(QObject *parent)
    : TokenStatus(parent, TokenStatusKeyApi::system(), TokenStatusGuiApi::system())
{}

TokenStatus::TokenStatus(QObject *parent, const TokenStatusKeyApi &keys, const TokenStatusGuiApi &gui)
    : QThread(parent), serviceBase(keyservice_host), keyApi(keys), guiApi(gui)
{
    // beginKSsession is emitted from run() on the worker thread. The automatic connection
    // therefore queues requestKSTicket into the thread that owns this object.
    connect(this, &TokenStatus::beginKSsession, this, &TokenStatus::requestKSTicket);
}

TokenStatus::~TokenStatus()
{
    // Waits for a running status read to end before the network manager and the dialog instance go
    // away.
    if (isRunning()) {
        exit(0);
        wait();
    }
    delete networkManager;
    networkManager = nullptr;
    // An instance still held here means no result has released it yet. The guard keeps any later
    // callback away from the deleted object.
    if (guiInstance) {
        Log::print(Log::Debug, "Forse close vxtoken_gui instance");
        releaseGuiInstance();
    }
}

void TokenStatus::releaseGuiInstance()
{
    // The member is cleared before the library call, so a second call finds nothing to release.
    vxtoken_gui_instance *instance = guiInstance;
    guiInstance = nullptr;
    if (instance)
        guiApi.releaseInstance(instance);
}

QString TokenStatus::atrToText(const unsigned char *atr, int length)
{
    QString text;
    // Each byte becomes two uppercase hex digits and a space, e.g. bytes 01 A0 give "01 A0 ",
    // trailing space included.
    for (int i = 0; i < length; ++i)
        text += QString("%1 ").arg(atr[i], 2, 16, QChar('0')).toUpper();
    return text;
}

void TokenStatus::run()
{
    Log::print(Log::Debug, "TOKEN INFO runner");
    // Every run starts from a clean record, so values from an earlier key never carry over.
    requestActive = true;
    keyTitle.clear();
    infoStatus = 0;
    tokenStatus = 0;
    ksCode = frontendStatus::kOk;
    authResultText.clear();

    void *search = keyApi.initSearchWithFlags(VXTOKEN_SEARCH_PCSC);
    Log::print(Log::Debug, "vxtoken_findNextToken");
    // A search that fails to initialise is treated as no key found.
    TokenInfo *info = search ? keyApi.findNextToken(search, kSearchTimeoutMs) : nullptr;
    Log::print(Log::Debug, "vxtoken_findNextToken -- END");
    if (info) {
        std::vector<unsigned char> buffer(kAtrBufferSize);
        unsigned char *atr = buffer.data();
        // The library is given the buffer size and writes back the ATR length. The clamp keeps the
        // conversion inside the buffer whatever length comes back.
        int atrLength = kAtrBufferSize;
        const VXTokenStatus status = keyApi.getTokenStatus(info, &atr, &atrLength);
        tokenStatus = status.state;
        infoStatus = status.flags;
        atrText = atrToText(buffer.data(), std::clamp(atrLength, 0, kAtrBufferSize));
        networkType = status.aidValue;
    } else {
        Log::print(Log::Debug, "Error Token Status - token not found");
        tokenStatus = kNoKey;
    }
    // The text is built while ksCode is still kOk, so it describes the key state alone.
    statusText = strTokenStatus();
    Log::print(Log::Debug, QString("status = %1").arg(statusText));
    Log::print(Log::Debug, QString("infostatus = %1").arg(infoStatus));
    if (search)
        keyApi.destroySearch(search);

    // Only states 5 and 4 yield a key name here; the service reply may replace keyType later.
    keyType = verboseTokenPrepersonalization(tokenStatus);
    emit infoSCReady();
    // Only an active key goes on to the key service. For any other state the request ends here
    // with an empty cancel message.
    if (tokenStatus == kKeyActive) {
        emit beginKSsession();
    } else {
        emit infoKSCanceled("");
        requestActive = false;
    }
    Log::print(Log::Debug, "END TOKEN INFO");
}

void TokenStatus::requestKSTicket()
{
    // Created on first use in the thread that runs this slot, and reused by the status post.
    if (!networkManager)
        networkManager = new QNetworkAccessManager();
    QNetworkRequest request(QUrl(serviceBase + "a/get-ticket/"));
    request.setRawHeader("User-Agent", "Dashboard");
    // A transfer that stalls longer than requestTimeoutMs is aborted and reaches the reply slot as
    // a failure.
    request.setTransferTimeout(requestTimeoutMs);
    QNetworkReply *reply = networkManager->get(request);
    Log::print(Log::Debug, QString("Proxy = %1").arg(networkManager->proxy().hostName()));
    connect(reply, &QNetworkReply::finished, this, &TokenStatus::requestKSTicket_reply);
    connect(reply, &QNetworkReply::sslErrors, this, &TokenStatus::slotSSLErrors);
}

void TokenStatus::slotSSLErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors)
        Log::print(Log::Debug, "SSL ERROR: " + error.errorString());
    // The errors are not ignored: the request fails and its reply follows.
    tokenStatus = kSslError;
}

void TokenStatus::requestKSTicket_reply()
{
    // The reply is found through sender(), so this slot does its work only when a reply's finished
    // signal calls it.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    const int status = httpStatus(reply);
    Log::print(Log::Debug, QString("requestKSTicket_reply http status = %1").arg(status));
    if (status != 200) {
        endWithHttpError(reply, status);
        return;
    }
    ksTicket = bodyText(reply);
    // The ticket is a credential: its length goes to the log, never the text.
    Log::print(Log::Debug, QString("ticket received, %1 characters").arg(ksTicket.size()));

    // An instance left open is reused; if none can be created, the request ends.
    if (!guiInstance)
        guiInstance = guiApi.createInstance();
    if (!guiInstance) {
        failToStart("cannot create a vxtoken_gui instance");
        return;
    }
    Log::print(Log::Debug, "vxtoken_gui_authenticate");
    // The guard travels as the callback context, and whichever side is left holding it deletes it:
    // the callback, or the code below when the task does not start.
    auto *guard = new AuthorizationGuard{this};
    // The byte array stays alive for the whole authenticate call that reads it.
    const QByteArray ticket = ksTicket.toLatin1();
    const int started =
        guiApi.authenticate(guiInstance, ticket.constData(), nullptr, &tiket_authorization_callback, guard);
    if (started != 0) {
        // No callback follows a task that did not start.
        delete guard;
        Log::print(Log::Debug, QString("vxtoken_gui_authenticate did not start, result %1").arg(started));
        releaseGuiInstance();
        failToStart("the key authentication did not start");
    }
}

// The shared ending for failures before authentication runs: the user sees a generic message, and
// the detail goes only to the log.
void TokenStatus::failToStart(const QString &what)
{
    Log::print(Log::Debug, "Key authorization failed to start: " + what);
    emit infoKSCanceled(tr("The key authorization could not be started"));
    cleanup();
}

void tiket_authorization_callback(int code, const char *text, void *context)
{
    // The owner is copied out before the guard is freed, because each guard serves exactly one
    // callback.
    auto *guard = static_cast<AuthorizationGuard *>(context);
    const QPointer<TokenStatus> owner = guard ? guard->owner : QPointer<TokenStatus>();
    delete guard;
    if (!owner) {
        Log::print(Log::Debug, QString("Key authorization result %1 after the status request was released").arg(code));
        return;
    }
    // On success the text is the key's new ticket: it stays out of the log.
    if (code == frontendStatus::kOk)
        Log::print(Log::Debug, "Key authorization result 200");
    else
        Log::print(Log::Debug,
                   QString("Key authorization result %1: %2").arg(code).arg(QString::fromUtf8(text ? text : "")));
    // The text is kept for the default message of strTokenStatus before the result is handled.
    owner->authResultText = QString::fromUtf8(text ? text : "");
    owner->requestTokenStatusFromKS(code);
}

void TokenStatus::requestTokenStatusFromKS(int code)
{
    // The dialog's part is over once a result arrives, so its instance is released first, whatever
    // the code.
    if (guiInstance) {
        Log::print(Log::Debug, "Close vxtoken_gui instance");
        releaseGuiInstance();
    }
    ksCode = code;
    if (code != frontendStatus::kOk) {
        Log::print(Log::Debug, QString("Key service authorization failed. Result =  %1").arg(code));
        // Since ksCode is no longer kOk, the text now explains the service result; for example,
        // kCancelled gives the canceled-request message.
        statusText = strTokenStatus();
        emit infoKSCanceled(statusText);
        cleanup();
        return;
    }
    Log::print(Log::Debug, "requestTokenStatusFromKS");
    if (!networkManager)
        networkManager = new QNetworkAccessManager();
    QNetworkRequest request(QUrl(serviceBase + "a/view.json"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setRawHeader("User-Agent", "Dashboard");
    request.setTransferTimeout(requestTimeoutMs);
    // The ticket the service issued, not the one the authentication returned.
    const QByteArray body = "ticket=" + QUrl::toPercentEncoding(ksTicket);
    // The form body carries ksTicket percent-encoded, e.g. a ticket a+b is sent as ticket=a%2Bb.
    // The reply arrives at getTokenStatusFromKS_reply.
    QNetworkReply *reply = networkManager->post(request, body);
    connect(reply, &QNetworkReply::finished, this, &TokenStatus::getTokenStatusFromKS_reply);
}

void TokenStatus::getTokenStatusFromKS_reply()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    const int status = httpStatus(reply);
    Log::print(Log::Debug, QString("getTokenStatusFromKS_reply httpstatus = %1").arg(status));
    if (status != 200) {
        endWithHttpError(reply, status);
        return;
    }
    const QString body = bodyText(reply);
    // The record describes the user's key: its size goes to the log, not its text.
    Log::print(Log::Debug, QString("JSON received, %1 characters").arg(body.size()));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Log::print(Log::Debug, "Cannot parse server response");
        emit infoKSCanceled(tr("Cannot parse server response"));
        cleanup();
        return;
    }
    const QJsonObject top = document.object();
    const QJsonValue failed = top.value("error");
    // Only an explicit boolean false counts as success. A missing, non-boolean or true error field
    // ends the request as a service error.
    if (!failed.isBool() || failed.toBool()) {
        Log::print(Log::Debug, "KS error");
        emit infoKSCanceled(tr("Key service error"));
        cleanup();
        return;
    }
    // Without a message field the request ends with neither infoKSReady nor infoKSCanceled. A
    // message that is not an object reads as empty, giving type "Unknown key" and an empty title.
    if (top.contains("message")) {
        const QJsonObject message = top.value("message").toObject();
        keyType = verboseTokenType(message.value("type").toString());
        keyTitle = message.value("title").toString();
        emit infoKSReady();
    }
    cleanup();
}

void TokenStatus::terminateKSRequest()
{
    Log::print(Log::Debug, " terminateKSRequest ");
    // Cancelling acts only while a dialog instance is held, that is, from creating it for
    // authentication until its result arrives. During the HTTP steps this does nothing.
    if (!guiInstance)
        return;
    Log::print(Log::Debug, "Forse close vxtoken_gui instance");
    releaseGuiInstance();
    // kCancelled makes strTokenStatus give the canceled-request text.
    ksCode = frontendStatus::kCancelled;
    statusText = strTokenStatus();
    emit infoKSCanceled(tr("Token status request cancelled"));
    cleanup();
}

void TokenStatus::endWithHttpError(QNetworkReply *reply, int status)
{
    // errorString goes both to the log and into the user message, next to the HTTP status, which
    // is 0 when there was no HTTP response.
    Log::print(Log::Debug, "http error string = " + reply->errorString());
    emit infoKSCanceled(
        tr("Key service communication error Http reply = %1 Error = %2").arg(status).arg(reply->errorString()));
    cleanup();
}

void TokenStatus::cleanup()
{
    Log::print(Log::Debug, "TOKEN STATUS FINISHED");
    // Only requestActive is reset; the texts and codes of the finished request stay readable.
    requestActive = false;
}

QString TokenStatus::strTokenStatus() const
{
    const QString support = QString::fromLatin1(kSupportAddress);
    const QString contact = tr("\nPlease contact ") + support + tr(" for assistance.");
    // Key states are shown only while the service reported success; any other ksCode takes their
    // place.
    if (ksCode == frontendStatus::kOk) {
        switch (tokenStatus) {
        case 0:
            return tr("<b>No key present</b>");
        case 1:
            return tr("<b>A non-compatible device was detected.</b>\nConnect a Vexlor approved USB or NFC device, "
                      "then click \"Refresh\" to view the status.");
        case 2:
            return tr("<b>Key is not initialized</b>");
        case 3:
            return tr("<b>Key is blank</b>");
        case 4:
            return tr("<b>Blank Tessivo</b>");
        case 5:
            return tr("<b>Blank ServiceKey</b>");
        case 6:
            return tr("<b>Key is not properly initialized. </b>") + contact;
        case 7:
            return tr("<b>Key is active and operating normally</b>");
        case 8:
            return tr("<b>Key has an internal error. </b>") + contact;
        case kSslError:
            return tr("<b>SSL error occured. See dashboard.log for details</b>");
        default:
            return tr("Unknown status %1").arg(tokenStatus);
        }
    }
    switch (ksCode) {
    case frontendStatus::kBadRequest:
        return tr("<b>Unknown server error.</b> ") + contact;
    case frontendStatus::kNotAllowed:
        return tr("<b>Key is temporarily blocked</b>");
    case frontendStatus::kTimedOut:
        return tr("<b>Key is disabled</b>");
    case frontendStatus::kKeySetNotActivated:
    case frontendStatus::kKeyNotVerified: {
        // The activation link is built from serviceBase, so it follows the configured key service.
        const QString page = serviceBase + "new-keyset/";
        return tr("This key is part of a KeySet that has not been fully activated.  Go to ") +
            QString("<a href=\"%1\">%1</a>").arg(page) + tr(" to activate your KeySet");
    }
    case frontendStatus::kInternalError:
        return tr("<b>Halvane error.</b> ") + contact;
    case frontendStatus::kUnavailable:
        return tr("<b>Unable to read status data.</b> \nPlease make sure your internet connection is working "
                  "properly.\nAlso, make sure your Key is connected properly. \nPress \"Refresh\" to try again.");
    case frontendStatus::kConnectionLost:
    case frontendStatus::kProtocolError:
        return tr("<b>Server communication error.</b> ") + contact;
    case frontendStatus::kCancelledByHost:
    case frontendStatus::kCancelled:
        return tr("<b>Key status request was canceled. Click \"Refresh\" to try again.</b>");
    case frontendStatus::kUserTimeout:
        return tr("<b>Operation cancelled because of timeout<b>");
    default:
        // Codes without a text of their own show the code and the text the authentication
        // returned.
        return tr("Authorization error. Code = %1 %2").arg(ksCode).arg(authResultText);
    }
}

QString TokenStatus::strNetworkType(int network)
{
    switch (network) {
    case 0:
        // Value 0 gives no text at all.
        return QString();
    case 1:
        return tr("<b>Production network</b>");
    case 2:
        return tr("<b>Developers network</b>");
    case 3:
        return tr("<b>Test network</b>");
    default:
        return tr("Unknown network %1").arg(network);
    }
}

QString TokenStatus::verboseTokenType(const QString &type)
{
    // An exact, case-sensitive match on the service's type string; anything else gives "Unknown
    // key".
    if (type == "TOKEN")
        return "Tessivo";
    if (type == "MASTER_TOKEN")
        return "ServiceKey";
    return "Unknown key";
}

QString TokenStatus::verboseTokenPrepersonalization(int status)
{
    // These are the same two states that strTokenStatus reports as blank keys.
    if (status == 5)
        return "ServiceKey";
    if (status == 4)
        return "Tessivo";
    return "Unknown";
}

int TokenStatus::getStatusFromToken() { return getStatusFromToken(TokenStatusKeyApi::system()); }

// A synchronous form of run()'s PC/SC part: the same search and ATR buffer, but only the state is
// returned and no member is touched. The result is kNoKey when the search fails or finds no key.
int TokenStatus::getStatusFromToken(const TokenStatusKeyApi &keys)
{
    Log::print(Log::Debug, "getStatusFromToken");
    void *search = keys.initSearchWithFlags(VXTOKEN_SEARCH_PCSC);
    Log::print(Log::Debug, "vxtoken_findNextToken");
    TokenInfo *info = search ? keys.findNextToken(search, kSearchTimeoutMs) : nullptr;
    Log::print(Log::Debug, "vxtoken_findNextToken -- END");
    int status = kNoKey;
    if (info) {
        std::vector<unsigned char> buffer(kAtrBufferSize);
        unsigned char *atr = buffer.data();
        int atrLength = kAtrBufferSize;
        status = keys.getTokenStatus(info, &atr, &atrLength).state;
    }
    if (search)
        keys.destroySearch(search);
    return status;
}
