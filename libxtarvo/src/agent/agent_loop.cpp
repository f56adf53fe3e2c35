// The agent thread: its start and stop, the wake-up, the clock, and the
// pass that waits on every channel's socket and serves what is ready.
#include "agent/agent_internal.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace agent_internal {

std::recursive_mutex globalLock;
std::mutex channelsLock;
std::vector<vexlor_channel_async *> channels;

}  // namespace agent_internal

using namespace agent_internal;

namespace {

// Null means nowMs reads CLOCK_MONOTONIC; tests store their own function through
// vexlora_set_timing.
std::atomic<int64_t (*)()> clockOverride{nullptr};
std::atomic<int> rotationMs{kVexloraRotationMs};
std::thread agentThread;
std::atomic<bool> started{false};
std::atomic<bool> threadRunning{false};
// A default id means no agent thread, so vexlora_in_agent_thread is false on every thread until
// threadMain stores its id.
std::atomic<std::thread::id> agentId{};
// Stays -1 until vexlora_init and again after vexlora_deinit; wake does nothing while it is
// negative.
int wakeFd = -1;
bool tlsInitialised = false;
// Set by the first wake after the agent began a pass; later wakes of the
// same pass need no system call.
std::atomic<bool> wakePending{false};

}  // namespace

int64_t agent_internal::nowMs()
{
    if (int64_t(*now)() = clockOverride.load())
        return now();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds: tv_sec 12 with tv_nsec 345678901 gives 12000 + 345 = 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void agent_internal::wake()
{
    // Only the first wake after onePass clears the flag writes to the eventfd; later ones find it
    // already true and return without a system call.
    if (wakeFd >= 0 && !wakePending.exchange(true)) {
        uint64_t one = 1;
        ssize_t rc = ::write(wakeFd, &one, sizeof one);
        (void)rc;
    }
}

namespace {

void onePass()
{
    // Cleared before the channels are looked at: whatever is queued from
    // here on either is seen below or wakes the wait.
    wakePending = false;
    // The list is copied so channelsLock is not held across the wait and the callbacks; a channel
    // added meanwhile is served from the next pass.
    std::vector<vexlor_channel_async *> list;
    {
        std::lock_guard<std::mutex> lock(channelsLock);
        list = channels;
    }
    std::vector<pollfd> fds;
    std::vector<vexlor_channel_async *> owners;
    // Slot 0 is always the wake-up eventfd, with a null owner, which is why both loops over the
    // results start at 1.
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    owners.push_back(nullptr);
    int64_t now = nowMs();
    bool more = false;
    for (vexlor_channel_async *c : list) {
        int state = c->state;
        if (state == VEXLORA_STATE_NEW)
            continue;
        // A closing or reconnecting channel is finished only once its queued output has gone out,
        // or at once when it has no socket.
        if ((state == VEXLORA_STATE_CLOSING || state == VEXLORA_STATE_RECONNECTING) &&
            (c->fd < 0 || !outputWaiting(c))) {
            VXTLOG(XLOG_WARNING, "%s: Disconnected", c->name.c_str());
            // CLOSING takes the channel out of the shared list and frees it; it gets no pollfd, so
            // the rest of this pass never reaches it.
            if (state == VEXLORA_STATE_CLOSING) {
                {
                    std::lock_guard<std::mutex> lock(channelsLock);
                    for (auto it = channels.begin(); it != channels.end(); ++it) {
                        if (*it == c) {
                            channels.erase(it);
                            break;
                        }
                    }
                }
                channelDeinit(c);
                continue;
            }
            // RECONNECTING closes gracefully and becomes IDLE, so tryNextAddress below starts a
            // new connection in this same pass.
            if (c->fd >= 0)
                channelClose(c, true);
            c->state = VEXLORA_STATE_IDLE;
            state = VEXLORA_STATE_IDLE;
        }
        // Runs for channels without a socket too, so sessions waiting on a down channel still time
        // out.
        checkTimeouts(c, now);
        if (c->state == VEXLORA_STATE_IDLE && c->fd < 0)
            tryNextAddress(c);
        state = c->state;
        if (c->fd < 0)
            continue;
        // CONNECTING waits for writability, the sign a non-blocking connect finished; HANDSHAKE
        // follows the direction GnuTLS last blocked on; CONNECTED reads; states from 3 up,
        // including CLOSING and RECONNECTING, also wait to write queued output.
        short events = 0;
        if (state == VEXLORA_STATE_CONNECTING)
            events |= POLLOUT;
        else if (state == VEXLORA_STATE_HANDSHAKE)
            events |= gnutls_record_get_direction(c->tlsSession) ? POLLOUT : POLLIN;
        else if (state == VEXLORA_STATE_CONNECTED)
            events |= POLLIN;
        if (state >= VEXLORA_STATE_CONNECTED && outputWaiting(c))
            events |= POLLOUT;
        // Records GnuTLS already decrypted are invisible to ppoll, so any such channel makes the
        // wait zero instead of leaving the data until the next socket event.
        if (c->tls && c->tlsSession && state == VEXLORA_STATE_CONNECTED &&
            gnutls_record_check_pending(c->tlsSession) > 0)
            more = true;
        fds.push_back(pollfd{c->fd, events, 0});
        owners.push_back(c);
    }

    // At most 10 ms (10 × 1000000 ns), so time-outs and idle handlers run even when no socket is
    // ready; zero when TLS data is pending.
    timespec timeout{0, more ? 0L : kVexloraPollMs * 1000000L};
    int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready > 0) {
        // Reading the eventfd resets its counter, so the next wait blocks again.
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t rc = ::read(wakeFd, &value, sizeof value);
            (void)rc;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            vexlor_channel_async *c = owners[i];
            short re = fds[i].revents;
            // Checked again here because an earlier channel's callbacks in this pass may have
            // changed this channel's state.
            bool pendingTls = c->tls && c->tlsSession && c->state == VEXLORA_STATE_CONNECTED &&
                gnutls_record_check_pending(c->tlsSession) > 0;
            if (re == 0 && !pendingTls)
                continue;
            // Skips results that belong to a socket closed or replaced earlier in this pass.
            if (c->fd != fds[i].fd)
                continue;
            int state = c->state;
            // An error flag without input is checked with a zero-length recv: 0 or EAGAIN means
            // the socket still works; anything else closes the channel at once.
            if ((re & (POLLERR | POLLNVAL)) && !(re & POLLIN)) {
                char probe;
                ssize_t r = ::recv(c->fd, &probe, 0, MSG_DONTWAIT);
                if (!(r == 0 || (r < 0 && errno == EAGAIN))) {
                    channelClose(c, false);
                    VXTLOG(XLOG_WARNING, "%s: Channel exception", c->name.c_str());
                    continue;
                }
            }
            if (state == VEXLORA_STATE_CONNECTING) {
                if (re & (POLLOUT | POLLERR | POLLHUP))
                    finishConnect(c);
                continue;
            }
            if (state == VEXLORA_STATE_HANDSHAKE) {
                driveHandshake(c);
                continue;
            }
            if ((re & POLLOUT) && state >= VEXLORA_STATE_CONNECTED)
                channelWrite(c);
            // channelWrite may have closed the channel.
            if (c->fd < 0)
                continue;
            if (((re & (POLLIN | POLLHUP)) || pendingTls) && c->state == VEXLORA_STATE_CONNECTED) {
                bool again = false;
                // Frames are decoded only when channelRead reports the channel still open; `again`
                // is not used here.
                if (channelRead(c, again))
                    decodeFrames(c);
            }
        }
    }
    // Output queued by other threads while this pass waited goes out now
    // rather than one more wait later.
    for (size_t i = 1; i < owners.size(); ++i) {
        vexlor_channel_async *c = owners[i];
        if (c->fd >= 0 && c->state == VEXLORA_STATE_CONNECTED && !(fds[i].revents & POLLOUT) && outputWaiting(c))
            channelWrite(c);
    }
    // Idle handlers run once per pass, after all input and output; this is where work queued by
    // xtarvo_run_on_agent runs.
    runIdleHandlers();
}

void threadMain()
{
    VXTLOG(XLOG_DEBUG, "starting libvxtransport thread");
    // Stored before the first pass, so callbacks run by the loop see vexlora_in_agent_thread as
    // true.
    agentId = std::this_thread::get_id();
    VXTLOG(XLOG_DEBUG, "libvxtransport thread started");
    while (started)
        onePass();
    VXTLOG(XLOG_DEBUG, "libvexlor thread exited.");
    agentId = std::thread::id();
    threadRunning = false;
}

}  // namespace

// ------------------------------------------------------------------ public

int vexlora_init()
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    // Repeated calls keep the existing eventfd and GnuTLS state; only random is seeded again.
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0) {
            VXTLOG(XLOG_ERROR, "Error initializing mutex");
            return VEXLORA_ENOMEM;
        }
    }
    if (!tlsInitialised) {
        gnutls_global_init();
        tlsInitialised = true;
    }
    srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    return VEXLORA_OK;
}

int vexlora_start()
{
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    // threadRunning stays true until threadMain ends, not merely until stop clears started.
    if (threadRunning)
        return VEXLORA_ERUNNING;
    started = true;
    threadRunning = true;
    try {
        agentThread = std::thread(threadMain);
    } catch (...) {
        started = false;
        threadRunning = false;
        return VEXLORA_ETHREAD;
    }
    return VEXLORA_OK;
}

int vexlora_stop()
{
    std::thread t;
    {
        std::lock_guard<std::recursive_mutex> lock(globalLock);
        if (!agentThread.joinable())
            return VEXLORA_OK;
        // Joining from the agent thread would wait on itself forever.
        if (std::this_thread::get_id() == agentThread.get_id()) {
            // Asked from a callback: the loop ends after this pass.
            started = false;
            return VEXLORA_OK;
        }
        started = false;
        wake();
        // The thread is moved out and joined after the lock is released, because the agent
        // thread's idle handlers take globalLock and would otherwise block the join.
        t = std::move(agentThread);
    }
    t.join();
    return VEXLORA_OK;
}

bool vexlora_running() { return threadRunning; }

int vexlora_deinit()
{
    // The thread is stopped first so no pass still uses the channels freed below; swapping empties
    // the shared list under its lock, and the records are freed outside it.
    vexlora_stop();
    std::vector<vexlor_channel_async *> list;
    {
        std::lock_guard<std::mutex> lock(channelsLock);
        list.swap(channels);
    }
    for (vexlor_channel_async *c : list)
        channelDeinit(c);
    dropSharedTrust();
    std::lock_guard<std::recursive_mutex> lock(globalLock);
    clearIdleHandlers();
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
    if (tlsInitialised) {
        gnutls_global_deinit();
        tlsInitialised = false;
    }
    return VEXLORA_OK;
}

void vexlor_continue() { wake(); }

void vexlora_set_timing(const VexloraTiming &timing)
{
    clockOverride = timing.now;
    rotationMs.store(timing.rotationMs, std::memory_order_relaxed);
    // Wakes the loop so a new clock or rotation time takes effect on the next pass rather than
    // after the current wait.
    wake();
}

int vexlora_rotation_ms() { return rotationMs.load(std::memory_order_relaxed); }

bool vexlora_in_agent_thread() { return agentId.load() == std::this_thread::get_id(); }

int vexlor_lock_global()
{
    globalLock.lock();
    return 0;
}

// 0 when the lock was taken, -1 when another thread holds it; being recursive, the holding thread
// may take it again.
int vexlor_trylock_global() { return globalLock.try_lock() ? 0 : -1; }

int vexlor_unlock_global()
{
    globalLock.unlock();
    return 0;
}
