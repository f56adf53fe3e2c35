// The start of an exported operation and the sending of its first request,
// shared by every request family of the library.
#pragma once

#include <cstring>

#include "protocol/basic_session.h"
#include "xtarvo.h"

namespace xtarvo_ops {

// A call refused before it started: the handle is NULL and no callback
// follows.
inline int refuse(xtarvo_session **s, int code)
{
    if (s)
        *s = nullptr;
    return code;
}

// The start of an exported operation whose object exists: two references
// are taken (the completion's and the start's); `init` runs; on failure the
// handle is NULL again and no callback follows.
template <class T, class Init> int start(xtarvo_session **s, T *object, Init init)
{
    object->add_ref();
    object->add_ref();
    int rc = init(object);
    xtarvo_session *session = object->session;
    if (rc != 0) {
        if (s)
            *s = nullptr;
        for (int i = 0; i < 3; ++i)
            xtarvo_free(session);
        return rc;
    }
    object->free_session();
    return 0;
}

// Frees what a request built (every member is the request's own copy).
template <class T> void resetCommand(asn_TYPE_descriptor_t &type, T *command)
{
    ASN_STRUCT_FREE_CONTENTS_ONLY(type, command);
    std::memset(command, 0, sizeof *command);
}

// Sends a request whose value is a local struct, which is reset after.
template <class T>
int sendAndReset(XtarvoBasicSession *object, RequestTarvoV3_PR kind, asn_TYPE_descriptor_t &type, T &command,
                 ReplyTarvoV3_PR expected, long *sid = nullptr)
{
    int rc = object->send_request(kind, &command, sizeof command, expected, sid);
    resetCommand(type, &command);
    return rc;
}

}  // namespace xtarvo_ops
