// The agent's optional log function: the hook its own log calls go
// through when a host sets one.
#include "agent/agent.h"

#include <atomic>

namespace {

// Atomic, so a host may set or clear it from any thread while the agent logs; while it is null
// every log call below returns without doing anything.
std::atomic<vexlora_log_fn> logFunction{nullptr};

}  // namespace

void vexlora_set_log_function(vexlora_log_fn function) { logFunction = function; }

void vexlor_vlog(int level, const char *format, va_list args)
{
    // Loaded once into a local, so a concurrent vexlora_set_log_function between the null check
    // and the call cannot make the call go through a null pointer.
    vexlora_log_fn function = logFunction.load();
    // A null format is dropped as well, so a host function never receives one.
    if (function != nullptr && format != nullptr)
        function(level, format, args);
}

void vexlor_log(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vexlor_vlog(level, format, args);
    va_end(args);
}

#define VEXLOR_LOG_AT(name, level)                                                                                     \
    void name(const char *format, ...)                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        vexlor_vlog((level), format, args);                                                                            \
        va_end(args);                                                                                                  \
    }

// Each wrapper passes a fixed level to vexlor_vlog: 3 debug, 2 info, 1 warning, 0 error.
VEXLOR_LOG_AT(vexlor_debug, 3)
VEXLOR_LOG_AT(vexlor_info, 2)
VEXLOR_LOG_AT(vexlor_warning, 1)
VEXLOR_LOG_AT(vexlor_error, 0)

#undef VEXLOR_LOG_AT
