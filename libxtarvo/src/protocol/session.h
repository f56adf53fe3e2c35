// The frame around every operation: the session record's life (reference
// counts, completion, waiting, abort, release), the completion event, the
// process state and the small conversions every operation uses.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "vxtoken.h"
#include "xtarvo.h"

struct vexlor_channel_async;
class XtarvoBasicSession;
struct vxtoken_gui_instance;
struct AccessList;
struct OCTET_STRING;

// Completion event. Waiters loop until it is signalled; its memory lives as
// long as the session record that holds it.
struct xtarvo_event;
xtarvo_event *xtarvo_create_event();
void xtarvo_set_event(xtarvo_event *event);
// Returns once the event is signalled (spurious wake-ups keep waiting).
void xtarvo_wait_event(xtarvo_event *event);
void xtarvo_destroy_event(xtarvo_event *event);
void xtarvo_set_event_and_clear(xtarvo_event *event);

// Intrusive reference count: starts at 1, changed by compare-and-swap.
class RefCounted {
public:
    RefCounted() = default;
    virtual ~RefCounted() = default;
    RefCounted(const RefCounted &) = delete;
    RefCounted &operator=(const RefCounted &) = delete;
    // This object with one more reference, or nullptr when it is dying.
    RefCounted *AddRef();
    void Release();
    int64_t refs() const { return refs_.load(); }

private:
    std::atomic<int64_t> refs_{1};
};

// Services for the request objects and operations.
int xtarvo_session_add_ref(xtarvo_session *session);
xtarvo_session *xtarvo_session_new(void *userData, void *owner, bool owned);
void xtarvo_session_complete(xtarvo_session *session, int code, void *result, size_t size,
                             xtarvo_completion_fn callback);
void xtarvo_session_report(xtarvo_session *session, int code, void *result, size_t size, xtarvo_completion_fn callback);
void xtarvo_session_report_errorv(xtarvo_session *session, int code, const char *format, va_list args,
                                  xtarvo_completion_fn callback) __attribute__((format(printf, 3, 0)));
void xtarvo_session_report_error(xtarvo_session *session, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
template <class T> void xtarvo_session_report_success(xtarvo_session *session, int code);

long xtarvo_translate_server_error(long value);
const char *xtarvo_get_server_error_name(long value);
long xtarvo_ac2flags(const AccessList *list);
void xtarvo_flags2ac(AccessList *list, long flags);
char *xtarvo_str_new_from_asn(const OCTET_STRING *octets);
long xtarvo_asn_long(const long &value);
long xtarvo_asn_long(const long *value);
int xtarvo_init_storages();
int xtarvo_standard_log(int level, const char *format, va_list args);
void xtarvo_init_logs();
void _xtarvo_do_logout();

// Process state (one instance per process).
struct XtarvoState {
    std::atomic<uint64_t> initialized{0};
    std::atomic<int> authorized{0};           // a user is logged in
    std::atomic<bool> reconnect{false};       // the library closed the connection itself
    vexlor_channel_async *channel = nullptr;  // the one channel to the server
    std::string host;
    std::string port;
    vxtoken_gui_instance *gui = nullptr;
    VXTokenContext ctx{};  // the dialogs instance's token context
    std::atomic<xtarvo_completion_fn> callback{nullptr};
    xtarvo_options serverOptions{nullptr, 0};
    xtarvo_options userOptions{nullptr, 0};
    std::string allUsersKey;
    int64_t lastPresenceCheck = 0;
    // Milliseconds a request waits for its reply (and after each `wait`).
    unsigned requestTimeoutMs = 12000;
    // Whether the server's certificate is checked against the compiled-in
    // root with its host name. Only a debugging build may turn it off.
    bool verifyPeer = true;
    // The logout under way, when one is (its owner ends on the connection's
    // close).
    std::atomic<XtarvoBasicSession *> logoutSession{nullptr};
    // Key presence probe; the token library's by default.
    int (*presenceProbe)(VXTokenContext ctx) = nullptr;
};

XtarvoState &xtarvo_state();

// Empties an options record.
void xtarvo_options_clear(xtarvo_options &options);
