#include "threads/GuiLog.h"

#include <stdarg.h>
#include <string.h>

#include "vxlogger.h"

namespace VEXLOR {

namespace {
const char kComponent[] = "vxtoken_gui";
}

void guiLog(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vxlogger_vlog(level, kComponent, format, args);
    va_end(args);
}

void guiLogAssert(const char *call, int error, const char *file, int line)
{
    char text[256];
    // strerror is not thread-safe; the GNU strerror_r returns the text to use.
    const char *reason = strerror_r(error, text, sizeof text);
    vxlogger_log(VXLOGGER_DEBUG, kComponent, "ASSERT %s = %d(%s) at %s(%d)\n", call, error, reason, file, line);
}

}  // namespace VEXLOR
