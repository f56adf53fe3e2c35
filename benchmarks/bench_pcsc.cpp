// APDU round trips through a reader key (PCSCToken) beside a raw
// SCardTransmit loop on the same virtual reader, with the same APDU, in the
// same run. The transport (client library -> pcscd -> vpcd -> the simulated
// key) is the physical limit; the key object should add next to nothing.
// Each key-object row reports `ratio`: its rate as a share of the raw loop's
// (target 0.8).
//
// Two cards, each benchmark runs on both (argument 0 and 1):
//  0: the simulated key (keysim) in vpcd's "Virtual PCD 00 00". vpcd writes
//     each frame's length and body separately, and the key's delayed ACK of
//     the first part holds the second back (Nagle): about 40 ms per APDU, so
//     this line shows the simulated key, not the transport.
//  1: a minimal card of this program in "Virtual PCD 00 01" that ACKs at
//     once (TCP_QUICKACK) and answers from a table: the transport's own limit,
//     against which the key object's overhead shows.
//
// The benchmark runs its own pcscd (vpcd as its only reader driver), in
// network and mount namespaces of its own so that no pcscd of the machine is
// touched; that needs root. Without it, it uses a pcscd that already shows
// "Virtual PCD 00 00" with a card in it (argument 0 only), and otherwise says
// what it needs and skips.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>

#include "PCSCToken.h"
#include "bench_support.h"
#include "bench_ratio.h"

namespace {

const char *const kReaders[] = {"Virtual PCD 00 00", "Virtual PCD 00 01"};
const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00,
                                 0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};
// GET INFO: a short command with a reply of a few dozen bytes.
const unsigned char kGetInfo[] = {0x00, 0xEA, 0x00, 0x00};

std::string skipReason;
bool ownRig = false;

// The card of reader 1: speaks vpcd's framing (2-byte big-endian length,
// then the body; a 1-byte body is a control) on its own thread.
class QuickCard {
public:
    ~QuickCard()
    {
        stop_ = true;
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    void start(uint16_t port)
    {
        thread_ = std::thread([this, port] { run(port); });
    }

private:
    bool readAll(unsigned char *data, size_t length)
    {
        size_t done = 0;
        while (done < length) {
            int on = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            ssize_t n = recv(fd_, data + done, length - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void reply(const std::vector<unsigned char> &body)
    {
        std::vector<unsigned char> frame{static_cast<unsigned char>(body.size() >> 8),
                                         static_cast<unsigned char>(body.size() & 0xFF)};
        frame.insert(frame.end(), body.begin(), body.end());
        (void)!send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void run(uint16_t port)
    {
        // vpcd listens once pcscd loaded the driver: keep trying.
        while (!stop_) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                break;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::vector<unsigned char> atr{0x3B, 0x88, 0x80, 0x01, 0x00, 0x10, 'Q', 'u', 'i', 'c', 'k', 'C', 0x23};
        const std::vector<unsigned char> info{0x10, 0x02, 0x01, 0x02, 0x11, 0x02, 0x01, 0x00, 0x12,
                                              0x01, 0x0E, 0x18, 0x03, '1',  '.',  '0',  0x90, 0x00};
        while (!stop_) {
            unsigned char head[2];
            if (!readAll(head, 2))
                return;
            std::vector<unsigned char> body(static_cast<size_t>(head[0] << 8 | head[1]));
            if (!readAll(body.data(), body.size()))
                return;
            if (body.size() == 1) {
                if (body[0] == 4)
                    reply(atr);
                continue;
            }
            if (body.size() >= 2 && body[1] == 0xA4)
                reply({0x1A, 0x01, 0x00, 0x90, 0x00});
            else if (body.size() >= 2 && body[1] == 0xEA)
                reply(info);
            else
                reply({0x6D, 0x00});
        }
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    int fd_ = -1;
};

// pcscd, the simulated key and the quick card of this run, stopped at its end.
class Rig {
public:
    // Own pcscd and key in private namespaces; false with skipReason set
    // when that cannot be done.
    bool start()
    {
        skipReason = key_.start("bench-pcsc");
        if (!skipReason.empty())
            return false;
        quick_.start(35964);
        if (!benchsupport::cardInReader(kReaders[0], std::chrono::seconds(20)) ||
            !benchsupport::cardInReader(kReaders[1], std::chrono::seconds(20))) {
            skipReason = "the cards did not show in the private pcscd's readers";
            return false;
        }
        return true;
    }

private:
    // Declared first, so it is stopped last: the quick card goes before pcscd.
    benchsupport::PcscKeyRig key_;
    QuickCard quick_;
};

// The baseline: one PC/SC handle, the same APDU, nothing around it.
void BM_RawSCardTransmit(benchmark::State &state)
{
    if (!skipReason.empty() || (state.range(0) == 1 && !ownRig)) {
        state.SkipWithError(skipReason.empty() ? "the quick card needs the private pcscd" : skipReason.c_str());
        return;
    }
    const char *reader = kReaders[state.range(0)];
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
        SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
        state.SkipWithError("cannot connect to the reader");
        return;
    }
    SCARD_IO_REQUEST request{protocol, sizeof(SCARD_IO_REQUEST)};
    unsigned char reply[300];
    DWORD length = sizeof reply;
    SCardTransmit(card, &request, kSelect, sizeof kSelect, nullptr, reply, &length);
    for (auto _ : state) {
        length = sizeof reply;
        if (SCardTransmit(card, &request, kGetInfo, sizeof kGetInfo, nullptr, reply, &length) != SCARD_S_SUCCESS ||
            length < 2 || reply[length - 2] != 0x90) {
            state.SkipWithError("GET INFO failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
}

// The same APDU through the key object's exchange (status-word handling,
// reset recovery).
void BM_PCSCTokenSend(benchmark::State &state)
{
    if (!skipReason.empty() || (state.range(0) == 1 && !ownRig)) {
        state.SkipWithError(skipReason.empty() ? "the quick card needs the private pcscd" : skipReason.c_str());
        return;
    }
    const char *reader = kReaders[state.range(0)];
    vxtoken::PCSCToken key;
    TokenInfo info{const_cast<char *>(reader), VXTOKEN_KIND_PCSC, nullptr};
    if (key.connect(&info) != 0 || key.selectAID() != 0) {
        state.SkipWithError(key.getError());
        return;
    }
    unsigned char reply[300];
    for (auto _ : state) {
        size_t length = sizeof reply;
        if (key.send(kGetInfo, sizeof kGetInfo, reply, &length) != 0 || length < 2 || reply[length - 2] != 0x90) {
            state.SkipWithError("GET INFO failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

// sendAPDU as the key commands use it: the exchange plus its debug log line
// (the log facility writes each line to the log file).
void BM_PCSCTokenSendAPDU(benchmark::State &state)
{
    if (!skipReason.empty() || (state.range(0) == 1 && !ownRig)) {
        state.SkipWithError(skipReason.empty() ? "the quick card needs the private pcscd" : skipReason.c_str());
        return;
    }
    const char *reader = kReaders[state.range(0)];
    vxtoken::PCSCToken key;
    TokenInfo info{const_cast<char *>(reader), VXTOKEN_KIND_PCSC, nullptr};
    if (key.connect(&info) != 0 || key.selectAID() != 0) {
        state.SkipWithError(key.getError());
        return;
    }
    unsigned char reply[300];
    for (auto _ : state) {
        size_t length = sizeof reply;
        if (key.sendAPDU(kGetInfo, sizeof kGetInfo, reply, &length) != 0) {
            state.SkipWithError("GET INFO failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

// A key command as the library runs one: transaction, exchange, end; beside
// the raw calls a careful PC/SC program makes for the same
// (SCardBeginTransaction, SCardStatus, SCardTransmit, SCardEndTransaction).
void BM_RawTransactionExchange(benchmark::State &state)
{
    if (!skipReason.empty() || (state.range(0) == 1 && !ownRig)) {
        state.SkipWithError(skipReason.empty() ? "the quick card needs the private pcscd" : skipReason.c_str());
        return;
    }
    const char *reader = kReaders[state.range(0)];
    SCARDCONTEXT ctx = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS ||
        SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) !=
            SCARD_S_SUCCESS) {
        state.SkipWithError("cannot connect to the reader");
        return;
    }
    SCARD_IO_REQUEST request{protocol, sizeof(SCARD_IO_REQUEST)};
    unsigned char reply[300];
    DWORD length = sizeof reply;
    SCardTransmit(card, &request, kSelect, sizeof kSelect, nullptr, reply, &length);
    for (auto _ : state) {
        char name[256];
        DWORD nameLength = sizeof name, st = 0, proto = 0, atrLength = MAX_ATR_SIZE;
        BYTE atr[MAX_ATR_SIZE];
        length = sizeof reply;
        if (SCardBeginTransaction(card) != SCARD_S_SUCCESS ||
            SCardStatus(card, name, &nameLength, &st, &proto, atr, &atrLength) != SCARD_S_SUCCESS ||
            SCardTransmit(card, &request, kGetInfo, sizeof kGetInfo, nullptr, reply, &length) != SCARD_S_SUCCESS ||
            SCardEndTransaction(card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) {
            state.SkipWithError("transaction failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
}

void BM_PCSCTokenTransactionExchange(benchmark::State &state)
{
    if (!skipReason.empty() || (state.range(0) == 1 && !ownRig)) {
        state.SkipWithError(skipReason.empty() ? "the quick card needs the private pcscd" : skipReason.c_str());
        return;
    }
    const char *reader = kReaders[state.range(0)];
    vxtoken::PCSCToken key;
    TokenInfo info{const_cast<char *>(reader), VXTOKEN_KIND_PCSC, nullptr};
    if (key.connect(&info) != 0 || key.selectAID() != 0) {
        state.SkipWithError(key.getError());
        return;
    }
    unsigned char reply[300];
    for (auto _ : state) {
        size_t length = sizeof reply;
        if (key.startTransaction() != 0 || key.send(kGetInfo, sizeof kGetInfo, reply, &length) != 0 ||
            key.endTransaction(false) != 0) {
            state.SkipWithError("transaction failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawSCardTransmit)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PCSCTokenSend)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PCSCTokenSendAPDU)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawTransactionExchange)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PCSCTokenTransactionExchange)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    // The namespaces are made before anything starts a thread.
    Rig rig;
    bool own = rig.start();
    ownRig = own;
    if (!own) {
        std::string why = skipReason;
        skipReason.clear();
        if (!benchsupport::cardInReader(kReaders[0], std::chrono::seconds(1))) {
            skipReason = why + "; and no pcscd here shows \"" + std::string(kReaders[0]) +
                "\" with a card. Run as root (private pcscd and key), or start pcscd with the vpcd "
                "reader and `keysim --state DIR --vpcd 35963` yourself.";
            std::fprintf(stderr, "bench_pcsc: skipped: %s\n", skipReason.c_str());
        } else {
            std::fprintf(stderr, "bench_pcsc: %s; using the running pcscd's \"%s\"\n", why.c_str(), kReaders[0]);
        }
    }
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(
        argc, argv,
        {{"BM_PCSCTokenSend", "BM_RawSCardTransmit", RatioPair::Rate},
         {"BM_PCSCTokenSendAPDU", "BM_RawSCardTransmit", RatioPair::Rate},
         {"BM_PCSCTokenTransactionExchange", "BM_RawTransactionExchange", RatioPair::Rate}});
}
