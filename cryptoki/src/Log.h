// The module's log lines: everything goes to the suite log under "cryptoki",
// and every entry point writes one line on entry and one on each exit.
#ifndef CRYPTOKI_SRC_LOG_H
#define CRYPTOKI_SRC_LOG_H

#include <vxlogger.h>

namespace cryptoki {

inline constexpr const char kComponent[] = "cryptoki";

#define CK_LOG(level, ...) vxlogger_log((level), ::cryptoki::kComponent, __VA_ARGS__)

// Writes the entry line when made and the exit line when it goes out of
// scope, so every return path of an entry point is traced.
class EntryTrace {
public:
    explicit EntryTrace(const char *function) : function_(function)
    {
        vxlogger_log(VXLOGGER_DEBUG, kComponent, "--------------%s called----------------", function_);
    }
    ~EntryTrace() { vxlogger_log(VXLOGGER_DEBUG, kComponent, "--------------%s exited----------------", function_); }

    EntryTrace(const EntryTrace &) = delete;
    EntryTrace &operator=(const EntryTrace &) = delete;

private:
    const char *function_;
};

}  // namespace cryptoki

#define CK_TRACE() ::cryptoki::EntryTrace ck_entry_trace_(__func__)

#endif
