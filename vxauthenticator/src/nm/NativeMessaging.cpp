/*
 * Reads one request frame from the process's single server, refuses callers whose origin is not
 * allowed, and dispatches on the "command" member to the auth, key-removal, test, operation and
 * exec handlers. Handlers copy members into the action, or into an ExecuteOperationParam for exec,
 * and then start a task. Every refusal goes back as a reply through nm_put, and ticket copies are
 * wiped once they have been used. nm_init or nm_init_streams must run first; without a server
 * nm_processor and nm_put return -1.
 */
#include "NativeMessaging.h"

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string.h>
#include <vector>
#include <iostream>
#include <memory>
#include <mutex>

#include "../host/Action.h"
#include "../host/HostLog.h"
#include "../host/WideText.h"
#include "../json/JSONNumber.h"
#include "../json/JSONObject.h"
#include "../json/JSONString.h"
#include "ExecuteOperationParam.h"
#include "NMServer.h"
#include "vxsignin/hex_param.h"

namespace {

std::unique_ptr<NMServer> pNMServer;

const char *orEmpty(const char *text) { return text ? text : ""; }

// Replies a refusal and gives nm_processor's result for it.
int refuse(int code, const char *text)
{
    nm_put(code, text);
    return -1;
}

}  // namespace

int nm_init()
{
    VXA_LOG("Native messaging initialized");
    // Taking LC_CTYPE from the environment before any text is converted sets the multibyte form
    // used by mbdecode, mbencode and the JSON encoder.
    std::setlocale(LC_CTYPE, "");
    return nm_init_streams(&std::cin, &std::cout);
}

int nm_init_streams(std::istream *in, std::ostream *out)
{
    // A second call keeps the existing server and ignores the new streams.
    if (!pNMServer)
        pNMServer = std::make_unique<NMServer>(in, out);
    return pNMServer ? 0 : -1;
}

void nm_deinit() { pNMServer.reset(); }

int nm_put(int code, const char *message, bool mayHoldSecret)
{
    message = orEmpty(message);
    if (mayHoldSecret)
        VXA_LOG("Reply code: %d message <%zu bytes withheld>", code, std::strlen(message));
    else
        VXA_LOG("Reply code: %d message %s", code, message);
    if (!pNMServer)
        return -1;
    std::wstring wmessage;
    int r;
    // A message the locale cannot decode is replaced by a fixed text, so a reply is still sent.
    if ((r = mbdecode(wmessage, std::string(message))) != 0) {
        VXA_ASSERT_FAILED("(r = mbdecode(wmessage,std::string(message))) == 0");
        wmessage = L"Cannot encode message string";
    }
    JSONObject m;
    // With code -1 the reply holds only "message".
    if (code != -1)
        m.append(L"code", std::make_unique<JSONNumber>(code));
    m.append(L"message", std::make_unique<JSONString>(wmessage));
    if ((r = pNMServer->sendMessage(&m)) != 0)
        VXA_ASSERT_FAILED("(r = pNMServer->sendMessage(&m)) == 0");
    return r;
}

void getOptionalJSONStringMB(const JSONObject &object, const std::wstring &key, std::string &out)
{
    out.clear();
    VXA_LOG("Parsing optional JSON parameter : %ls", key.c_str());
    const JSONValue *v = object.find(key);
    // An absent member, a member that is not a string and a failed conversion all leave out empty,
    // so they cannot be told apart from an empty string.
    if (v == nullptr || v->json_type != JSON_STRING)
        return;
    if (mbencode(out, static_cast<const JSONString *>(v)->value()) != 0)
        out.clear();
}

int getJSONString(const JSONObject &object, const std::wstring &key, std::wstring &out)
{
    VXA_LOG("Parsing JSON parameter : %ls", key.c_str());
    const JSONValue *v = object.find(key);
    // Both failures have already sent the reply when -1 comes back, so callers only return.
    if (v == nullptr)
        return refuse(VXA_MALFORMED, "Parameter missing");
    if (v->json_type != JSON_STRING)
        return refuse(VXA_MALFORMED, "Wrong parameter type");
    out = static_cast<const JSONString *>(v)->value();
    return 0;
}

namespace {

int handleAuth(vexlor_action_t *action, const JSONObject &request)
{
    const JSONValue *v = request.find(L"ticket");
    if (v == nullptr)
        return refuse(VXA_MALFORMED, "No \"ticket\" member in message");
    if (v->json_type != JSON_STRING)
        return refuse(VXA_MALFORMED, "Wrong type of \"ticket\" member in message");
    std::string ticket;
    if (mbencode(ticket, static_cast<const JSONString *>(v)->value()) != 0)
        return refuse(VXA_MALFORMED, "Error decoding ticket");
    // Needs room for the terminating NUL: if the array held 64 bytes, a 63-byte ticket would fit
    // and a 64-byte one would be refused.
    if (ticket.size() >= sizeof action->ticket) {
        explicit_bzero(ticket.data(), ticket.size());
        return refuse(VXA_MALFORMED, "Ticket too long");
    }
    // The local copy is wiped once it is in the action, whether the copy fits or not.
    std::memcpy(action->ticket, ticket.data(), ticket.size());
    action->ticket[ticket.size()] = '\0';
    explicit_bzero(ticket.data(), ticket.size());
    getOptionalJSONStringMB(request, L"keytype", action->keyType);
    VXA_LOG("KeyType: %s", action->keyType.c_str());
    return startAuth(action);
}

int handleExec(vexlor_action_t *action, const JSONObject &request)
{
    VXA_LOG("EXEC");
    const JSONValue *input = request.find(L"input");
    if (input == nullptr)
        return refuse(VXA_MALFORMED, "No \"input\" member in message");
    if (input->json_type != JSON_OBJECT)
        return refuse(VXA_MALFORMED, "Wrong type of \"input\" member in message");
    // The "uri" object with "domain" and "protocol" sits inside "input", not at the top of the
    // request.
    const auto &in = *static_cast<const JSONObject *>(input);
    const JSONValue *uri = in.find(L"uri");
    if (uri == nullptr)
        return refuse(VXA_MALFORMED, "No \"uri\" member in message");
    if (uri->json_type != JSON_OBJECT)
        return refuse(VXA_MALFORMED, "Wrong type of \"uri\" member in message");
    const auto &origin = *static_cast<const JSONObject *>(uri);

    std::wstring domain, protocol;
    if (getJSONString(origin, L"domain", domain) != 0)
        return -1;
    VXA_LOG("Domain: %ls", domain.c_str());
    if (getJSONString(origin, L"protocol", protocol) != 0)
        return -1;
    VXA_LOG("Protocol: %ls", protocol.c_str());

    // Read by hand rather than through getJSONString because the operation must be converted to
    // multibyte text, which has its own refusal.
    VXA_LOG("Parsing JSON parameter : %ls", L"operation");
    const JSONValue *op = in.find(L"operation");
    if (op == nullptr)
        return refuse(VXA_MALFORMED, "Parameter missing");
    if (op->json_type != JSON_STRING)
        return refuse(VXA_MALFORMED, "Wrong parameter type");
    std::string operation;
    if (mbencode(operation, static_cast<const JSONString *>(op)->value()) != 0)
        return refuse(VXA_MALFORMED, "Error decoding parameter");
    VXA_LOG("Operation: %s", operation.c_str());

    std::string ticket, firstKeyType, secondKeyType, insertDialogText, replaceDialogText, replaceDialogText2, hex,
        diagnostics;
    // All optional members default to empty text when absent or unusable.
    getOptionalJSONStringMB(in, L"ticket", ticket);
    getOptionalJSONStringMB(in, L"firstKeyType", firstKeyType);
    getOptionalJSONStringMB(in, L"secondKeyType", secondKeyType);
    getOptionalJSONStringMB(in, L"insertDialogText", insertDialogText);
    getOptionalJSONStringMB(in, L"replaceDialogText", replaceDialogText);
    getOptionalJSONStringMB(in, L"replaceDialogText2", replaceDialogText2);
    getOptionalJSONStringMB(in, L"param", hex);
    std::vector<std::uint8_t> param;
    // An empty or absent param leaves the byte vector empty, with no decoding step.
    if (!hex.empty()) {
        vxsignin::HexParam decoded = vxsignin::decodeHexParam(hex);
        if (!decoded.ok()) {
            VXA_LOG("Bad operation param: %s", decoded.error);
            if (!ticket.empty())
                explicit_bzero(ticket.data(), ticket.size());
            return refuse(VXA_MALFORMED, "Error decoding operationParam");
        }
        param = std::move(decoded.bytes);
    }
    getOptionalJSONStringMB(in, L"diagnostics", diagnostics);

    // Once handed to startExec, the request object is owned by the task, which keeps the dialog
    // texts alive while the operation runs.
    auto request_ = std::make_unique<ExecuteOperationParam>(action);
    request_->protocol = std::move(protocol);
    request_->domain = std::move(domain);
    request_->operation = std::move(operation);
    // Copied rather than moved so that the local buffer can be wiped.
    request_->ticket = ticket;
    if (!ticket.empty())
        explicit_bzero(ticket.data(), ticket.size());
    request_->diagnostics = std::move(diagnostics);
    request_->firstKeyType = std::move(firstKeyType);
    request_->secondKeyType = std::move(secondKeyType);
    request_->insertDialogText = std::move(insertDialogText);
    request_->replaceDialogText = std::move(replaceDialogText);
    request_->replaceDialogText2 = std::move(replaceDialogText2);
    request_->param = std::move(param);
    return startExec(action, std::move(request_));
}

}  // namespace

int nm_processor(vexlor_action_t *action)
{
    if (!pNMServer)
        return -1;
    JSONValue *raw = nullptr;
    const int result = pNMServer->getNextMessage(&raw);
    std::unique_ptr<JSONValue> request(raw);
    // A frame of length 0 yields success with no value, so it is handled as a failure here.
    if (!(result == 0 && request != nullptr)) {
        VXA_ASSERT_FAILED("result == 0 && request != NULL");
        return -1;
    }
    // The frame is read before the origin check, so a refused caller's request is still taken off
    // the input.
    if (!isAllowedExtensionOrigin(action->origin)) {
        VXA_LOG("Refused caller %s", action->origin.c_str());
        return refuse(VXA_REFUSED, "Caller not allowed");
    }
    if (request->json_type != JSON_OBJECT)
        return refuse(VXA_MALFORMED, "Unexpected message form");
    const auto &message = *static_cast<const JSONObject *>(request.get());
    const JSONValue *command = message.find(L"command");
    if (command == nullptr)
        return refuse(VXA_MALFORMED, "No \"command\" member in message");
    if (command->json_type != JSON_STRING)
        return refuse(VXA_MALFORMED, "Wrong type of \"command\" member in message");
    const std::wstring &name = static_cast<const JSONString *>(command)->value();
    VXA_LOG("Received nm command: %ls", name.c_str());

    std::string title;
    getOptionalJSONStringMB(message, L"title", title);
    VXA_LOG("Title: %s", title.c_str());
    // snprintf cuts the prefixed title to the size of the action's array and always ends it with
    // NUL.
    std::snprintf(action->title, sizeof action->title, "Google Chrome - %s", title.c_str());
    VXA_LOG("Title: %s", action->title);

    if (name == L"auth")
        return handleAuth(action, message);
    if (name == L"on_key_rm")
        return onKeyRemove(action);
    if (name == L"test") {
        VXA_LOG("test called");
        return test(action);
    }
    if (name == L"do_op") {
        // Here "input" must be a string; a non-string input leaves operationName empty.
        getOptionalJSONStringMB(message, L"input", action->operationName);
        VXA_LOG("CommandName: %s", action->operationName.c_str());
        return doOperation(action);
    }
    if (name == L"exec")
        return handleExec(action, message);
    // The command name is compared exactly, so case or spacing differences land here.
    return refuse(VXA_UNKNOWN_COMMAND, "Unknown command");
}
