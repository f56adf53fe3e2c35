// The agent: one thread per process that does all network input and output
// of the library. It owns a list of channels (one TCP connection each, with
// or without TLS), waits on all their sockets and on a wake-up eventfd with
// ppoll, writes queued output, splits input into `Message` frames and hands
// each frame to the transport session it belongs to, fires time-outs, and
// runs the queued idle handlers after every pass. Log component "vxtransport".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "agent/byte_buffer.h"

struct asn_TYPE_descriptor_s;
struct Message;

struct vexlor_channel_async;
struct vexlor_session_async;

// Transport session callback: data and length of one frame's messageData, or
// (NULL, 0) on time-out. 0 keeps the session, nonzero ends it.
using vexlora_session_fn = long (*)(vexlor_session_async *session, const unsigned char *data, size_t length);
// Channel callback: event 0 when the channel became connected, 1 when it closed.
using vexlora_channel_fn = void (*)(vexlor_channel_async *channel, unsigned int event);
// Raw input consumer: returns how many bytes it took.
using vexlora_raw_fn = size_t (*)(vexlor_channel_async *channel, void *data, const unsigned char *bytes, size_t length);
using vexlora_idle_fn = void (*)(void *data);
using vexlora_ping_fn = void (*)(uint64_t tid, long roundTripMs);
// Callback of vexlora_send_struct_simple: each reply decoded with the reply
// type (NULL on time-out or when it does not decode) and the user pointer;
// the decoded value is freed after the call. Nonzero ends the session.
using vexlora_struct_fn = long (*)(vexlor_session_async *session, asn_TYPE_descriptor_s *replyType, void *reply,
                                   void *ptr);
// Optional log function of the agent: level and the format's arguments.
using vexlora_log_fn = void (*)(int level, const char *format, va_list args);

enum {
    VEXLORA_EVENT_CONNECTED = 0,
    VEXLORA_EVENT_CLOSED = 1,
};

// Channel states.
enum {
    VEXLORA_STATE_NEW = -1,
    VEXLORA_STATE_IDLE = 0,
    VEXLORA_STATE_CONNECTING = 1,
    VEXLORA_STATE_HANDSHAKE = 2,
    VEXLORA_STATE_CONNECTED = 3,
    VEXLORA_STATE_CLOSING = 4,
    VEXLORA_STATE_RECONNECTING = 5,
};

// Result codes of the agent.
enum {
    VEXLORA_OK = 0,
    VEXLORA_ENOMEM = 1,
    VEXLORA_ERUNNING = 2,
    VEXLORA_ETHREAD = 3,
    VEXLORA_EBUSY = 4,
    VEXLORA_ERESOLVE = 5,
    VEXLORA_EENCODE = 7,
    VEXLORA_ECREDENTIALS = 8,
    VEXLORA_ENOCHANNEL = 10,
    VEXLORA_EFULL = 11,  // the output buffer cannot take the whole message
};

// Sizes: buffers start at 64 KiB and grow up to 128 MiB (byte_buffer.h); a
// frame announcing more than fits is refused before it is read.
inline constexpr size_t kVexloraReadChunk = 0x10000;
inline constexpr int kVexloraReceiveBuffer = 0x100000;
inline constexpr int kVexloraPollMs = 10;
inline constexpr int kVexloraCheckIntervalMs = 11;
inline constexpr int kVexloraRotationMs = 5000;

// The agent's timing as the library's own tests set it; not exported. `now`
// is the clock of deadlines, pings and reconnect pacing in milliseconds (the
// monotonic clock while it is null; tests move it by hand). `rotationMs` is
// the least time between two starts of the address list (tests that log
// users out and in many times shorten it: the wait is not what they check).
struct VexloraTiming {
    int64_t (*now)() = nullptr;
    int rotationMs = kVexloraRotationMs;
};
// Sets both at once; `VexloraTiming{}` restores the defaults.
void vexlora_set_timing(const VexloraTiming &timing);
// The least time between two starts of the address list now in force.
int vexlora_rotation_ms();

int vexlora_init();
int vexlora_start();
int vexlora_stop();
int vexlora_deinit();
bool vexlora_running();

int vexlora_connect_tls(vexlor_channel_async **out, const char *host, const char *port,
                        vexlora_session_fn serverSessions, void *serverData);
int vexlora_connect(vexlor_channel_async **out, const char *host, const char *port, vexlora_session_fn serverSessions,
                    void *serverData);
// As vexlora_connect_tls to `address`; server-name indication and the
// certificate check use `host`.
int vexlora_connect_tls_ip(vexlor_channel_async **out, const char *host, const char *address, const char *port,
                           vexlora_session_fn serverSessions, void *serverData);
// As vexlora_connect_tls, offering a client certificate and key (PEM; from
// two files, or from two buffers) when the server asks for one.
int vexlora_connect_tls_key_file(vexlor_channel_async **out, const char *host, const char *port,
                                 vexlora_session_fn serverSessions, void *serverData, const char *certFile,
                                 const char *keyFile);
int vexlora_connect_tls_key_mem(vexlor_channel_async **out, const char *host, const char *port,
                                vexlora_session_fn serverSessions, void *serverData, const unsigned char *cert,
                                unsigned int certLength, const unsigned char *key, long keyLength);
// As vexlora_connect_tls, for a host outside the maker's service: the peer is
// checked against the system's trust store and, when caFile names one, the
// PEM certificates in it, and against the host name.
int vexlora_connect_tls_trust(vexlor_channel_async **out, const char *host, const char *port, const char *caFile);
int vexlora_channel_set_peer_verification(vexlor_channel_async *channel, int on);
long vexlora_set_sid_mask(vexlor_channel_async *channel, uint64_t mask);
int vexlora_channel_set_callback(vexlor_channel_async *channel, vexlora_channel_fn callback);
int vexlora_channel_set_raw_callback(vexlor_channel_async *channel, vexlora_raw_fn callback, void *data);
int vexlora_channel_set_tag(vexlor_channel_async *channel, void *tag);
int vexlora_channel_get_tag(vexlor_channel_async *channel, void **tag);
int vexlora_channel_state(vexlor_channel_async *channel);
int vexlora_disconnect(vexlor_channel_async *channel);
int vexlora_reconnect(vexlor_channel_async *channel);
int vexlora_channel_cleanup(vexlor_channel_async *channel);
// Byte totals and queued output.
uint64_t vexlora_get_send_pos(vexlor_channel_async *channel);
uint64_t vexlora_get_send_buf(vexlor_channel_async *channel);

vexlor_session_async *vexlora_create_session(vexlor_channel_async *channel, vexlora_session_fn callback, uint64_t tid);
int vexlora_destroy_session(vexlor_session_async *session);
uint64_t vexlora_session_get_sid(vexlor_session_async *session);
void vexlora_session_set_sid(vexlor_session_async *session, uint64_t sid);
uint64_t vexlora_session_get_tid(vexlor_session_async *session);
void vexlora_session_set_tid(vexlor_session_async *session, uint64_t tid);
void *vexlora_session_get_ptr(vexlor_session_async *session);
void vexlora_session_set_ptr(vexlor_session_async *session, void *ptr);
vexlor_channel_async *vexlora_session_get_channel(vexlor_session_async *session);

int vexlora_send(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs);
int vexlora_send_struct(vexlor_session_async *session, asn_TYPE_descriptor_s *type, const void *value,
                        unsigned timeoutMs);
// As vexlora_send, but ahead of everything already queued when nothing has
// been written on the connection yet (a channel callback's greeting on a
// new connection goes before requests queued while it was down); otherwise
// behind it, as vexlora_send does.
int vexlora_send_first(vexlor_session_async *session, const void *data, size_t length, unsigned timeoutMs);
// A new session with the callback and tid (0: the next one) carrying the
// user pointer, and the data sent on it. The send's result; a session
// whose data could not be queued is destroyed again.
int vexlora_send_simple(vexlor_channel_async *channel, const void *data, size_t length, unsigned timeoutMs,
                        uint64_t tid, vexlora_session_fn callback, void *ptr);
// value DER-encoded with requestType and sent on a new session whose
// callback (vexlora_struct_rcv_callback) decodes every reply with replyType
// for `callback`. 0, or 7 when the value cannot be encoded, or the send's
// result.
int vexlora_send_struct_simple(vexlor_channel_async *channel, asn_TYPE_descriptor_s *requestType,
                               asn_TYPE_descriptor_s *replyType, const void *value, unsigned timeoutMs, uint64_t tid,
                               vexlora_struct_fn callback, void *ptr);
long vexlora_struct_rcv_callback(vexlor_session_async *session, const unsigned char *data, size_t length);
int vexlora_wait_extend(vexlor_session_async *session, unsigned ms);
int vexlora_send_raw(vexlor_channel_async *channel, const void *data, size_t length);
int vexlora_ping(vexlor_channel_async *channel, vexlora_ping_fn callback, unsigned timeoutMs);

int vexlora_add_idle_handler(vexlora_idle_fn function, void *data);
int vexlora_remove_idle_handler(vexlora_idle_fn function, void *data);
void vexlor_continue();
// Whether the caller runs on the agent thread.
bool vexlora_in_agent_thread();

// An optional log function for the agent's own log calls: levels 3, 2, 1
// and 0 for the debug, info, warning and error forms. Nothing is done while
// none is set, which the library never does: its lines go to the log library.
void vexlora_set_log_function(vexlora_log_fn function);
void vexlor_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vexlor_vlog(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void vexlor_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vexlor_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vexlor_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vexlor_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

int vexlor_lock_global();
int vexlor_trylock_global();
int vexlor_unlock_global();

// The envelope at the front of a stream: More when the data ends inside
// it, Bad when it is not one (or announces more than a buffer may hold),
// Frame with its length and the decoded value (released by the caller).
enum class VexloraFrame { More, Frame, Bad };
VexloraFrame vexlora_next_frame(const unsigned char *data, size_t size, size_t &frameLength, Message **message);
