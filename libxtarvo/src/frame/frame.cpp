// The library frame: xtarvo_init and xtarvo_deinit, the key-removal watch,
// the connection-loss report, options and modal settings.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "codec/block_pool.h"
#include "codec/codec_spec.h"
#include "agent/agent.h"
#include "protocol/basic_session.h"
#include "frame/log.h"
#include "keys/login.h"
#include "protocol/session.h"
#include "storage/storage.h"
#include "vxtoken.h"
#include "vxtoken_gui.h"
#include "xtarvo_wire.h"

namespace {

// Texts passed to reportGlobal; sizeof counts the terminating zero, so it is included in the size.
const char kKeyRemoved[] = "Tessivo was removed.";
const char kDropped[] = "Server has dropped the connection.";

// A report that belongs to no operation: valid only during the callback.
void reportGlobal(int code, const char *text, size_t size)
{
    // With no callback set, the report is dropped.
    xtarvo_completion_fn callback = xtarvo_state().callback.load();
    if (callback == nullptr)
        return;
    xtarvo_session record{};
    record.finished = 1;
    record.code = code;
    record.result = const_cast<char *>(text);
    record.result_size = size;
    record.user_data = nullptr;
    callback(&record);
}

void forgetKey() { vxtoken_setParam(xtarvo_state().ctx, 3, nullptr); }

// Runs on each idle pass while authorized, but probes the key at most once per second: a pass in
// the same second as the last check returns early.
void _xtarvo_idle_processing(void *)
{
    XtarvoState &state = xtarvo_state();
    if (!state.authorized)
        return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    if (tv.tv_sec <= state.lastPresenceCheck)
        return;
    state.lastPresenceCheck = tv.tv_sec;
    // A presenceProbe set in the state is used in place of the token library's context check.
    int present = state.presenceProbe ? state.presenceProbe(state.ctx) : vxtoken_isContextTokenValid(state.ctx);
    if (present)
        return;
    XTLOG(XLOG_INFO, "Token removal detected");
    xtarvo_deinit_all_storages();
    state.authorized = 0;
    forgetKey();
    // Set before reconnecting, so channelCallback takes the closure this causes as expected and
    // reports nothing more.
    state.reconnect = true;
    vexlora_reconnect(state.channel);
    reportGlobal(XTARVO_E_KEY_REMOVED, kKeyRemoved, sizeof kKeyRemoved);
}

void channelCallback(vexlor_channel_async *channel, unsigned int event)
{
    XtarvoState &state = xtarvo_state();
    // Events from any other channel, or those arriving after deinit, are ignored.
    if (channel != state.channel || !state.initialized)
        return;
    if (event == VEXLORA_EVENT_CONNECTED) {
        // The server keeps the protocol version per connection: every
        // connection after the first (xtarvo_init negotiated that one)
        // negotiates again before anything else is sent on it.
        XtarvoNegotiateVersion::renegotiate();
        return;
    }
    if (event != VEXLORA_EVENT_CLOSED)
        return;
    XtarvoBasicSession::onDisconnect();
    // A pending logout is completed by the closure, as if its reply had come.
    if (XtarvoBasicSession *logout = state.logoutSession.load()) {
        logout->onReply(0, nullptr);
        return;
    }
    // The closure caused by the removal watch's reconnect is consumed here, once.
    if (state.reconnect.exchange(false))
        return;
    if (state.authorized) {
        xtarvo_deinit_all_storages();
        state.authorized = 0;
        forgetKey();
        reportGlobal(XTARVO_E_CONNECTION, kDropped, sizeof kDropped);
    }
}

// Undoes the channel layer for failures after vexlora_start has succeeded.
void failInit()
{
    XtarvoState &state = xtarvo_state();
    state.initialized = 0;
    vexlora_stop();
    vexlora_deinit();
    state.channel = nullptr;
}

}  // namespace

// The same teardown as a key removal, without reconnecting or reporting.
void _xtarvo_do_logout()
{
    xtarvo_deinit_all_storages();
    xtarvo_state().authorized = 0;
    forgetKey();
}

int xtarvo_init_storages() { return xtarvo_state().authorized ? 0 : XTARVO_E_STATE; }

extern "C" XTARVO_EXPORT int xtarvo_init(const char *host, const char *port, xtarvo_completion_fn callback)
{
    XtarvoState &state = xtarvo_state();
    uint64_t expected = 0;
    // Only the caller that changes initialized from 0 to 1 proceeds; any concurrent or repeated
    // call gets XTARVO_E_STATE.
    if (!state.initialized.compare_exchange_strong(expected, 1))
        return XTARVO_E_STATE;
    if (host == nullptr || port == nullptr) {
        state.initialized = 0;
        return XTARVO_E_PARAMS;
    }
    CodecSpec::initList();
    // Each failure below undoes only the steps already done: before start it undoes nothing, after
    // start it calls vexlora_deinit, and after connect it calls failInit.
    int rc = vexlora_init();
    if (rc != 0) {
        state.initialized = 0;
        return rc;
    }
    xtarvo_init_logs();
    rc = vexlora_start();
    if (rc != 0) {
        state.initialized = 0;
        vexlora_deinit();
        return rc;
    }
    _xtarvo_load_builtin_plugins();
    state.host = host;
    state.port = port;
    rc = vexlora_connect_tls(&state.channel, host, port, nullptr, nullptr);
    if (rc != 0) {
        failInit();
        return rc;
    }
    // The server is checked against the compiled-in root and its host name:
    // the ticket and every wrapped key cross this channel.
    vexlora_channel_set_peer_verification(state.channel, state.verifyPeer ? 1 : 0);
    vexlora_set_sid_mask(state.channel, xtarvo::wire::kClientSidMask);
    // The version is negotiated synchronously before the channel callback is installed, so the
    // renegotiation on CONNECTED applies only to later connections.
    XtarvoNegotiateVersion negotiator;
    negotiator.event = xtarvo_create_event();
    rc = negotiator.negotiateVersion();
    xtarvo_destroy_event(negotiator.event);
    if (rc != 0) {
        failInit();
        return rc;
    }
    vexlora_channel_set_callback(state.channel, channelCallback);
    // Without a GUI instance, ctx is not filled in here and xtarvo_set_modal refuses with
    // XTARVO_E_STATE.
    state.gui = vxtoken_gui_create_instance();
    if (state.gui != nullptr) {
        int one = 1;
        vxtoken_gui_set_data(state.gui, VXTOKEN_GUI_SHOW_ERRORS, &one, sizeof one);
        vxtoken_gui_get_data(state.gui, VXTOKEN_GUI_CONTEXT, &state.ctx, sizeof state.ctx);
    }
    xtarvo_options_clear(state.serverOptions);
    xtarvo_options_clear(state.userOptions);
    state.callback = callback;
    state.authorized = 0;
    state.allUsersKey.clear();
    state.lastPresenceCheck = 0;
    XtarvoBasicSession::have_options = false;
    XtarvoBasicSession::ticket_expires = 0;
    XtarvoBasicSession::ticket_ttl = 0;
    xtarvo_login_reset();
    // The idle handler is added last, once all the state it reads has been set.
    vexlora_add_idle_handler(_xtarvo_idle_processing, nullptr);
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_deinit(void)
{
    XtarvoState &state = xtarvo_state();
    // Only the first call after xtarvo_init finds initialized set; authorized is cleared in every
    // case.
    uint64_t was = state.initialized.exchange(0);
    state.authorized = 0;
    if (was == 0)
        return 0;  // never released twice
    int stopped = vexlora_stop();
    if (state.gui != nullptr) {
        vxtoken_gui_release_instance(state.gui);
        state.gui = nullptr;
    }
    state.ctx = VXTokenContext{};
    vexlora_remove_idle_handler(_xtarvo_idle_processing, nullptr);
    // Storages are closed only when the channel layer stopped without error.
    if (stopped == 0)
        xtarvo_deinit_all_storages();
    vexlora_deinit();
    state.channel = nullptr;
    state.allUsersKey.clear();
    xtarvo_options_clear(state.serverOptions);
    xtarvo_options_clear(state.userOptions);
    // The buffers kept for the next transfer: there is none without the library.
    block_pool::release();
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_get_options(xtarvo_options *serverOptions, xtarvo_options *userOptions)
{
    XtarvoState &state = xtarvo_state();
    // A null pointer skips that copy.
    if (serverOptions)
        *serverOptions = state.serverOptions;
    if (userOptions)
        *userOptions = state.userOptions;
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_set_modal(int modal, void *parentWindow)
{
    XtarvoState &state = xtarvo_state();
    // Needs both xtarvo_init and a GUI instance.
    if (!state.initialized || state.gui == nullptr)
        return XTARVO_E_STATE;
    vxtoken_gui_set_data(state.gui, VXTOKEN_GUI_PARENT_WINDOW, parentWindow, sizeof parentWindow);
    // The dialogs library reads the flag from the value's presence.
    vxtoken_gui_set_data(state.gui, VXTOKEN_GUI_MODAL, modal ? &modal : nullptr, sizeof modal);
    return 0;
}

extern "C" XTARVO_EXPORT void xtarvo_set_log_function(xtarvo_log_fn)
{
    // Every message goes to the log library.
}
