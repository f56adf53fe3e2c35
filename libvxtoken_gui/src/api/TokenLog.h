// The log function the dialogs library installs in the token library while
// an instance lives: the token library's messages up to its debug level go
// to the suite's log sink under the dialogs library's component name.
#ifndef VXTOKEN_GUI_API_TOKENLOG_H
#define VXTOKEN_GUI_API_TOKENLOG_H

#include <stdarg.h>

#include "vxtoken.h"

namespace VEXLOR {

// The token library's levels 0-4 (error ... debug) become the sink's 1-5;
// any other value is a warning (2).
int tokenLogLevelToSink(int level);

int vxtoken_log(vxtoken::LogLevel level, const char *format, va_list args);

}  // namespace VEXLOR

#endif
