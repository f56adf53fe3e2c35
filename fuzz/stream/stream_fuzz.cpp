// Bytes from a peer through a socket into the message stream's receive,
// bare or in HTTP mode, arriving in pieces of a chosen size. The first input
// byte picks the mode (bit 0: HTTP) and the piece size (bits 1-6, 0: all at
// once). Bare streams are also replayed whole: splitting the same bytes
// differently must not change what is delivered before the first failure,
// nor (but for one case, below) how the stream fails.
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexlorns.h"
#include "vexlorns_stream.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

struct Delivered {
    long sid;
    long tid;
    std::string data;

    bool operator==(const Delivered &o) const { return sid == o.sid && tid == o.tid && data == o.data; }
};

struct Outcome {
    std::vector<Delivered> delivered;  // up to the first failure
    int firstFailure = 0;
};

// The peer's side: sends the pieces (one packet each) then ends its side,
// and all the while drains what the session sends back (ping answers),
// until the eventfd stop is signalled.
void peerSide(int fd, const uint8_t *data, size_t size, size_t piece, int stop)
{
    char sink[4096];
    auto drain = [&] {
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    };
    // Waits for the socket (events) or the stop; false on stop.
    auto wait = [&](short events) {
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        poll(p, 2, 1000);
        return (p[1].revents & POLLIN) == 0;
    };
    size_t at = 0;
    bool going = true;
    while (at < size && going) {
        const size_t take = piece ? std::min(piece, size - at) : size - at;
        const ssize_t n = send(fd, data + at, take, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(take)) {
            at += take;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;  // the session closed its end
        drain();
        going = wait(POLLOUT | POLLIN);
    }
    shutdown(fd, SHUT_WR);
    do {
        drain();
    } while (going && (going = wait(POLLIN)));
}

// One thread plays the peer for every input (a thread per input would cost
// more than the input itself). It lives as long as the process.
class PeerWorker {
public:
    static PeerWorker &instance()
    {
        static PeerWorker *worker = new PeerWorker;  // never destroyed: its thread never ends
        return *worker;
    }

    void start(int fd, const uint8_t *data, size_t size, size_t piece, int stop)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = Job{fd, data, size, piece, stop};
        pending_ = true;
        done_ = false;
        wake_.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return done_; });
    }

private:
    struct Job {
        int fd;
        const uint8_t *data;
        size_t size;
        size_t piece;
        int stop;
    };

    PeerWorker()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return pending_; });
                job = job_;
                pending_ = false;
            }
            peerSide(job.fd, job.data, job.size, job.piece, job.stop);
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Job job_{};
    bool pending_ = false;
    bool done_ = true;
};

Outcome run(vexlorns_session *session, const uint8_t *data, size_t size, bool http, size_t piece)
{
    Outcome out;
    int sv[2];
    check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0);
    session->socket = sv[0];
    session->httpMode = http ? 1 : 0;
    vexlorns_set_timeout(session, 5000);
    vexlorns_cleanupRcv(session);

    const int stop = eventfd(0, EFD_CLOEXEC);
    check(stop >= 0);
    PeerWorker &peer = PeerWorker::instance();
    peer.start(sv[1], data, size, piece, stop);
    for (int calls = 0; calls < 4096; ++calls) {
        long sid = 0, tid = 0;
        void *payload = nullptr;
        size_t length = 0;
        const int rc = vexlorns_receiveMessage(session, &sid, &tid, &payload, &length);
        // The buffer stays zero-terminated and within its bounds.
        check(session->fill >= session->buffer && session->fill <= session->bufferEnd);
        check(*session->fill == 0);
        if (rc == 0) {
            check(payload != nullptr);
            check(sid != 0);
            check(length <= VEXLORNS_BUFFER_SIZE);
            if (out.firstFailure == 0)
                out.delivered.push_back({sid, tid, std::string(static_cast<char *>(payload), length)});
            free(payload);
            continue;
        }
        check(payload == nullptr);
        check(vexlorns_get_last_error(session) != nullptr);
        if (out.firstFailure == 0)
            out.firstFailure = rc;
        if (rc != VEXLORNS_EPROTOCOL)
            break;
        // After a decoding failure the stream starts clean on what follows.
        check(session->pending == nullptr && session->fill == session->buffer);
    }
    const uint64_t one = 1;
    check(write(stop, &one, sizeof one) == sizeof one);
    peer.wait();
    close(stop);
    if (session->socket >= 0)
        close(session->socket);
    session->socket = -1;
    close(sv[1]);
    vexlorns_cleanupRcv(session);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vexlorns_session *session = vexlorns_init(0);
    check(session != nullptr);
    if (size == 0)
        return 0;
    const bool http = data[0] & 1;
    size_t piece = (data[0] >> 1) & 0x3f;
    ++data;
    --size;
    // At most a few hundred pieces per input.
    if (piece && size / piece > 256)
        piece = size / 256 + 1;
    const Outcome split = run(session, data, size, http, piece);
    if (!http && piece) {
        const Outcome whole = run(session, data, size, false, 0);
        // The one allowed difference: an envelope that is both malformed and
        // cut short. Whole, its form is checked at once; in pieces, the
        // decoder continuing it waits for the rest, which never comes.
        const bool sameEnd = split.firstFailure == whole.firstFailure ||
            (split.firstFailure == VEXLORNS_ETIMEOUT && whole.firstFailure == VEXLORNS_EPROTOCOL);
        if (!(split.delivered == whole.delivered) || !sameEnd) {
            fprintf(stderr, "pieces of %zu: %zu delivered, then %d; whole: %zu delivered, then %d\n", piece,
                    split.delivered.size(), split.firstFailure, whole.delivered.size(), whole.firstFailure);
            abort();
        }
    }
    return 0;
}
