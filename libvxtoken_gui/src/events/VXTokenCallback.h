// The dialogs library's answer to the token library's events: installed as
// the context callback of every instance's context. It runs on the task's
// thread (the operation's), shows the matching dialog on the main thread,
// waits for the user, hands the answer back through context parameters and
// returns the answer code:
//   > 0   answered (1 for OK or a found key)
//   0     declined (Cancel, a cancelled task, events 7 and 8, or user data
//         that is not a task of this library)
//   -1    no answer in time (the dialog's wait ran out, or the key search gave up)
//   -255  handled without a dialog (a key already in a reader, event 9 with
//         status 200) or an unknown event
#ifndef VXTOKEN_GUI_EVENTS_VXTOKENCALLBACK_H
#define VXTOKEN_GUI_EVENTS_VXTOKENCALLBACK_H

#include <stddef.h>

#include <string>

#include "vxtoken.h"

int VXTokenCallback(VXTokenContext context, VXTokenEvent_t event);

namespace VEXLOR {

inline constexpr int kHandledWithoutDialog = -255;
// Size of the buffers the error dialog's texts are formatted into.
inline constexpr size_t kErrorTextBufferSize = 1024;

// "<message> (<status>)", cut at a character boundary so that it fits a
// buffer of kErrorTextBufferSize bytes with its terminator; NULL counts as "".
std::string errorDialogText(const char *message, int status);

}  // namespace VEXLOR

#endif
