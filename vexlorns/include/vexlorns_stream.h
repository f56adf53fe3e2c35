/* DER message stream over a network session: every message is a DER
 * `Message` envelope (sessionID, transparentID, messageData), sent bare or,
 * in HTTP mode, as the body of an HTTP/1.1 POST whose response carries the
 * answer. Envelopes with sessionID 0 are the stream's own control messages:
 * a ping ("I" with a transparentID) is answered inside the receive with
 * "O" and the same transparentID; other control messages are dropped.
 *
 * Results are the session layer's codes (vexlorns.h); every failure sets the
 * session's last-error text. A session's stream belongs to one thread at a
 * time. */
#ifndef VEXLORNS_STREAM_H
#define VEXLORNS_STREAM_H

#include <stddef.h>

#include "vexlorns.h"

#ifdef __cplusplus
extern "C" {
#endif

struct asn_TYPE_descriptor_s;

/* Sends one envelope. An ID of 0 takes the next value of the session's
 * counter for it (drawn from rand() at first use, then counting up). */
int vexlorns_sendMessage(vexlorns_session *session, long sessionID, long transparentID, const void *data,
                         size_t length);

/* Receives the next envelope that is not a control message. Any pointer may
 * be NULL; *transparentID is -1 when the envelope has none. With data and
 * length both given: *length 0 makes the call allocate a copy of the payload
 * (the caller frees it) and set *length; otherwise *data is the caller's
 * buffer of *length bytes, filled and *length set to the payload's size, or
 * -9 when the payload does not fit (the envelope is consumed either way).
 *
 * A partly received envelope survives a time-out on a connected session:
 * the next call continues it. An envelope larger than the receive buffer
 * fails with -9 and closes the connection, since the rest of it could not
 * be told apart from the next envelope. */
int vexlorns_receiveMessage(vexlorns_session *session, long *sessionID, long *transparentID, void **data,
                            size_t *length);

/* DER-encodes value (a structure of the generated type) and sends it as the
 * payload of one envelope. */
int vexlorns_sendStruct(vexlorns_session *session, struct asn_TYPE_descriptor_s *type, void *value, long sessionID,
                        long transparentID);

/* Receives one envelope and BER-decodes its payload into value, a
 * zero-filled structure of the type owned by the caller. On success the
 * caller releases the decoded members (the type's free in contents-only
 * mode); on failure nothing is left to release and the structure is zero
 * again. A payload that is not of the type fails with -8 and is consumed. */
int vexlorns_receiveStruct(vexlorns_session *session, struct asn_TYPE_descriptor_s *type, void *value, long *sessionID,
                           long *transparentID);

/* Sends data and receives the reply. The session ID is *sessionID when
 * given and not 0, else the counter's next value; the transparent ID
 * likewise. A reply under another session ID fails with -8 and is consumed.
 * On success *sessionID is the ID sent and *transparentID the reply's. */
int vexlorns_makeRequest(vexlorns_session *session, long *sessionID, long *transparentID, const void *data,
                         size_t length, void **reply, size_t *replyLength);

/* Drops the envelope being received and every buffered byte. */
void vexlorns_cleanupRcv(vexlorns_session *session);

#ifdef __cplusplus
}
#endif

#endif
