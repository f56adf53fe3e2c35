/*
 * Tests drive the logger and its three sinks with real threads, pipes, a pseudo-terminal,
 * temporary folders and a Unix socket. Recorder is the logger tests' sink: it keeps every line and
 * notes, at each flush, how many lines it held, so a test can tell whether a line was flushed
 * before its log call returned. GatedSink keeps the worker inside its first write, so the bounded
 * queue fills and the logging threads wait. The terminal tests log into a descriptor nobody reads
 * and check that the calls still return, and that kept lines plus noted drops add up. The
 * rolling-file tests move an injected clock to age files.
 */
#include "platform/applog.h"

#include "halvane/blocked_thread.h"
#include "halvane/temp_dir.h"
#include "halvane/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <future>
#include <pty.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace halvane::applog;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Only the permission bits are compared; a path that cannot be stat'ed gives 0, which matches
// neither 0700 nor 0600.
mode_t modeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A sink that remembers what it was given, and on which thread.
class Recorder : public Sink {
public:
    // The lock is needed because test threads read the vectors while the logger's worker appends
    // to them; the optional delay keeps the worker busy, so later records pile up in the queue
    // behind it.
    void write(const Record &record, const std::string &line) override
    {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        levels.push_back(record.level);
        if (delay.count())
            std::this_thread::sleep_for(delay);
    }
    // flushedLines is how many lines had arrived at the latest flush, so a line whose index is
    // below it was written before some flush.
    void flush() override
    {
        std::lock_guard lock(mutex);
        flushedLines = lines.size();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<int> levels;
    size_t flushedLines = 0;
    std::chrono::milliseconds delay{0};
};

}  // namespace

// With 20 ms per line, the three asynchronous records are still queued when the synchronous one is
// logged. It returns only once writtenSeq reaches its own sequence number, and sequence numbers
// follow the queue order, so all four are written by then.
TEST(AppLogLogger, SynchronousRecordsReturnOnlyOnceWrittenAndOrderIsKept)
{
    Logger logger;
    auto slow = std::make_shared<Recorder>();
    slow->delay = 20ms;
    slow->setFormatter([](const Record &r) { return "[" + std::to_string(r.level) + "] " + r.text; });
    logger.addSink(slow);
    for (int i = 0; i < 3; ++i)
        logger.log(makeRecord(16, 0, __FILE__, __func__, __LINE__, "async " + std::to_string(i)), false);
    logger.log(makeRecord(8, 0, __FILE__, __func__, __LINE__, "sync"), true);
    {
        // Everything before the synchronous line, and that line, is written.
        std::lock_guard lock(slow->mutex);
        EXPECT_EQ(slow->lines, (std::vector<std::string>{"[16] async 0", "[16] async 1", "[16] async 2", "[8] sync"}));
    }
}

// Sink a has no formatter and the logger has none either, so a gets the record's text; b has its
// own and gets text plus "!".
TEST(AppLogLogger, EachSinkUsesItsOwnFormatterAndFlushWaitsForAll)
{
    Logger logger;
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    b->setFormatter([](const Record &r) { return r.text + "!"; });
    logger.addSink(a);
    logger.addSink(b);
    for (int i = 0; i < 100; ++i)
        logger.log(makeRecord(128, 1, "f", "g", 1, std::to_string(i)), false);
    logger.flush();
    // flush returned only after writtenSeq covered all 100 records, so the worker has finished
    // writing to both sinks.
    ASSERT_EQ(a->lines.size(), 100u);
    EXPECT_EQ(a->lines[99], "99");
    EXPECT_EQ(b->lines[99], "99!");
    logger.removeSink(a);
    // The worker copies the sink list for each batch it takes; this batch is taken after
    // removeSink, so a gets nothing more, and the synchronous call guarantees b has its 101st line
    // on return.
    logger.log(makeRecord(128, 1, "f", "g", 1, "after"), true);
    EXPECT_EQ(a->lines.size(), 100u);
    EXPECT_EQ(b->lines.size(), 101u);
}

TEST(AppLogLogger, BurstsFromSeveralThreadsKeepEachThreadsOrderAndSynchronousLinesAreFlushed)
{
    // The worker takes queued lines in batches; a synchronous line in the
    // middle of a burst must still find its text flushed when it returns.
    Logger logger;
    auto sink = std::make_shared<Recorder>();
    logger.addSink(sink);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const bool sync = i % 500 == 499;
                logger.log(makeRecord(16, 0, "f", "g", 1, std::to_string(t) + ":" + std::to_string(i)), sync);
                if (sync) {
                    std::lock_guard lock(sink->mutex);
                    const std::string mine = std::to_string(t) + ":" + std::to_string(i);
                    const auto at = std::find(sink->lines.begin(), sink->lines.end(), mine);
                    ASSERT_NE(at, sink->lines.end());
                    // While a synchronous caller waits, the worker flushes every sink before it
                    // advances writtenSeq, so that line's index must lie below the count noted at
                    // the last flush.
                    EXPECT_LT(static_cast<size_t>(at - sink->lines.begin()), sink->flushedLines);
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    logger.flush();
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->lines.size(), static_cast<size_t>(kThreads * kLines));
    // The final flush leaves the queue empty, and an empty queue makes the worker flush, so every
    // line is counted as flushed.
    EXPECT_EQ(sink->flushedLines, sink->lines.size());
    // Threads interleave freely, but each thread's own numbers must arrive as 0, 1, 2 and so on
    // with no gap or swap.
    std::vector<int> next(kThreads, 0);
    for (const auto &line : sink->lines) {
        const int t = std::stoi(line.substr(0, line.find(':')));
        EXPECT_EQ(std::stoi(line.substr(line.find(':') + 1)), next[t]++);
    }
}

// Sinks are added as console, own, file: the logger's line is made at console and reused for file,
// while own skips it for its own formatter, so made counts one call per record.
TEST(AppLogLogger, MakesEachLineOnceAndHandsTheSameTextToEverySink)
{
    // Two sinks take the logger's line; one keeps a formatter of its own.
    Logger logger;
    std::atomic<int> made{0};
    logger.setFormatter([&](const Record &r) {
        ++made;
        return "[" + std::to_string(r.level) + "] " + r.text;
    });
    auto console = std::make_shared<Recorder>();
    auto file = std::make_shared<Recorder>();
    auto own = std::make_shared<Recorder>();
    own->setFormatter([](const Record &r) { return r.text + "!"; });
    logger.addSink(console);
    logger.addSink(own);
    logger.addSink(file);
    constexpr int kLines = 50;
    for (int i = 0; i < kLines; ++i)
        logger.log(makeRecord(64, 0, "f", "g", 1, std::to_string(i)), i % 10 == 9);
    logger.flush();
    EXPECT_EQ(made.load(), kLines);
    ASSERT_EQ(console->lines.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(console->lines, file->lines);
    EXPECT_EQ(console->lines[7], "[64] 7");
    EXPECT_EQ(own->lines[7], "7!");
    // Without a formatter the line is the record's text.
    Logger plain;
    auto sink = std::make_shared<Recorder>();
    plain.addSink(sink);
    plain.log(makeRecord(8, 0, "f", "g", 1, "text only"), true);
    EXPECT_EQ(sink->lines, std::vector<std::string>{"text only"});
}

namespace {

// A sink whose first line waits until the test opens the gate.
class GatedSink : public Recorder {
public:
    // Every write passes the gate, but only the first can block, since open stays true once set;
    // entered tells the test the worker has reached a sink.
    void write(const Record &record, const std::string &line) override
    {
        {
            std::unique_lock lock(gateMutex);
            entered = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [this] { return open; });
        }
        Recorder::write(record, line);
    }
    void openGate()
    {
        std::lock_guard lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    }
    void waitUntilEntered()
    {
        std::unique_lock lock(gateMutex);
        gateChanged.wait(lock, [this] { return entered; });
    }
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool entered = false, open = false;
};

}  // namespace

// With capacity 4 the worker holds at most 4 records in its stuck batch and the queue takes 4
// more, so no more than 8 calls can have returned while the gate is shut.
TEST(AppLogLogger, AFullQueueMakesLoggingThreadsWaitAndDropsNoLine)
{
    // The writer holds one batch while it is stuck in a sink; the queue
    // behind it takes `capacity` more, and then the loggers wait.
    constexpr size_t kCapacity = 4;
    constexpr int kLines = 40;
    Logger logger(kCapacity);
    EXPECT_EQ(logger.capacity(), kCapacity);
    auto sink = std::make_shared<GatedSink>();
    logger.addSink(sink);
    std::atomic<int> logged{0};
    // Kernel thread ids of the two logging threads; 0 until each thread has started and stored its
    // own.
    std::atomic<pid_t> loggers[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            loggers[t] = halvane::test::currentThread();
            for (int i = 0; i < kLines / 2; ++i) {
                // From i = 10 each thread hands records 10 to 19 over in one call; waitForRoom
                // runs before each record, so that call can also wait part way through.
                if (i == kLines / 4) {
                    // Half of them as one hand-over of many records.
                    std::vector<Record> rest;
                    for (int j = i; j < kLines / 2; ++j)
                        rest.push_back(makeRecord(64, 0, "f", "g", 1, std::to_string(t) + ":" + std::to_string(j)));
                    logger.log(std::move(rest));
                    // logged grows only after the whole batch call returns, so a batch blocked
                    // midway adds nothing yet.
                    logged += kLines / 2 - i;
                    return;
                }
                logger.log(makeRecord(64, 0, "f", "g", 1, std::to_string(t) + ":" + std::to_string(i)), false);
                ++logged;
            }
        });
    }
    sink->waitUntilEntered();
    // Both loggers ran into the full queue: each sleeps on the logger (the
    // writer, stuck in the sink, holds none of its locks), and nothing moves
    // until the gate opens. Loggers that were never held off finish instead.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto bothWait = [&] {
        return loggers[0] != 0 && loggers[1] != 0 && halvane::test::blockedOn(loggers[0], logger) &&
            halvane::test::blockedOn(loggers[1], logger);
    };
    while (!bothWait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(bothWait()) << "the loggers were not held off; " << logged.load() << " lines logged";
    EXPECT_LE(logged.load(), static_cast<int>(2 * kCapacity));
    EXPECT_LT(logged.load(), kLines);
    sink->openGate();
    for (auto &thread : threads)
        thread.join();
    logger.flush();
    std::lock_guard lock(sink->mutex);
    // Opening the gate lets the worker drain and wake the waiting threads, and all 40 lines
    // arrive: waiting made room, nothing was dropped.
    ASSERT_EQ(sink->lines.size(), static_cast<size_t>(kLines));
    std::vector<int> next(2, 0);
    for (const auto &line : sink->lines) {
        const int t = std::stoi(line.substr(0, line.find(':')));
        EXPECT_EQ(std::stoi(line.substr(line.find(':') + 1)), next[t]++) << line;
    }
}

TEST(AppLogLogger, AfterFlushAndWriteThroughEveryLineIsWrittenBeforeItsCallReturns)
{
    Logger logger;
    auto sink = std::make_shared<Recorder>();
    // Five lines at 5 ms each are most likely still queued when flushAndWriteThrough is called, so
    // it must wait for them.
    sink->delay = 5ms;  // a slow writer would leave queued lines behind
    logger.addSink(sink);
    for (int i = 0; i < 5; ++i)
        logger.log(makeRecord(64, 0, "f", "g", 1, "queued " + std::to_string(i)), false);
    logger.flushAndWriteThrough();
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->lines.size(), 5u);
        EXPECT_EQ(sink->flushedLines, 5u);
    }
    // Logged as asynchronous, yet writeThrough makes the call wait, and because a caller is
    // waiting the worker flushes before it reports the line as written.
    logger.log(makeRecord(64, 0, "f", "g", 1, "late"), false);
    {
        std::lock_guard lock(sink->mutex);
        ASSERT_EQ(sink->lines.size(), 6u);
        EXPECT_EQ(sink->lines.back(), "late");
        EXPECT_EQ(sink->flushedLines, 6u);
    }
    std::vector<Record> batch;
    batch.push_back(makeRecord(64, 0, "f", "g", 1, "late batch"));
    // The vector form waits under writeThrough as well, until the last record of the vector is
    // written.
    logger.log(std::move(batch));
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->lines.size(), 7u);
    EXPECT_EQ(sink->lines.back(), "late batch");
}

TEST(AppLogLogger, RecordsCarryTheKernelThreadNumber)
{
    long inThread = 0;
    // Each thread caches its own id in a thread_local, so a new thread asks the kernel itself and
    // gets a different number.
    std::thread([&] { inThread = makeRecord(1, 0, "", "", 0, "").thread; }).join();
    EXPECT_NE(inThread, 0);
    EXPECT_NE(inThread, currentThreadNumber());
    // The test's own thread is the process's first thread, whose kernel thread id equals the
    // process id.
    EXPECT_EQ(makeRecord(1, 0, "", "", 0, "").thread, static_cast<long>(::getpid()));
}

TEST(AppLogTerminal, ColoursEachLineByLevelAndContext)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The sink never closes the descriptor it is given; the test closes both ends itself.
    TerminalSink sink(fds[1]);
    sink.setColor(8, 0, {192, 0, 0});
    sink.setColor(8, 1, {0, 0, 255});
    Record r;
    r.level = 8;
    sink.write(r, "plain");  // colours off
    sink.setColorsEnabled(true);
    sink.write(r, "red");
    r.context = 1;
    sink.write(r, "blue");
    r.level = 4096;  // no colour set: the terminal's own
    sink.write(r, "none");
    // Lines are held until the logger flushes the sink.
    EXPECT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    char probe;
    EXPECT_EQ(::read(fds[0], &probe, 1), -1);
    EXPECT_EQ(::fcntl(fds[0], F_SETFL, 0), 0);
    // flush wakes the writer and waits until the queue is empty and nothing is being written, so
    // the read loop below sees everything once the write end is closed.
    sink.flush();
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // "plain" came before colours were enabled and level 4096 has no colour entry, so only "red"
    // and "blue" carry the start sequence and the reset.
    EXPECT_EQ(out, "plain\n\x1b[38;2;192;0;0mred\x1b[0m\n\x1b[38;2;0;0;255mblue\x1b[0m\nnone\n");
}

namespace {

// Reads a descriptor to its end on a thread of its own.
class PipeReader {
public:
    explicit PipeReader(int fd)
        : thread_([this, fd] {
              char buf[65536];
              ssize_t n;
              // Reading continues through EINTR and stops at end of file, which comes once every
              // write end of the descriptor is closed.
              while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                  if (n > 0) {
                      std::lock_guard lock(mutex_);
                      text_.append(buf, static_cast<size_t>(n));
                  }
              }
          })
    {}
    ~PipeReader() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// Logs kLines synchronous lines ("line 00000 xxx...") into a terminal sink
// whose reader does not read; true when every call returned in time. When
// they did not, a rescue reader drains the terminal so the test can end.
constexpr int kLines = 5000;

// Each line is 11 characters of head plus 200 x, 212 bytes with its line end; 5000 of them come to
// about 1 MB, far beyond the 256 KiB the sink keeps, so lines must be dropped.
std::string numbered(int i)
{
    char head[16];
    std::snprintf(head, sizeof head, "line %05d ", i);
    return head + std::string(200, 'x');
}

bool logsReturn(Logger &logger, int unread)
{
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i)
            logger.log(makeRecord(8, 0, "f", "g", 1, numbered(i)), true);
    });
    // On a timeout the rescue thread reads the descriptor so the blocked calls can finish and the
    // future can be waited on; it is detached and ends when a read returns end of file or fails.
    if (logging.wait_for(60s) == std::future_status::ready)
        return true;
    std::thread rescue([unread] {
        char buf[65536];
        while (::read(unread, buf, sizeof buf) > 0) {}
    });
    rescue.detach();
    logging.wait();
    return false;
}

}  // namespace

TEST(AppLogTerminal, LoggingReturnsWhenNobodyReadsAndTheDroppedLinesAreNoted)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto sink = std::make_shared<TerminalSink>(fds[1]);
    std::unique_ptr<PipeReader> reader;
    uint64_t dropped = 0;
    {
        Logger logger;
        logger.addSink(sink);
        // Synchronous lines wait for every sink: a terminal that blocked
        // would hold the logging thread on the first full pipe.
        ASSERT_TRUE(logsReturn(logger, fds[0])) << "logging waited for a terminal nobody reads";
        dropped = sink->droppedLines();
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, static_cast<uint64_t>(kLines));
        // The reader comes back: what was kept arrives, then the note of
        // what was dropped before the next line.
        reader = std::make_unique<PipeReader>(fds[0]);
        // Every line not dropped was kept in the sink's buffer and must arrive once a reader
        // drains it, each ending in a line end.
        const auto kept = static_cast<size_t>(kLines) - dropped;
        EXPECT_TRUE(halvane::test::waitFor(
            [&] {
                const std::string text = reader->text();
                return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= kept;
            },
            60s));
        // droppedSinceNote is still above zero, so this line is preceded by the note counting the
        // drops since the last line that fit.
        logger.log(makeRecord(8, 0, "f", "g", 1, "after"), true);
        EXPECT_TRUE(halvane::test::waitFor([&] { return reader->text().find("after\n") != std::string::npos; }, 60s));
    }
    // The sink's destructor flushes and stops its writer; only after that does closing the write
    // end give the reader its end of file.
    sink.reset();
    ::close(fds[1]);
    reader->join();
    ::close(fds[0]);

    std::istringstream lines(reader->text());
    std::string line;
    int next = 0, kept = 0;
    uint64_t noted = 0;
    std::vector<std::string> tail;
    while (std::getline(lines, line)) {
        if (line.rfind("line ", 0) == 0) {
            // Whole lines in their order; a dropped line leaves no piece.
            ASSERT_EQ(line.size(), numbered(0).size()) << line;
            const int number = std::stoi(line.substr(5, 5));
            EXPECT_GE(number, next);
            EXPECT_EQ(line, numbered(number));
            next = number + 1;
            ++kept;
            continue;
        }
        unsigned long long count = 0;
        char rest[64] = "";
        // The scan set reads up to the closing bracket, and both fields must convert for the line
        // to count as a note.
        if (std::sscanf(line.c_str(), "[%llu log lines dropped: %63[^]]]", &count, rest) == 2) {
            EXPECT_STREQ(rest, "the terminal did not take them");
            noted += count;
            continue;
        }
        tail.push_back(line);
    }
    // All notes together must account for every dropped line, and kept plus dropped must give all
    // 5000.
    EXPECT_EQ(noted, dropped);
    EXPECT_EQ(kept + static_cast<int>(dropped), kLines);
    EXPECT_EQ(tail, std::vector<std::string>{"after"});
}

TEST(AppLogTerminal, LoggingReturnsWhenATerminalIsNotRead)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Nothing reads the master side, so writes to the slave side block once the terminal's buffer
    // is full, and the writer thread stalls in one.
    auto sink = std::make_shared<TerminalSink>(slave);
    {
        Logger logger;
        logger.addSink(sink);
        EXPECT_TRUE(logsReturn(logger, master)) << "logging waited for a terminal nobody reads";
        EXPECT_GT(sink->droppedLines(), 0u);
    }
    // The terminal goes away: the writer's blocked write ends with it.
    ::close(master);
    // If the writer has stalled, the destructor returns without waiting; the writer's state is
    // held by the writer thread too, so it outlives the sink until its write ends.
    sink.reset();
    ::close(slave);
}

TEST(AppLogRollingFile, RollsBySizeAndKeepsTheCount)
{
    halvane::test::TempDir dir;
    const std::string folder = dir.path() + "/Logs/App";
    // maxSize 100, no age limit, and three files in all: the current one plus two numbered
    // backups.
    RollingFileSink sink({folder, "app", 100, 0s, 3, nullptr});
    ASSERT_TRUE(sink.ok());
    EXPECT_EQ(modeOf(dir.path() + "/Logs/App"), 0700u);
    EXPECT_EQ(modeOf(sink.currentPath()), 0600u);
    Record r;
    const std::string line(39, 'x');  // 40 bytes with the line end
    for (int i = 0; i < 2; ++i)
        sink.write(r, line);
    sink.flush();
    EXPECT_EQ(readFile(sink.currentPath()).size(), 80u);
    EXPECT_FALSE(exists(folder + "/app.1.log"));
    sink.write(r, "short");                         // 80 + 6 bytes still fit
    sink.write(r, "third" + std::string(25, 'y'));  // 86 + 31 > 100: the file rolls first
    sink.flush();
    EXPECT_EQ(readFile(sink.currentPath()), "third" + std::string(25, 'y') + "\n");
    EXPECT_EQ(readFile(folder + "/app.1.log").size(), 86u);
    for (int i = 0; i < 20; ++i)
        sink.write(r, line + std::to_string(i % 10));
    sink.flush();
    EXPECT_TRUE(exists(folder + "/app.2.log"));
    EXPECT_FALSE(exists(folder + "/app.3.log"));  // three files in all
    EXPECT_EQ(modeOf(folder + "/app.2.log"), 0600u);
}

TEST(AppLogRollingFile, RollsByAgeDuringARunAndAtTheStartOfTheNext)
{
    halvane::test::TempDir dir;
    const std::string folder = dir.path() + "/logs";
    // The offset sits behind a shared pointer, so each copy of the clock sees it when the test
    // moves it.
    auto offset = std::make_shared<std::chrono::seconds>(0);
    auto clock = [offset] { return std::chrono::system_clock::now() + *offset; };
    {
        RollingFileSink sink({folder, "app", 0, 3600s, 7, clock});
        Record r;
        sink.write(r, "first");
        *offset = 3599s;
        sink.write(r, "still young");
        sink.flush();
        EXPECT_FALSE(exists(folder + "/app.1.log"));
        *offset = 3601s;
        // 3601 s is past the age, and the file's birth is no later than openedAt_, so the file
        // rolls and openedAt_ becomes the clock's now.
        sink.write(r, "next hour");
        sink.flush();
        EXPECT_EQ(readFile(folder + "/app.1.log"), "first\nstill young\n");
        EXPECT_EQ(readFile(sink.currentPath()), "next hour\n");
    }
    // A later run finds a file older than the age: it rolls before writing.
    *offset = 3601s + 3601s;
    // The file's birth comes from the file system's real time while the clock is 7202 s ahead, so
    // the new sink finds app.log too old and rolls it at once, moving app.1.log up to app.2.log.
    RollingFileSink again({folder, "app", 0, 3600s, 7, clock});
    Record r;
    again.write(r, "new run");
    again.flush();
    EXPECT_EQ(readFile(folder + "/app.1.log"), "next hour\n");
    EXPECT_EQ(readFile(folder + "/app.2.log"), "first\nstill young\n");
    EXPECT_EQ(readFile(again.currentPath()), "new run\n");
}

TEST(AppLogRollingFile, AFolderThatCannotBeMadeDropsLinesQuietly)
{
    halvane::test::TempDir dir;
    std::ofstream(dir.path() + "/file") << "x";
    // mkdir of the regular file fails with EEXIST and the loop goes on, but mkdir of the sub path
    // below it fails otherwise, so no sink is made.
    RollingFileSink sink({dir.path() + "/file/sub", "app", 0, 0s, 7, nullptr});
    EXPECT_FALSE(sink.ok());
    Record r;
    // With no sink both calls return at once.
    sink.write(r, "dropped");
    sink.flush();
}

TEST(AppLogSyslog, WritesOnlyWhileADaemonSocketStands)
{
    // A socket of our own stands in for the daemon's: the sink looks for it
    // on its first line and again once the recheck time has passed.
    halvane::test::TempDir dir;
    const std::string path = dir.path() + "/log";
    // A recheck of zero makes every call to listening() stat the path again.
    SyslogSink sink(
        "applog-test", [](int level) { return level <= 8 ? Severity::Error : Severity::Debug; }, path,
        std::chrono::milliseconds(0));
    Record r;
    // No socket exists yet, so the line written next is dropped without reaching the system log
    // library.
    EXPECT_FALSE(sink.listening());
    sink.write(r, "dropped without a daemon");

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding the datagram socket creates a socket file at the path, which is all the sink's stat
    // looks for.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_TRUE(sink.listening());
    ::close(fd);
    ::unlink(path.c_str());
    EXPECT_FALSE(sink.listening());

    // A plain file at the path is no daemon.
    std::ofstream(path) << "x";
    EXPECT_FALSE(sink.listening());
}

TEST(AppLogSyslog, KeepsTheLastAnswerUntilTheRecheckTime)
{
    halvane::test::TempDir dir;
    const std::string path = dir.path() + "/log";
    // The first call always looks, since nextLook_ starts at the clock's epoch; the answer is then
    // kept for an hour.
    SyslogSink sink("applog-test", nullptr, path, std::chrono::hours(1));
    EXPECT_FALSE(sink.listening());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // No second look within the hour: lines are not worth a stat each.
    EXPECT_FALSE(sink.listening());
    ::close(fd);
}
