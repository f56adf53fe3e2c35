/*
 * Formats log records into single text lines and sends each one to syslog, a coloured terminal
 * and, once started, a rolling file. The shared log is built on first use and never destroyed. Its
 * file options must be set through logToFolder or the setters before startLogToFile, because
 * startFile reads them only once. Asynchronous lines logged inside a TarvoLogBatch scope are held
 * per thread and handed to the logger in groups. A synchronous line, a full batch or the end of
 * the outermost scope hands them over.
 */
#include "TarvoLog.h"

#include "platform/logtext.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace applog = halvane::applog;

namespace {

// Terminal colours for one level: one for lines from the application context, one for the library
// context; sharedInstance applies every row to the terminal sink.
struct ColorRow {
    int level;
    applog::Rgb app;
    applog::Rgb lib;
};

const ColorRow kColors[] = {
    {TARVO_LOG_FATAL, {255, 0, 0}, {0, 0, 255}},    {TARVO_LOG_ALERT, {224, 0, 0}, {0, 0, 255}},
    {TARVO_LOG_CRITIC, {192, 0, 0}, {0, 0, 255}},   {TARVO_LOG_ERROR, {192, 0, 0}, {0, 0, 255}},
    {TARVO_LOG_WARN, {111, 33, 33}, {0, 0, 172}},   {TARVO_LOG_ACTION, {143, 0, 143}, {178, 102, 255}},
    {TARVO_LOG_NOTICE, {0, 0, 0}, {33, 33, 111}},   {TARVO_LOG_INFO, {0, 0, 0}, {33, 33, 111}},
    {TARVO_LOG_MSG, {0, 0, 0}, {33, 33, 111}},      {TARVO_LOG_DEBUG, {77, 77, 77}, {89, 89, 177}},
    {TARVO_LOG_TEST, {37, 128, 37}, {47, 111, 47}},
};

// Comparisons are on the numeric level, so any level at or below TARVO_LOG_CRITIC counts as
// Critical. Levels not matched here, including unknown ones, fall to Info.
applog::Severity severityOf(int level)
{
    if (level <= TARVO_LOG_CRITIC)
        return applog::Severity::Critical;
    if (level == TARVO_LOG_ERROR)
        return applog::Severity::Error;
    if (level == TARVO_LOG_WARN)
        return applog::Severity::Warning;
    if (level == TARVO_LOG_DEBUG)
        return applog::Severity::Debug;
    if (level == TARVO_LOG_TEST)
        return applog::Severity::Trace;
    return applog::Severity::Info;
}

// The open batch scopes of the thread and the lines they keep. A batch
// hands its lines over whenever it keeps this many (half the log's queue):
// a burst of any length then holds a bounded number of records, whose
// memory the next lines use again, instead of fresh memory for each line.
thread_local int batchDepth = 0;
thread_local std::vector<applog::Record> batchLines;
constexpr size_t kBatchHandOver = applog::Logger::kDefaultCapacity / 2;

// The first vsnprintf works on a copy because it uses up the va_list; the second pass reads the
// original. A result of zero or an error gives an empty string.
std::string vformat(const char *format, va_list args)
{
    // Most lines fit the stack buffer: formatted once.
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // A 300-character line reports n = 300, so 301 bytes leave room for the terminator vsnprintf
    // writes, and the resize then drops it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The source file's name without folder and extension.
std::string fileStem(const char *file)
{
    // A null file gives an empty stem. For example, "/src/Foo.mm" becomes "Foo". The dot > 0 test
    // keeps a name such as ".hidden" whole instead of erasing it all.
    std::string name = file ? file : "";
    if (const size_t slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

// The lambda holds the shared formatter, so it lives as long as the logger keeps the formatter
// function.
applog::Formatter formatterHook()
{
    auto formatter = std::make_shared<TarvoLogFormatter>();
    return [formatter](const applog::Record &r) { return formatter->formatLogMessage(r); };
}

}  // namespace

// Every tag is six characters wide, so the columns after it line up. Info lines from the
// application context get a blank tag.
const char *TarvoLogFormatter::tag(int level, int context)
{
    switch (level) {
    case TARVO_LOG_FATAL:
        return "FATAL ";
    case TARVO_LOG_ALERT:
        return "ALERT ";
    case TARVO_LOG_CRITIC:
        return "CRITIC";
    case TARVO_LOG_ERROR:
        return "ERROR ";
    case TARVO_LOG_WARN:
        return "WARN  ";
    case TARVO_LOG_ACTION:
        return "ACTION";
    case TARVO_LOG_NOTICE:
        return "NOTICE";
    case TARVO_LOG_INFO:
        return context == TARVO_LOG_CONTEXT_APP ? "      " : "INFO  ";
    case TARVO_LOG_MSG:
        return "MSG   ";
    case TARVO_LOG_DEBUG:
        return "DEBUG ";
    case TARVO_LOG_TEST:
        return "TEST  ";
    default:
        return "      ";
    }
}

namespace {

// "YYYY/MM/DD HH:MM:SS" in local time. Lines come in bursts within one
// second, so the text of the last second is kept per thread: the local-time
// conversion (a lock and a time-zone check each) runs once a second.
const std::string &localDate(std::time_t t)
{
    // The empty check makes the first call convert even if t happens to equal the -1 start value.
    // The returned reference stays valid only until the next call on the same thread.
    thread_local std::time_t lastSecond = -1;
    thread_local std::string lastDate;
    if (t != lastSecond || lastDate.empty()) {
        std::tm local{};
        localtime_r(&t, &local);
        char date[32];
        const size_t n = std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &local);
        lastDate.assign(date, n);
        lastSecond = t;
    }
    return lastDate;
}

// A number in a base, zero-filled to a width ("%04lx", "%03d"): printf's
// own parsing of the format cost more than the rest of the line.
std::string_view zeroFilled(char (&out)[24], long value, int base, size_t width)
{
    // The magnitude is negated in unsigned arithmetic, so the most negative long does not
    // overflow. The width counts the sign: -5 at width 3 gives "-05", and 26 in base 16 at width 4
    // gives "001a".
    char digits[24];
    const bool negative = value < 0;
    const unsigned long magnitude =
        negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    const auto made = std::to_chars(digits, digits + sizeof digits, magnitude, base);
    const size_t count = static_cast<size_t>(made.ptr - digits);
    size_t at = 0;
    if (negative)
        out[at++] = '-';
    for (size_t filled = count + at; filled < width; ++filled)
        out[at++] = '0';
    std::copy(digits, digits + count, out + at);
    return {out, at + count};
}

std::string formatLine(const applog::Record &record)
{
    const std::string &date = localDate(std::chrono::system_clock::to_time_t(record.time));
    char thread[24];
    // The thread number as an unsigned value, as "%04lx" writes it.
    const std::string_view threadText = record.thread < 0
        ? std::string_view(
              thread,
              static_cast<size_t>(std::max(
                  0, std::snprintf(thread, sizeof thread, "%04lx", static_cast<unsigned long>(record.thread)))))
        : zeroFilled(thread, record.thread, 16, 4);

    std::string line;
    // An empty text makes a separator line with only the thread and date, as startFile logs at the
    // start of each file.
    if (record.text.empty()) {
        line.reserve(16 + threadText.size() + date.size());
        line.append("------ [").append(threadText).append("] ").append(date).append(" ");
        return line;
    }
    const char *const tag = TarvoLogFormatter::tag(record.level, record.context);
    // Lines from the library context carry no file or line number, only the "libtarvo" marker
    // before the text.
    if (record.context != TARVO_LOG_CONTEXT_APP) {
        line.reserve(32 + threadText.size() + date.size() + record.text.size());
        line.append(tag).append(" [").append(threadText).append("] ").append(date).append(" libtarvo # ");
        line.append(record.text);
        return line;
    }
    // Application lines read as tag, [thread], date, then stem:line, for example "Foo:042 # text",
    // with the line number zero-filled to three digits.
    const std::string stem = fileStem(record.file);
    char lineNumber[24];
    const std::string_view numberText = zeroFilled(lineNumber, record.line, 10, 3);
    line.reserve(32 + threadText.size() + date.size() + stem.size() + record.text.size());
    line.append(tag).append(" [").append(threadText).append("] ").append(date).append(" ").append(stem).append(":");
    line.append(numberText).append(" # ").append(record.text);
    return line;
}

}  // namespace

std::string TarvoLogFormatter::formatLogMessage(const applog::Record &record) const { return formatLine(record); }

// Rejects empty, ".", "..", any slash or NUL, and any "..", so a name such as "a..b" is refused
// too.
bool TarvoLogFolderNameIsSafe(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
        name.find("..") == std::string::npos;
}

// Only syslog and the terminal are attached here; the rolling file sink is added later by
// startFile. The terminal sink is kept in terminal_ so its colours can be changed.
TarvoLog::TarvoLog()
{
    // The log makes each line once and hands it to every destination.
    logger_.setFormatter(formatterHook());
    auto syslog = std::make_shared<applog::SyslogSink>("Vexlor Tarvo", severityOf);
    terminal_ = std::make_shared<applog::TerminalSink>(2);
    logger_.addSink(syslog);
    logger_.addSink(terminal_);
    terminal_->setColorsEnabled(true);
}

TarvoLog &TarvoLog::sharedInstance()
{
    // Lives until the process ends, so late lines of other threads still land.
    static TarvoLog *log = [] {
        // Colours are set here rather than in the constructor, on the one instance the static
        // initialiser makes.
        auto *made = new TarvoLog;
        for (const auto &row : kColors)
            made->terminal_->setColor(row.level, TARVO_LOG_CONTEXT_APP, row.app);
        for (const auto &row : kColors)
            made->terminal_->setColor(row.level, TARVO_LOG_CONTEXT_LIBTARVO, row.lib);
        // The log is never destroyed, so its writer is never joined: at a
        // normal exit the queued lines are written out, and lines logged
        // later in the exit are written before their call returns.
        std::atexit([] { sharedInstance().logger_.flushAndWriteThrough(); });
        return made;
    }();
    return *log;
}

// Each component is clamped to 0..255, so 300 becomes 255 and -4 becomes 0.
void TarvoLog::colorRed(int red, int green, int blue, int level, int context)
{
    const auto component = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    sharedInstance().terminal_->setColor(level, context, {component(red), component(green), component(blue)});
}

// A negative size or rolling time, a file count below 1, or a name that fails the check leaves
// that setting as it was. Changes made after startFile has run reach no file.
void TarvoLog::logToFolder(const std::string &name, int32_t maxFileSize, int32_t rollingTime, int32_t maxNumberOfFiles)
{
    std::lock_guard lock(mutex_);
    if (TarvoLogFolderNameIsSafe(name))
        logFolderName_ = name;
    if (maxFileSize >= 0)
        maxFileSize_ = maxFileSize;
    if (rollingTime >= 0)
        rollingFrequency_ = rollingTime;
    if (maxNumberOfFiles > 0)
        maxNumberOfLogFiles_ = maxNumberOfFiles;
}

// Relative or unset variables are skipped; an empty result makes startFile give up without marking
// the file as started.
std::string TarvoLog::userLogsDirectory()
{
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/Logs";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/Logs";
    return {};
}

void TarvoLog::startLogToFile() { sharedInstance().startFile(); }

void TarvoLog::startFile()
{
    std::string folder;
    {
        std::lock_guard lock(mutex_);
        // fileStarted_ is set only once a folder is found, so a call that failed on the name or on
        // the directory can be tried again later.
        if (fileStarted_ || !TarvoLogFolderNameIsSafe(logFolderName_))
            return;
        const std::string logs = userLogsDirectory();
        if (logs.empty())
            return;
        // The sink receives copies of the settings as they are now; later setter calls do not
        // change it.
        fileStarted_ = true;
        folder = logs + "/" + logFolderName_;
        fileFolder_ = folder;
        applog::RollingFileSink::Options options;
        options.folder = folder;
        options.base = logFolderName_;
        options.maxSize = static_cast<uint64_t>(maxFileSize_);
        options.maxAge = std::chrono::seconds(rollingFrequency_);
        options.maxFiles = static_cast<unsigned>(maxNumberOfLogFiles_);
        logger_.addSink(std::make_shared<applog::RollingFileSink>(std::move(options)));
    }
    // Every run starts its file with a separator line.
    TLogInfo("%s", "");
}

std::string TarvoLog::fileLogFolder() const
{
    std::lock_guard lock(mutex_);
    return fileFolder_;
}

std::string TarvoLog::logFolderName() const
{
    std::lock_guard lock(mutex_);
    return logFolderName_;
}
int32_t TarvoLog::maxFileSize() const
{
    std::lock_guard lock(mutex_);
    return maxFileSize_;
}
int32_t TarvoLog::rollingFrequency() const
{
    std::lock_guard lock(mutex_);
    return rollingFrequency_;
}
int32_t TarvoLog::maxNumberOfLogFiles() const
{
    std::lock_guard lock(mutex_);
    return maxNumberOfLogFiles_;
}
void TarvoLog::setLogFolderName(const std::string &name)
{
    std::lock_guard lock(mutex_);
    if (TarvoLogFolderNameIsSafe(name))
        logFolderName_ = name;
}
// Unlike logToFolder, these setters store any value unchecked, including negative ones, and
// startFile casts them to unsigned types.
void TarvoLog::setMaxFileSize(int32_t size)
{
    std::lock_guard lock(mutex_);
    maxFileSize_ = size;
}
void TarvoLog::setRollingFrequency(int32_t seconds)
{
    std::lock_guard lock(mutex_);
    rollingFrequency_ = seconds;
}
void TarvoLog::setMaxNumberOfLogFiles(int32_t count)
{
    std::lock_guard lock(mutex_);
    maxNumberOfLogFiles_ = count;
}

std::string TarvoLogEscapeControls(std::string text) { return halvane::logtext::escapeControls(std::move(text)); }

// The mask is tested bitwise against the level, so a level whose bits are not in the mask is
// dropped before any formatting. Control characters in the formatted text are escaped before the
// record is made.
void TarvoLog::log(bool asynchronous, int mask, int level, int context, const char *file, const char *function,
                   int line, const char *format, ...)
{
    if (!(mask & level))
        return;
    va_list args;
    va_start(args, format);
    std::string text = TarvoLogEscapeControls(vformat(format, args));
    va_end(args);
    auto record = applog::makeRecord(level, context, file, function, line, std::move(text));
    if (batchDepth > 0) {
        // Inside a batch, an asynchronous line is only kept; once kBatchHandOver lines are held,
        // the whole group goes to the logger.
        if (asynchronous) {
            batchLines.push_back(std::move(record));
            if (batchLines.size() >= kBatchHandOver)
                handOverBatch();
            return;
        }
        // Lines already kept come before this one.
        handOverBatch();
    }
    // The second argument is true exactly when the caller did not ask for an asynchronous line.
    logger_.log(std::move(record), !asynchronous);
}

void TarvoLog::handOverBatch()
{
    // The whole kept vector goes to the logger in one call, and batchLines is left empty.
    if (!batchLines.empty())
        logger_.log(std::exchange(batchLines, {}));
}

// Only the scope that raised the depth from zero is outermost. Nested scopes only count down, so
// their lines wait for the outermost scope unless the hand-over limit is reached first.
TarvoLogBatch::TarvoLogBatch() : outermost_(batchDepth++ == 0) {}

TarvoLogBatch::~TarvoLogBatch()
{
    --batchDepth;
    if (outermost_)
        TarvoLog::sharedInstance().handOverBatch();
}
