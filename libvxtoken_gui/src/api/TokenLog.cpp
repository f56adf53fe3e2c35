/*
 * Maps the token library's log levels onto the suite's log sink and forwards its printf-style
 * messages there under the "vxtoken_gui" component.
 */
#include "api/TokenLog.h"

#include "vxlogger.h"

namespace VEXLOR {

int tokenLogLevelToSink(int level)
{
    switch (level) {
    case vxtoken::LOG_LEVEL_ERROR:
        return VXLOGGER_ERROR;
    case vxtoken::LOG_LEVEL_WARNING:
        return VXLOGGER_WARNING;
    case vxtoken::LOG_LEVEL_NOTICE:
        return VXLOGGER_NOTICE;
    case vxtoken::LOG_LEVEL_INFO:
        return VXLOGGER_INFO;
    case vxtoken::LOG_LEVEL_DEBUG:
        return VXLOGGER_DEBUG;
    }
    // A level outside the five cases still reaches the sink as a warning rather than being
    // dropped.
    return VXLOGGER_WARNING;
}

int vxtoken_log(vxtoken::LogLevel level, const char *format, va_list args)
{
    if (format == nullptr)
        return 0;
    vxlogger_vlog(tokenLogLevelToSink(static_cast<int>(level)), "vxtoken_gui", format, args);
    return 0;
}

}  // namespace VEXLOR
