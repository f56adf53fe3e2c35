// Requests that the server starts on sessions of its own (sids from
// 0x80000000 up). The library serves none of them: the handler names what
// it received in the log and ends the session. xtarvo_init installs no
// handler for such sessions, so the agent discards them before this one
// could see them; a channel that wants them logged passes
// XtarvoAdminServer::session_callback_s as its server-session callback.
#pragma once

#include <cstddef>

struct vexlor_session_async;

class XtarvoAdminServer {
public:
    // A transport session callback: always ends the session (1).
    static long session_callback_s(vexlor_session_async *ts, const unsigned char *data, size_t length);
};
