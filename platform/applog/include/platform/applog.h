// The log layer of the desktop applications: a logger that hands each
// record to its sinks on a worker thread of its own (or, for a synchronous
// record, returns only once every sink has taken it), and three sinks: the
// system log, a terminal with a foreground colour per level and context,
// and log files rolled by size, by age and kept up to a count. The logger
// makes each record's line once, through the application's formatter hook,
// and hands that same text to every sink; levels and contexts are the
// application's numbers.
#ifndef HALVANE_PLATFORM_APPLOG_H
#define HALVANE_PLATFORM_APPLOG_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace halvane::applog {

using TimePoint = std::chrono::system_clock::time_point;

struct Record {
    int level = 0;          // the application's level value
    int context = 0;        // the application's log context
    const char *file = "";  // source file, as __FILE__ gives it
    const char *function = "";
    int line = 0;
    TimePoint time;
    long thread = 0;  // the kernel's thread id of the logging thread
    std::string text;
};

// The kernel's id of the calling thread (gettid).
long currentThreadNumber();
// A record stamped with the current time and thread.
Record makeRecord(int level, int context, const char *file, const char *function, int line, std::string text);

using Formatter = std::function<std::string(const Record &)>;

class Sink {
public:
    virtual ~Sink() = default;
    // A sink that needs lines of its own shape may have a formatter of its
    // own; every other sink is given the line the logger made.
    void setFormatter(Formatter formatter) { formatter_ = std::move(formatter); }
    bool hasFormatter() const { return static_cast<bool>(formatter_); }
    std::string format(const Record &record) const { return formatter_ ? formatter_(record) : record.text; }
    // Called by one thread at a time (the logger's worker) with the
    // record's line, without a line end.
    virtual void write(const Record &record, const std::string &line) = 0;
    virtual void flush() {}

private:
    Formatter formatter_;
};

// Severity classes of the system log.
enum class Severity { Critical, Error, Warning, Info, Debug, Trace };

// The system log (syslog) under an identity; severity maps the
// application's levels onto the system log's priorities.
//
// With no system log daemon listening, every line would make the C
// library try to connect again (and fail): lines are then dropped at once,
// and the socket is looked for again after `recheck`, so a daemon started
// later still gets the lines from then on.
class SyslogSink : public Sink {
public:
    SyslogSink(std::string ident, std::function<Severity(int level)> severity, std::string socketPath = "/dev/log",
               std::chrono::steady_clock::duration recheck = std::chrono::seconds(2));
    ~SyslogSink() override;
    void write(const Record &record, const std::string &line) override;

    // Whether a daemon's socket stood at the socket path when last looked for.
    bool listening();

private:
    std::function<Severity(int)> severity_;
    std::string socketPath_;
    std::chrono::steady_clock::duration recheck_;
    std::chrono::steady_clock::time_point nextLook_{};
    bool listening_ = false;
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

struct Rgb {
    uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const Rgb &) const = default;
};

// Lines on a terminal (standard error unless another descriptor is given),
// each in the 24-bit foreground colour set for its level and context when
// colours are on; a level without a colour keeps the terminal's own.
//
// A terminal may stop taking lines (a pipe nobody reads, a terminal whose
// output is stopped): a thread of the sink's own writes to the descriptor,
// and the logger only hands it lines. Lines that find the sink's buffer full
// are dropped, counted, and noted by one line ("[N log lines dropped: the
// terminal did not take them]") before the next line that fits, so logging
// never waits for the terminal beyond a short stall.
class TerminalSink : public Sink {
public:
    // Bytes the sink keeps for a terminal that is behind, besides what its
    // writer is writing.
    static constexpr size_t kBufferLimit = 256 * 1024;
    // A writer that has written nothing for this long has stalled: a flush
    // no longer waits for it.
    static constexpr std::chrono::milliseconds kStall{100};

    explicit TerminalSink(int fd = 2);
    // Waits for the writer unless it has stalled; a stalled writer is left
    // to end by itself after its current write, without writing again.
    ~TerminalSink() override;
    void setColorsEnabled(bool enabled) { colors_ = enabled; }
    bool colorsEnabled() const { return colors_; }
    void setColor(int level, int context, Rgb color);
    const Rgb *color(int level, int context) const;
    void write(const Record &record, const std::string &line) override;
    // Returns once every line handed over is written, or at once when the
    // writer has stalled.
    void flush() override;
    // Lines dropped so far because the terminal did not take them.
    uint64_t droppedLines() const;

private:
    struct Writer;  // the state the writer thread shares with the sink
    static constexpr size_t kWakeBytes = 64 * 1024;
    bool colors_ = false;
    // Each colour with its escape sequence, made once when it is set.
    struct Colour {
        Rgb rgb;
        std::string start;
    };
    std::map<std::pair<int, int>, Colour> colors_table_;
    std::shared_ptr<Writer> writer_;
};

// Log files in a folder: the current file is base + ".log"; when a line
// would take it over maxSize bytes (0: no limit), or when it is older than
// maxAge (0: no limit), it becomes base.1.log, the older ones move up one
// number, and files beyond maxFiles in all are deleted. The folder is made
// private to the user (0700) and the files readable by the user only (0600).
class RollingFileSink : public Sink {
public:
    struct Options {
        std::string folder;
        std::string base = "log";
        uint64_t maxSize = 0;
        std::chrono::seconds maxAge{0};
        unsigned maxFiles = 7;
        // The wall clock the age is measured with (tests move it on).
        std::function<TimePoint()> now;
    };
    explicit RollingFileSink(Options options);
    ~RollingFileSink() override;
    // False when the folder or the file could not be made; lines are then dropped.
    bool ok() const { return static_cast<bool>(sink_); }
    std::string currentPath() const;
    void write(const Record &record, const std::string &line) override;
    void flush() override;

private:
    bool open(bool rotateExisting);
    TimePoint now() const;

    Options options_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    TimePoint openedAt_;
};

// Hands records to its sinks in the order they were logged. The queue holds
// at most `capacity` records: a thread that logs into a full queue waits
// until the writer has taken the queued ones, so no line is ever dropped and
// a burst cannot grow the queue without bound.
class Logger {
public:
    static constexpr size_t kDefaultCapacity = 8192;
    explicit Logger(size_t capacity = kDefaultCapacity);
    ~Logger();  // writes what is queued, then stops
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Makes the line of each record, once for all sinks (without one, the
    // line is the record's text).
    void setFormatter(Formatter formatter);
    void addSink(std::shared_ptr<Sink> sink);
    void removeSink(const std::shared_ptr<Sink> &sink);
    size_t sinkCount() const;
    size_t capacity() const { return capacity_; }
    // Queues the record; a synchronous one returns after every sink took it
    // and was flushed.
    void log(Record record, bool synchronous);
    // Queues the records in their order, waking the writer once (or once
    // per full queue).
    void log(std::vector<Record> records);
    // Returns once every record logged so far is written and flushed.
    void flush();
    // For a logger that lives until the process ends (its worker is never
    // joined): writes and flushes everything queued, and makes every later
    // record synchronous, so lines logged while the process winds down are
    // written too. Does nothing in a forked child, which has no writer.
    void flushAndWriteThrough();

private:
    void run();
    // Waits, with the lock held by `lock`, until the queue has room.
    void waitForRoom(std::unique_lock<std::mutex> &lock);

    mutable std::mutex mutex_;
    std::condition_variable wake_, written_, room_;
    Formatter formatter_;
    std::vector<std::shared_ptr<Sink>> sinks_;
    std::deque<std::pair<uint64_t, Record>> queue_;
    const size_t capacity_;
    uint64_t nextSeq_ = 1;
    uint64_t writtenSeq_ = 0;
    int waiters_ = 0;
    int roomWaiters_ = 0;
    bool workerIdle_ = false;
    bool stopping_ = false;
    bool writeThrough_ = false;
    long ownerProcess_;
    std::thread worker_;
};

}  // namespace halvane::applog

#endif
