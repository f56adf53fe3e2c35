// Authentication with the key: the service ticket from the storage server
// goes through the key to the front end, the server is then told so; the
// removal watch of the key used; the path key derived on the key.
#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "crypt.h"
#include "protocol.h"
#include "request.h"
#include "session.h"
#include "state.h"

extern "C" {
#include "DirectoryEntry.h"
#include "FileKind.h"
}

using namespace tarvo;

namespace {

constexpr unsigned kSearchFlags = VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_APP_CHECK;

_TokenHandle *searchKey(unsigned timeoutMs)
{
    void *search = vxtoken_initSearchWithFlags(kSearchFlags);
    if (!search)
        return nullptr;
    _TokenHandle *handle = nullptr;
    const TokenInfo *info = vxtoken_findNextToken(search, static_cast<long>(timeoutMs));
    if (info && info->name)
        handle = vxtoken_openToken(info);
    vxtoken_destroySearch(search);
    return handle;
}

// Starts the watch of hToken for onRemoval. A running watch of the same key
// is kept when the caller brings no callback of its own (calls that keep
// the key), so the application's callback is not lost; otherwise the
// running watch is stopped and joined first, so only one thread ever reads
// the record.
void startWatch(SessionState &s, tarvo_removal_fn onRemoval, const void *removalData)
{
    if (s.hWaiter.joinable() && !onRemoval && s.cb_params.key == s.hToken && !s.cb_params.stop)
        return;
    stopWatch();
    s.cb_params.callback = onRemoval;
    s.cb_params.userData = removalData;
    s.cb_params.key = s.hToken;
    s.cb_params.stop = false;
    s.hWaiter = std::thread(tarvo_wait_for_removal, &s.cb_params);
}

}  // namespace

namespace tarvo {

void stopWatch()
{
    SessionState &s = session();
    if (!s.hWaiter.joinable())
        return;
    s.cb_params.stop = true;
    const auto id = s.hWaiter.native_handle();
    s.hWaiter.join();
    tarvo_debug("Joined waiter thread %lx", static_cast<unsigned long>(id));
}

SessionState::~SessionState()
{
    if (hWaiter.joinable()) {
        cb_params.stop = true;
        hWaiter.join();
    }
}

}  // namespace tarvo

void tarvo_wait_for_removal(WatchRecord *cb_params)
{
    int answer = 0;
    bool watched = false;
    while (!cb_params->stop) {
        answer = vxtoken_waitTokenRemoval(cb_params->key, 100);
        if (answer != 0)
            break;
        watched = true;
    }
    if (cb_params->stop)
        return;
    // A key whose removal cannot be watched at all (a network key) is not
    // reported as removed: its loss shows at the next key command.
    if (answer < 0 && !watched) {
        tarvo_debug("The key's removal cannot be watched");
        return;
    }
    if (cb_params->callback)
        cb_params->callback(cb_params->userData);
}

int tarvo_vexlor_auth(unsigned timeoutMs, tarvo_removal_fn onRemoval, const void *removalData, void *token,
                      long *tidOut, bool keepToken)
{
    SessionState &s = session();
    if (!s.Initialized || !tarvo_connected()) {
        tarvo_set_error("Not connected");
        return TARVO_ENOTCONN;
    }
    if (!keepToken && s.hToken) {
        // The watch is stopped and joined first (a watch of a key that is
        // gone has ended by itself, but is joined all the same before its
        // record is reused); the handle is closed whether or not the key is
        // still there, so it is not leaked.
        stopWatch();
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
        vxtoken_closeToken(s.hToken);
        s.hToken = nullptr;
    }
    if (token) {
        if (keepToken && s.hToken) {
            // A key kept from the earlier authentication stays in use.
        } else {
            stopWatch();
            s.hToken = vxtoken_openToken(static_cast<const TokenInfo *>(token));
        }
    } else if (!s.hToken) {
        s.hToken = searchKey(timeoutMs);
    }
    if (!s.hToken) {
        tarvo_set_error("No VEXLOR token found");
        return TARVO_ENOTOKEN;
    }
    tarvo_debug("Starting VEXLOR authentication.");
    vxtoken_setParam(s.ctx, VXTOKEN_PARAM_TOKEN_HANDLE, s.hToken);
    startWatch(s, onRemoval, removalData);
    srand(static_cast<unsigned>(time(nullptr)));

    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_ticket;
    int rc = tarvo_sendRequestV1(&request, 0, 0);
    if (rc != 0) {
        if (tidOut)
            *tidOut = 0;
        return rc;
    }
    AnswerV1 reply;
    long tid = 0;
    rc = tarvo_receiveReplyV1(&reply.value, nullptr, &tid);
    if (tidOut)
        *tidOut = rc == 0 ? tid : 0;
    if (rc != 0)
        return rc;
    // Any other answer than a ticket is a general failure here.
    if (reply.value.present == ReplyTarvoV1_PR_error)
        return serverRefusal(reply.value.choice.error);
    if (reply.value.present != ReplyTarvoV1_PR_ticket)
        return TARVO_EGENERAL;

    const OCTET_STRING_t &bytes = reply.value.choice.ticket.ticket;
    std::string ticket(reinterpret_cast<const char *>(bytes.buf), static_cast<size_t>(bytes.size));
    FrontEndResult result;
    {
        PasswordBuffer code;
        if (askPassword(code) == 0) {
            explicit_bzero(ticket.data(), ticket.size());
            return TARVO_EPASSWORD;
        }
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_STORED_PASSWORD, code.text());
        result.value = vxtoken_transferTicket(s.ctx, ticket.c_str(), s.passw_data);
        vxtoken_setParam(s.ctx, VXTOKEN_PARAM_STORED_PASSWORD, nullptr);
    }
    explicit_bzero(ticket.data(), ticket.size());
    if (result.value.status == halvane::wire::frontend::status::kOk) {
        std::string input;
        if (!pathKeyInput(input)) {
            tarvo_set_error("Encryption error");
            return TARVO_ETOKEN;
        }
        halvane::SecretBytes key;
        rc = tarvo_crypt(VXTOKEN_JOB_ENCRYPT, key, 0, input.data(), static_cast<unsigned long>(input.size()), false);
        explicit_bzero(input.data(), input.size());
        if (rc != 0)
            return rc;
        s.path_key.swap(key);
        tarvo_debug("VEXLOR authentication completed successfuly.");
        return TARVO_OK;
    }
    return frontEndFailure(result.value);
}

TARVO_EXPORT int tarvo_auth(std::vector<tarvo_DirInfo> *roots, unsigned timeoutMs, tarvo_removal_fn onRemoval,
                            const void *removalData, void *token)
{
    SessionState &s = session();
    s.OpenedFiles.clear();
    long tid = 0;
    int rc = tarvo_vexlor_auth(timeoutMs, onRemoval, removalData, token, &tid, false);
    if (rc < 0)
        return rc;
    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_auth;
    rc = tarvo_sendRequestV1(&request, 0, tid);
    if (rc != 0)
        return rc;
    AnswerV1 reply;
    rc = tarvo_receiveReplyV1(&reply.value, nullptr, nullptr);
    if (rc != 0)
        return rc;
    rc = replyResult(reply.value, ReplyTarvoV1_PR_directory);
    if (rc != 0)
        return rc;
    if (roots) {
        roots->clear();
        const auto &list = reply.value.choice.directory.entries.list;
        for (int i = 0; i < list.count; ++i) {
            const DirectoryEntry_t *entry = list.array[i];
            tarvo_DirInfo info;
            info.type = entry->kind == FileKind_dir ? 1 : 0;
            info.name.assign(reinterpret_cast<const char *>(entry->filename.buf),
                             static_cast<size_t>(entry->filename.size));
            info.size = entry->size ? static_cast<uint64_t>(*entry->size) : 0;
            roots->push_back(std::move(info));
        }
    }
    return TARVO_OK;
}
