// How the front-end session and the access-code factor reach the host: events
// through the context callback, and the factory of authentication factors.
#ifndef VXTOKEN_SRC_CONTEXTCALLBACKS_H
#define VXTOKEN_SRC_CONTEXTCALLBACKS_H

#include "SRPPassword.h"
#include "vxtoken/context.h"

namespace vxtoken {

class AuthFactor;

// The callback's answer; 0 without a callback or for an invalid context. An
// answer of -1 sets the session's time-out flag and counts as 0.
int callContextCallback(VXTokenContext ctx, VXTokenEvent_t event);
// Nonzero when the operation is confirmed (event 2, unless the key was just
// chosen through event 1 and auto-confirmation is on).
int sessionConfirmationCb(VXTokenContext ctx);
// Events 7 (shown) and 8 (hidden) around a confirmation on the key's display.
void sessionConfirmationNotifyCb(VXTokenContext ctx, bool shown);
// Nonzero when a code was handed to the access-code factor: the stored code
// without an event, else through events 3-6.
int srpPasswordCallback(SRPPasswordType type, VXTokenContext ctx);
// The factor of the type (1 the key, 10 the access code) for the session, or
// NULL. The access-code factor and the context's current key stay the
// context's; any other key object returned belongs to the session.
AuthFactor *authFactorsFactory(long ssid, long type, VXTokenContext ctx);

}  // namespace vxtoken

#endif
