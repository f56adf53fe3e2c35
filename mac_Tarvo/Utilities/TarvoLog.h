// The storage application's log: eleven levels, two contexts (the
// application's own lines and those that speak for the storage library),
// the line format, the terminal colours, and the three destinations (system
// log, terminal, rolling files in the user's log folder).
#ifndef TARVO_LOG_H
#define TARVO_LOG_H

#include "platform/applog.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum TarvoLogLevel : int {
    TARVO_LOG_FATAL = 1,
    TARVO_LOG_ALERT = 2,
    TARVO_LOG_CRITIC = 4,
    TARVO_LOG_ERROR = 8,
    TARVO_LOG_WARN = 16,
    TARVO_LOG_ACTION = 32,
    TARVO_LOG_NOTICE = 64,
    TARVO_LOG_INFO = 128,
    TARVO_LOG_MSG = 256,
    TARVO_LOG_DEBUG = 512,
    TARVO_LOG_TEST = 1024,
};

// Every logging call of the application passes all eleven levels.
constexpr int TARVO_LOG_MASK_ALL = 2047;

enum TarvoLogContext : int {
    TARVO_LOG_CONTEXT_APP = 0,
    TARVO_LOG_CONTEXT_LIBTARVO = 1,
};

class TarvoLogFormatter {
public:
    // The line for one record (no line end).
    std::string formatLogMessage(const halvane::applog::Record &record) const;
    // The six-character tag of a level in a context.
    static const char *tag(int level, int context);
};

class TarvoLog {
public:
    // The one log of the run; the first call sets up the system log and the
    // coloured terminal.
    static TarvoLog &sharedInstance();

    // Stores the file settings: a folder name only when it is not empty and
    // names one folder (no "/", not "." or ".."), size and rolling time only
    // when 0 or more, the number of files only when above 0.
    void logToFolder(const std::string &name, int32_t maxFileSize, int32_t rollingTime, int32_t maxNumberOfFiles);
    // Starts the file log the first time it is called with a folder name set.
    static void startLogToFile();
    static void colorRed(int red, int green, int blue, int level, int context);

    std::string logFolderName() const;
    int32_t maxFileSize() const;
    int32_t rollingFrequency() const;
    int32_t maxNumberOfLogFiles() const;
    void setLogFolderName(const std::string &name);
    void setMaxFileSize(int32_t size);
    void setRollingFrequency(int32_t seconds);
    void setMaxNumberOfLogFiles(int32_t count);

    // "$XDG_STATE_HOME/Logs" (default "~/.local/state/Logs"): the user's log folder.
    static std::string userLogsDirectory();
    // The folder of the file log (empty before it started).
    std::string fileLogFolder() const;

    // One logging call; the format is printf's.
    void log(bool asynchronous, int mask, int level, int context, const char *file, const char *function, int line,
             const char *format, ...) __attribute__((format(printf, 9, 10)));

    halvane::applog::Logger &logger() { return logger_; }
    halvane::applog::TerminalSink &terminal() { return *terminal_; }

private:
    friend class TarvoLogBatch;
    TarvoLog();
    void startFile();
    // Hands the lines kept by this thread's batch to the log.
    void handOverBatch();

    mutable std::mutex mutex_;
    std::string logFolderName_ = "Tarvoapp";
    int32_t maxFileSize_ = 0;
    int32_t rollingFrequency_ = 86400;
    int32_t maxNumberOfLogFiles_ = 7;
    bool fileStarted_ = false;
    std::string fileFolder_;
    halvane::applog::Logger logger_;
    std::shared_ptr<halvane::applog::TerminalSink> terminal_;
};

// While one lives, the asynchronous lines its thread logs are kept and handed
// to the log together when it ends (before a synchronous line of the thread,
// and whenever some thousands are kept), in their order: a burst of lines, one
// per object of a large listing, costs its thread one hand-over per thousands
// of lines instead of one per line. Scopes nest; the outermost hands over.
class TarvoLogBatch {
public:
    TarvoLogBatch();
    ~TarvoLogBatch();
    TarvoLogBatch(const TarvoLogBatch &) = delete;
    TarvoLogBatch &operator=(const TarvoLogBatch &) = delete;

private:
    friend class TarvoLog;
    bool outermost_;
};

// The text with every control character (below 0x20, and DEL) written as
// "\xNN": stored names and paths come from the server and the disk, and a
// line end or a terminal escape in one must not forge or hide log lines.
// Every line passes it; text without control characters is left as it is.
std::string TarvoLogEscapeControls(std::string text);

// True for a folder name the log may use: one path component.
bool TarvoLogFolderNameIsSafe(const std::string &name);

#define TARVO_LOG_AT(async, level, context, ...)                                                                       \
    TarvoLog::sharedInstance().log(async, TARVO_LOG_MASK_ALL, level, context, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Lines at ERROR and above are written synchronously, the rest queued.
#define TLogFatal(...) TARVO_LOG_AT(false, TARVO_LOG_FATAL, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogAlert(...) TARVO_LOG_AT(false, TARVO_LOG_ALERT, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogCritic(...) TARVO_LOG_AT(false, TARVO_LOG_CRITIC, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogError(...) TARVO_LOG_AT(false, TARVO_LOG_ERROR, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogWarn(...) TARVO_LOG_AT(true, TARVO_LOG_WARN, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogWarnSync(...) TARVO_LOG_AT(false, TARVO_LOG_WARN, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogAction(...) TARVO_LOG_AT(true, TARVO_LOG_ACTION, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogNotice(...) TARVO_LOG_AT(true, TARVO_LOG_NOTICE, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogInfo(...) TARVO_LOG_AT(true, TARVO_LOG_INFO, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogMsg(...) TARVO_LOG_AT(true, TARVO_LOG_MSG, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogDebug(...) TARVO_LOG_AT(true, TARVO_LOG_DEBUG, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
#define TLogTest(...) TARVO_LOG_AT(true, TARVO_LOG_TEST, TARVO_LOG_CONTEXT_APP, __VA_ARGS__)
// Lines that speak for the storage library.
#define TLibLogTest(...) TARVO_LOG_AT(true, TARVO_LOG_TEST, TARVO_LOG_CONTEXT_LIBTARVO, __VA_ARGS__)

#endif
