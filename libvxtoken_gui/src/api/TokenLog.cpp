#include "api/TokenLog.h"

#include "vxlogger.h"

namespace VEXLOR {

int tokenLogLevelToSink(int level)
{
    return level >= 0 && level <= 4 ? level + 1 : 2;
}

int vxtoken_log(vxtoken::LogLevel level, const char *format, va_list args)
{
    if (format == nullptr)
        return 0;
    vxlogger_vlog(tokenLogLevelToSink(static_cast<int>(level)), "vxtoken_gui", format, args);
    return 0;
}

} // namespace VEXLOR
