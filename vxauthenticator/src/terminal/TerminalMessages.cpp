/*
 * Builds and sends the ASN.1 terminal messages that report an authentication task to its callback
 * target, and manages the network transport stored in the action. makeRequest fills one message
 * from a ticket and an outcome; encodeTerminalRequest turns it into DER bytes, while
 * sendTerminalRequest sends it over a session. NetWorker connects, starts authentication, and
 * sends the first, non-final message. It then uses the action's handshake counter with the result
 * path so that the final message, sent by send_result, follows the first one. openTransport must
 * succeed before NetWorker runs, and closeTransport releases the transport.
 */
#include "TerminalMessages.h"

#include <string.h>

#include "../host/Action.h"
#include "../host/HostLog.h"
#include "asn1_codec.h"
#include "vexlorns.h"
#include "vexlorns_stream.h"
#include "wire/frontend.h"

extern "C" {
#include "TerminalRequest.h"
}

namespace asn1 = halvane::asn1;

namespace {

using Request = asn1::Value<TerminalRequest_t>;

// The value of one message; empty when memory runs out.
Request makeRequest(const std::string &ticket, const TerminalOutcome &outcome)
{
    // Request owns the ASN.1 structure; resetting it frees everything allocated into it.
    Request value = Request::make(asn_DEF_TerminalRequest);
    if (!value)
        return value;
    bool ok = asn1::setOctets(value->ticket, ticket.data(), ticket.size());
    StatusUpdate_t &update = value->status;
    // An error with its code and reason is reported only for a final outcome whose status is not
    // kOk; everything else, including a final success, is sent as starting.
    if (outcome.final && outcome.status != halvane::wire::frontend::status::kOk) {
        update.status.present = OperationStatus_PR_error;
        update.status.choice.error.code = outcome.status;
        ok = ok && asn1::setOctets(update.status.choice.error.reason, outcome.text.data(), outcome.text.size());
    } else {
        update.status.present = OperationStatus_PR_starting;
    }
    if (outcome.final) {
        // The presence of the final member marks the last message; calloc gives the zeroed ASN.1
        // NULL that the structure owns.
        update.final = static_cast<NULL_t *>(calloc(1, sizeof(NULL_t)));
        ok = ok && update.final != nullptr;
    }
    // Any failed allocation discards the whole value, so callers see either a complete message or
    // none.
    if (!ok)
        value.reset();
    return value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeTerminalRequest(const std::string &ticket,
                                                               const TerminalOutcome &outcome)
{
    Request value = makeRequest(ticket, outcome);
    if (!value)
        return std::nullopt;
    // Encoding failure is passed on as derEncode reports it.
    return asn1::derEncode(asn_DEF_TerminalRequest, value.get());
}

int sendTerminalRequest(vexlorns_session *session, const std::string &ticket, const TerminalOutcome &outcome)
{
    Request value = makeRequest(ticket, outcome);
    if (!value) {
        vexlorns_set_error(session, "Out of memory");
        // The error text is set on the session, so it can be read back like a send error.
        return VEXLORNS_ENOMEM;
    }
    // Session and transparent identifier 0: the layer draws its own.
    return vexlorns_sendStruct(session, &asn_DEF_TerminalRequest, value.get(), 0, 0);
}

int openTransport(vexlor_action_t *action)
{
    action->transport = vexlorns_init(1);
    // The warning is checked only when a transport was created.
    if (action->transport && vexlorns_testRootWarningDue())
        vxlogger_log(VXLOGGER_WARNING, VXA_COMPONENT, "%s", VEXLORNS_TEST_ROOT_WARNING);
    return action->transport ? 0 : -1;
}

void closeTransport(vexlor_action_t *action)
{
    // The null check and the reset below make a second call do nothing.
    if (action->transport == nullptr)
        return;
    vexlorns_close(action->transport);
    vexlorns_cleanup(action->transport);
    action->transport = nullptr;
}

namespace {

const char *lastError(vexlor_action_t *action)
{
    const char *text = vexlorns_get_last_error(action->transport);
    return text ? text : "";
}

}  // namespace

void send_result(vexlor_action_t *action)
{
    TerminalOutcome outcome;
    outcome.final = true;
    outcome.status = action->resultCode;
    // An absent result text is sent as an empty reason.
    outcome.text = action->resultText.value_or("");
    const int rc = sendTerminalRequest(action->transport, action->ticket, outcome);
    // The text copy may hold sensitive data, so it is wiped whether the send worked or not.
    if (!outcome.text.empty())
        explicit_bzero(outcome.text.data(), outcome.text.size());
    if (rc == 0)
        VXA_LOG("send result to %s:%s\n", action->callbackTarget.c_str(), action->port.c_str());
    else
        report_fatal_error(action, VXA_NET_CALLBACK_FAILED, "Cannot send2 to %s:%s. %s", action->callbackTarget.c_str(),
                           action->port.c_str(), lastError(action));
}

void NetWorker(void *userData)
{
    auto *action = static_cast<vexlor_action_t *>(userData);
    const char *host = action->callbackTarget.c_str();
    const char *port = action->port.c_str();
    if (vexlorns_connect(action->transport, host, port, nullptr, nullptr) != 0) {
        report_fatal_error(action, VXA_NET_CALLBACK_FAILED, "Cannot connect to %s:%s. %s", host, port,
                           lastError(action));
        return;
    }
    // The title is empty in this mode, and so is the key type.
    action->dialogs->setData(action->engine, VXTOKEN_GUI_APP_NAME, action->title, sizeof action->title);
    if (action->dialogs->authenticate(action->engine, action->ticket,
                                      action->keyType.empty() ? nullptr : action->keyType.c_str(), AuthCallback,
                                      action) != 0) {
        report_fatal_error(action, VXA_START_FAILED, "cannot start authentication task");
        return;
    }
    // The first message goes out only after authentication has started, so the peer learns of a
    // running task.
    if (sendTerminalRequest(action->transport, action->ticket, TerminalOutcome{}) != 0) {
        report_fatal_error(action, VXA_NET_CALLBACK_FAILED, "Cannot send1 to %s:%s. %s", host, port, lastError(action));
        return;
    }
    std::int64_t expected = 0;
    // If the exchange succeeds, handshake holds 1 and this thread sends nothing more.
    if (!action->handshake.compare_exchange_strong(expected, 1) && expected == 2) {
        // The result came first and left the final message to us.
        send_result(action);
        action->quit();
    }
}
