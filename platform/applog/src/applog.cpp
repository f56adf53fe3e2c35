#include "platform/applog.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/syslog_sink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

namespace halvane::applog {
namespace {

spdlog::level::level_enum toSpdlog(Severity severity)
{
    switch (severity) {
    case Severity::Critical:
        return spdlog::level::critical;
    case Severity::Error:
        return spdlog::level::err;
    case Severity::Warning:
        return spdlog::level::warn;
    case Severity::Info:
        return spdlog::level::info;
    case Severity::Debug:
        return spdlog::level::debug;
    case Severity::Trace:
        return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Hands an already formatted line to a sink of the library.
void writeLine(spdlog::sinks::sink &sink, spdlog::level::level_enum level, const std::string &line)
{
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", level, spdlog::string_view_t(line.data(), line.size()));
    sink.log(msg);
}

// Makes the folder and its missing parents; the folder itself ends up 0700.
bool makePrivateFolder(const std::string &folder)
{
    if (folder.empty())
        return false;
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/')
            continue;
        const std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

// When the file came into being: its birth time where the file system keeps
// one, else its last change.
std::optional<TimePoint> fileBirth(const std::string &path)
{
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0)
        return std::nullopt;
    const auto &t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(t.tv_sec) +
                                                                     std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

long currentThreadNumber()
{
    // Asked for on every line: one system call per thread, not per line.
    thread_local const long number = static_cast<long>(::syscall(SYS_gettid));
    return number;
}

Record makeRecord(int level, int context, const char *file, const char *function, int line, std::string text)
{
    Record r;
    r.level = level;
    r.context = context;
    r.file = file ? file : "";
    r.function = function ? function : "";
    r.line = line;
    r.time = std::chrono::system_clock::now();
    r.thread = currentThreadNumber();
    r.text = std::move(text);
    return r;
}

// ---- system log ----

SyslogSink::SyslogSink(std::string ident, std::function<Severity(int)> severity, std::string socketPath,
                       std::chrono::steady_clock::duration recheck)
    : severity_(std::move(severity)), socketPath_(std::move(socketPath)), recheck_(recheck),
      sink_(std::make_shared<spdlog::sinks::syslog_sink_mt>(std::move(ident), LOG_PID, LOG_USER, false))
{}

SyslogSink::~SyslogSink() = default;

bool SyslogSink::listening()
{
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextLook_) {
        struct stat st;
        listening_ = ::stat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        nextLook_ = now + recheck_;
    }
    return listening_;
}

void SyslogSink::write(const Record &record, const std::string &line)
{
    if (!listening())
        return;
    writeLine(*sink_, toSpdlog(severity_ ? severity_(record.level) : Severity::Info), line);
}

// ---- terminal ----

// What the sink and its writer thread share. The thread holds it too, so a
// writer left blocked on a stalled terminal outlives the sink safely.
struct TerminalSink::Writer {
    explicit Writer(int descriptor) : fd(descriptor) {}

    // Writes the chunk in pieces, noting progress after each: a terminal
    // that takes lines slowly is not taken for one that stopped.
    void writeChunk(const std::string &chunk, std::unique_lock<std::mutex> &lock)
    {
        size_t done = 0;
        while (done < chunk.size() && !stopping) {
            const size_t piece = std::min<size_t>(chunk.size() - done, kPiece);
            lock.unlock();
            const ssize_t n = ::write(fd, chunk.data() + done, piece);
            const int error = errno;
            lock.lock();
            if (n < 0) {
                if (error == EINTR)
                    continue;
                return;  // a terminal that is gone: the chunk is lost
            }
            done += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        }
    }

    void run()
    {
        // A reader that went away must not end the process: the write
        // fails with EPIPE instead (the signal stays pending on this
        // thread, which never takes it).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queue.empty() || stopping; });
            if (stopping)
                break;
            std::string chunk;
            chunk.swap(queue);
            writing = true;
            lastProgress = std::chrono::steady_clock::now();
            writeChunk(chunk, lock);
            writing = false;
            written.notify_all();
        }
        exited = true;
        written.notify_all();
    }

    bool stalled() const { return writing && std::chrono::steady_clock::now() - lastProgress >= kStall; }

    static constexpr size_t kPiece = 4096;
    const int fd;
    std::mutex mutex;
    std::condition_variable wake, written;
    std::string queue;  // handed over, not yet taken by the thread
    bool writing = false;
    bool stopping = false;
    bool exited = false;
    std::chrono::steady_clock::time_point lastProgress;
    uint64_t droppedSinceNote = 0;
    uint64_t dropped = 0;
};

TerminalSink::TerminalSink(int fd) : writer_(std::make_shared<Writer>(fd))
{
    std::thread([writer = writer_] { writer->run(); }).detach();
}

TerminalSink::~TerminalSink()
{
    flush();
    std::unique_lock lock(writer_->mutex);
    writer_->stopping = true;
    writer_->wake.notify_all();
    // The thread ends after its current piece; one stuck in a write to a
    // terminal that stopped ends whenever that write does.
    while (!writer_->exited && !writer_->stalled()) {
        if (writer_->writing)
            writer_->written.wait_until(lock, writer_->lastProgress + kStall);
        else
            writer_->written.wait(lock);
    }
}

void TerminalSink::setColor(int level, int context, Rgb color)
{
    char start[32];
    const int n = std::snprintf(start, sizeof start, "\x1b[38;2;%u;%u;%um", color.red, color.green, color.blue);
    colors_table_[{level, context}] = {color, std::string(start, n > 0 ? static_cast<size_t>(n) : 0)};
}

const Rgb *TerminalSink::color(int level, int context) const
{
    const auto it = colors_table_.find({level, context});
    return it == colors_table_.end() ? nullptr : &it->second.rgb;
}

void TerminalSink::write(const Record &record, const std::string &line)
{
    const auto it = colors_ ? colors_table_.find({record.level, record.context}) : colors_table_.end();
    const bool coloured = it != colors_table_.end();
    const size_t size = line.size() + 1 + (coloured ? it->second.start.size() + 4 : 0);
    Writer &w = *writer_;
    std::lock_guard lock(w.mutex);
    if (w.queue.size() + size > kBufferLimit) {
        ++w.droppedSinceNote;
        ++w.dropped;
        return;
    }
    if (w.droppedSinceNote > 0) {
        w.queue.append("[" + std::to_string(w.droppedSinceNote) +
                       " log lines dropped: the terminal did not take them]\n");
        w.droppedSinceNote = 0;
    }
    // Lines go out together when the logger's queue runs dry (flush), so a
    // burst of lines costs a few writes rather than one each.
    if (coloured) {
        w.queue.append(it->second.start).append(line).append("\x1b[0m\n");
    } else {
        w.queue.append(line).append(1, '\n');
    }
    if (w.queue.size() >= kWakeBytes)
        w.wake.notify_one();
}

void TerminalSink::flush()
{
    Writer &w = *writer_;
    std::unique_lock lock(w.mutex);
    if (!w.queue.empty())
        w.wake.notify_one();
    while ((!w.queue.empty() || w.writing) && !w.exited) {
        if (w.stalled())
            return;
        // Woken when the writer is done, or in time to see it stall.
        w.written.wait_until(lock, (w.writing ? w.lastProgress : std::chrono::steady_clock::now()) + kStall);
    }
}

uint64_t TerminalSink::droppedLines() const
{
    std::lock_guard lock(writer_->mutex);
    return writer_->dropped;
}

// ---- rolling files ----

RollingFileSink::RollingFileSink(Options options) : options_(std::move(options)) { open(false); }

RollingFileSink::~RollingFileSink() = default;

std::string RollingFileSink::currentPath() const { return options_.folder + "/" + options_.base + ".log"; }

TimePoint RollingFileSink::now() const { return options_.now ? options_.now() : std::chrono::system_clock::now(); }

bool RollingFileSink::open(bool rotateExisting)
{
    sink_.reset();
    if (!makePrivateFolder(options_.folder))
        return false;
    const std::string path = currentPath();
    // Created private before the library opens it for appending.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    ::close(fd);
    const auto birth = fileBirth(path);
    openedAt_ = birth ? *birth : now();
    // A file left by an earlier run that has outlived its age rolls at once.
    if (!rotateExisting && options_.maxAge.count() > 0 && now() - openedAt_ >= options_.maxAge)
        rotateExisting = true;

    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t &, std::FILE *file) {
        if (file)
            ::fchmod(::fileno(file), 0600);
    };
    const size_t maxSize = options_.maxSize > 0 ? static_cast<size_t>(options_.maxSize) : SIZE_MAX / 4;
    const size_t backups = options_.maxFiles > 1 ? options_.maxFiles - 1 : 0;
    try {
        auto sink =
            std::make_shared<spdlog::sinks::rotating_file_sink_st>(path, maxSize, backups, rotateExisting, handlers);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        sink_ = std::move(sink);
    } catch (const std::exception &) {
        return false;
    }
    if (rotateExisting)
        openedAt_ = now();
    return true;
}

void RollingFileSink::write(const Record &, const std::string &line)
{
    if (sink_ && options_.maxAge.count() > 0 && now() - openedAt_ >= options_.maxAge) {
        // A roll by size in between started a younger file: age from that one.
        const auto birth = fileBirth(currentPath());
        if (birth && *birth > openedAt_)
            openedAt_ = *birth;
        if (now() - openedAt_ >= options_.maxAge)
            open(true);
    }
    if (!sink_)
        return;
    try {
        writeLine(*sink_, spdlog::level::info, line);
    } catch (const std::exception &) {
        // A full disk or a removed folder must not stop the application.
    }
}

void RollingFileSink::flush()
{
    if (!sink_)
        return;
    try {
        sink_->flush();
    } catch (const std::exception &) {}
}

// ---- logger ----

Logger::Logger(size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1), ownerProcess_(static_cast<long>(::getpid())), worker_([this] { run(); })
{}

Logger::~Logger()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        room_.notify_all();
    }
    worker_.join();
}

void Logger::setFormatter(Formatter formatter)
{
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

void Logger::addSink(std::shared_ptr<Sink> sink)
{
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void Logger::removeSink(const std::shared_ptr<Sink> &sink)
{
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
}

size_t Logger::sinkCount() const
{
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

void Logger::waitForRoom(std::unique_lock<std::mutex> &lock)
{
    // The writer itself never waits: nothing would make room for it.
    if (queue_.size() < capacity_ || stopping_ || std::this_thread::get_id() == worker_.get_id())
        return;
    // The writer drains the whole queue before it sleeps: only a sleeping
    // writer needs a wake-up.
    if (workerIdle_)
        wake_.notify_one();
    ++roomWaiters_;
    room_.wait(lock, [this] { return queue_.size() < capacity_ || stopping_; });
    --roomWaiters_;
}

void Logger::log(Record record, bool synchronous)
{
    std::unique_lock lock(mutex_);
    waitForRoom(lock);
    const uint64_t seq = nextSeq_++;
    queue_.emplace_back(seq, std::move(record));
    if (workerIdle_)
        wake_.notify_one();
    if ((synchronous || writeThrough_) && std::this_thread::get_id() != worker_.get_id()) {
        ++waiters_;
        written_.wait(lock, [&] { return writtenSeq_ >= seq; });
        --waiters_;
    }
}

void Logger::log(std::vector<Record> records)
{
    if (records.empty())
        return;
    std::unique_lock lock(mutex_);
    for (auto &record : records) {
        waitForRoom(lock);
        queue_.emplace_back(nextSeq_++, std::move(record));
    }
    if (workerIdle_)
        wake_.notify_one();
    if (writeThrough_ && std::this_thread::get_id() != worker_.get_id()) {
        const uint64_t last = nextSeq_ - 1;
        ++waiters_;
        written_.wait(lock, [&] { return writtenSeq_ >= last; });
        --waiters_;
    }
}

void Logger::flush()
{
    std::unique_lock lock(mutex_);
    const uint64_t last = nextSeq_ - 1;
    if (workerIdle_ && !queue_.empty())
        wake_.notify_one();
    ++waiters_;
    written_.wait(lock, [&] { return writtenSeq_ >= last; });
    --waiters_;
}

void Logger::flushAndWriteThrough()
{
    if (static_cast<long>(::getpid()) != ownerProcess_)
        return;
    {
        std::lock_guard lock(mutex_);
        writeThrough_ = true;
    }
    flush();
}

void Logger::run()
{
    std::unique_lock lock(mutex_);
    std::deque<std::pair<uint64_t, Record>> batch;
    for (;;) {
        workerIdle_ = true;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        workerIdle_ = false;
        if (queue_.empty() && stopping_)
            return;
        batch.swap(queue_);
        if (roomWaiters_ > 0)
            room_.notify_all();
        const auto sinks = sinks_;
        const Formatter formatter = formatter_;
        lock.unlock();
        std::string line;
        for (const auto &[seq, record] : batch) {
            // One line per record, made only when a sink takes the shared one.
            bool made = false;
            for (const auto &sink : sinks) {
                if (sink->hasFormatter()) {
                    sink->write(record, sink->format(record));
                    continue;
                }
                if (!made) {
                    line = formatter ? formatter(record) : record.text;
                    made = true;
                }
                sink->write(record, line);
            }
        }
        const uint64_t last = batch.back().first;
        batch.clear();
        lock.lock();
        // Flushed whenever the queue runs dry, and before a waiting flush()
        // or synchronous line is told its line is written, so it finds the
        // text in the files.
        if (queue_.empty() || waiters_ > 0) {
            lock.unlock();
            for (const auto &sink : sinks)
                sink->flush();
            lock.lock();
        }
        writtenSeq_ = last;
        if (waiters_ > 0)
            written_.notify_all();
    }
}

}  // namespace halvane::applog
