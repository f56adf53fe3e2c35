// Helpers for the reader-key tests: a private pcscd whose only reader is
// vpcd's "Virtual PCD 00 00", the keysim program as its card, and a forked
// child in network and mount namespaces of its own (private loopback for
// vpcd's port, private /run for pcscd's socket), so tests run side by side.
#ifndef HALVANE_TEST_READER_RIG_H
#define HALVANE_TEST_READER_RIG_H

#include <halvane/isolated.h>
#include <halvane/control_socket.h>
#include <halvane/loopback.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>
#include <halvane/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

namespace pcsctest {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

inline const char kReader[] = "Virtual PCD 00 00";
inline const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
inline const Bytes kSelectCurrent{0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00,
                                  0x04, 0x91, 0x00, 0x00, 0x00, 0x01, 0x01};
inline const Bytes kGetInfo{0x00, 0xEA, 0x00, 0x00};

using halvane::test::waitFor;

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t countOf(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

inline std::string pcscdProgram()
{
    struct stat st {};
    if (::stat("/usr/sbin/pcscd", &st) == 0)
        return "/usr/sbin/pcscd";
    if (::stat("/sbin/pcscd", &st) == 0)
        return "/sbin/pcscd";
    return "";
}

struct TempDir : halvane::test::TempDir {
    TempDir() : halvane::test::TempDir("vxtoken-pcsc", std::nothrow) {}
};

// A program started with an argument vector, killed with the test process
// and by the destructor.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
        : program_(argv, options(out, err))
    {}
    void signal(int sig) { program_.signal(sig); }

private:
    static halvane::test::Program::Options options(const std::string &out, const std::string &err)
    {
        halvane::test::Program::Options o;
        o.stdoutFile = out;
        o.stderrFile = err;
        o.leakCheck = false;
        return o;
    }
    halvane::test::Program program_;
};

using halvane::test::bringLoopbackUp;

// Runs body in a forked child with its own network namespace (loopback up)
// and mount namespace (a private /run). Skips only where the reader service
// cannot run at all: without root, or without pcscd; namespaces that cannot
// be made fail the test.
inline void runIsolated(const std::function<void()> &body)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the reader tests run their own pcscd in namespaces, which needs root";
    if (pcscdProgram().empty())
        GTEST_SKIP() << "pcscd is not installed";
    halvane::test::IsolationOptions options;
    options.privateRun = true;
    options.whenUnavailable = halvane::test::IsolationOptions::Unavailable::Fail;
    halvane::test::runIsolated(options, body);
}

// A PC/SC client of its own, as another program on the same machine would be.
class OtherClient {
public:
    OtherClient() = default;
    ~OtherClient()
    {
        disconnect();
        if (context_)
            SCardReleaseContext(context_);
    }
    OtherClient(const OtherClient &) = delete;
    OtherClient &operator=(const OtherClient &) = delete;

    bool establish(std::chrono::milliseconds limit = 60s)
    {
        return waitFor(
            [&] { return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) == SCARD_S_SUCCESS; },
            limit);
    }
    bool waitCard(bool present, std::chrono::milliseconds limit = 60s)
    {
        return waitFor(
            [&] {
                SCARD_READERSTATE rs{};
                rs.szReader = kReader;
                rs.dwCurrentState = SCARD_STATE_UNAWARE;
                if (SCardGetStatusChange(context_, 0, &rs, 1) != SCARD_S_SUCCESS)
                    return !present;
                return ((rs.dwEventState & SCARD_STATE_PRESENT) != 0) == present;
            },
            limit);
    }
    LONG connect()
    {
        DWORD active = 0;
        LONG rv =
            SCardConnect(context_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &active);
        protocol_ = active;
        return rv;
    }
    void disconnect()
    {
        if (card_)
            SCardDisconnect(card_, SCARD_LEAVE_CARD);
        card_ = 0;
    }
    LONG reset()
    {
        DWORD active = 0;
        return SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                              &active);
    }
    LONG transmit(const Bytes &apdu, Bytes *reply = nullptr)
    {
        BYTE buffer[300];
        DWORD length = sizeof buffer;
        SCARD_IO_REQUEST request{protocol_, sizeof(SCARD_IO_REQUEST)};
        LONG rv =
            SCardTransmit(card_, &request, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buffer, &length);
        if (reply)
            reply->assign(buffer, buffer + (rv == SCARD_S_SUCCESS ? length : 0));
        return rv;
    }
    SCARDHANDLE card() const { return card_; }
    DWORD protocol() const { return protocol_; }
    Bytes atr()
    {
        char name[256];
        DWORD nameLength = sizeof name, state = 0, proto = 0, atrLength = MAX_ATR_SIZE;
        BYTE bytes[MAX_ATR_SIZE];
        if (SCardStatus(card_, name, &nameLength, &state, &proto, bytes, &atrLength) != SCARD_S_SUCCESS)
            return {};
        return Bytes(bytes, bytes + atrLength);
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = SCARD_PROTOCOL_T1;
};

// pcscd with vpcd as its only reader, and keysim as the card. Call inside
// runIsolated.
class ReaderRig {
public:
    // keysim starts with the card in the reader unless the arguments say
    // otherwise (--ejected).
    explicit ReaderRig(const std::vector<std::string> &keysimArgs = {})
    {
        ::mkdir((dir_ / "conf").c_str(), 0700);
        std::ofstream(dir_ / "conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                          << "DEVICENAME   /dev/null:35963\n"
                                          << "LIBPATH      " << kVpcdDriver << "\n"
                                          << "CHANNELID    35963\n";
        startService();
        std::vector<std::string> args{KEYSIM_PROGRAM, "--state",   dir_ / "card", "--vpcd",
                                      "35963",        "--control", dir_ / "ctl"};
        args.insert(args.end(), keysimArgs.begin(), keysimArgs.end());
        keysim_ = std::make_unique<Process>(args, dir_ / "keysim.out", dir_ / "keysim.err");
    }

    // Waits for keysim and pcscd; with cardInReader, also for the card to
    // show in the reader. The limits only bound a peer that never comes: a
    // loaded machine starts them slowly.
    ::testing::AssertionResult ready(bool cardInReader = true)
    {
        if (!waitFor([&] { return readFile(dir_ / "keysim.out").find("ready") != std::string::npos; }, 60s))
            return ::testing::AssertionFailure() << "keysim did not start\n" << logs();
        if (!watcher_.establish())
            return ::testing::AssertionFailure() << "pcscd did not start\n" << logs();
        if (!waitFor(
                [&] {
                    char *list = nullptr;
                    DWORD length = SCARD_AUTOALLOCATE;
                    SCARDCONTEXT c = 0;
                    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS)
                        return false;
                    bool seen =
                        SCardListReaders(c, nullptr, reinterpret_cast<LPSTR>(&list), &length) == SCARD_S_SUCCESS;
                    if (list)
                        SCardFreeMemory(c, list);
                    SCardReleaseContext(c);
                    return seen;
                },
                60s))
            return ::testing::AssertionFailure() << "the reader did not show\n" << logs();
        if (cardInReader && !watcher_.waitCard(true))
            return ::testing::AssertionFailure() << "the card did not show in the reader\n" << logs();
        return ::testing::AssertionSuccess();
    }

    // One line on keysim's control socket; its answer.
    std::string control(const std::string &line) { return halvane::test::controlLine(dir_ / "ctl", line); }
    // A second simulated key in vpcd's second reader ("Virtual PCD 00 01").
    void startSecondKey()
    {
        second_ = std::make_unique<Process>(
            std::vector<std::string>{KEYSIM_PROGRAM, "--state", dir_ / "card2", "--vpcd", "35964", "--quiet"},
            dir_ / "keysim2.out", dir_ / "keysim2.err");
    }
    bool eject() { return control("eject").rfind("ok", 0) == 0 && watcher_.waitCard(false); }
    bool insert() { return control("insert").rfind("ok", 0) == 0 && watcher_.waitCard(true); }

    // The reader service killed (its socket file stays behind, as after a
    // crash) and started again; keysim finds the new one by itself.
    void stopService() { pcscd_.reset(); }
    void startService()
    {
        pcscd_ = std::make_unique<Process>(std::vector<std::string>{pcscdProgram(), "-f", "-c", dir_ / "conf"},
                                           dir_ / "pcscd.out", dir_ / "pcscd.err");
    }

    // What keysim logged (APDU headers and status words).
    std::string keyLog() const { return readFile(dir_ / "keysim.err"); }
    std::string logs() const
    {
        return "--- keysim\n" + keyLog() + "--- pcscd\n" + readFile(dir_ / "pcscd.out") + readFile(dir_ / "pcscd.err");
    }
    OtherClient &watcher() { return watcher_; }

private:
    TempDir dir_;
    std::unique_ptr<Process> pcscd_, keysim_, second_;
    OtherClient watcher_;
};

// Whether a transmit of the other program waits for the card (another
// client holds its transaction) until release() has run; the service lets it
// wait rather than fail.
// *outcome receives the transmit's result (a reset done by release() shows
// as SCARD_W_RESET_CARD).
inline ::testing::AssertionResult waitsUntil(OtherClient &other, const Bytes &apdu,
                                             const std::function<void()> &release, LONG *outcome = nullptr)
{
    std::atomic<bool> done{false};
    std::atomic<LONG> result{0};
    std::thread caller([&] {
        result = other.transmit(apdu);
        done = true;
    });
    bool waited = !waitFor([&] { return done.load(); }, 400ms);
    release();
    bool finished = waitFor([&] { return done.load(); }, 60s);
    if (!finished) {
        // Leave the blocked call behind; the isolated child ends soon.
        caller.detach();
        return ::testing::AssertionFailure() << "the other program's transmit never ended";
    }
    caller.join();
    if (!waited)
        return ::testing::AssertionFailure()
            << "the other program's transmit did not wait (result " << std::hex << result.load() << ")";
    if (outcome)
        *outcome = result.load();
    else if (result.load() != SCARD_S_SUCCESS)
        return ::testing::AssertionFailure() << "the other program's transmit failed: " << std::hex << result.load();
    return ::testing::AssertionSuccess();
}

inline uint16_t statusWord(const Bytes &reply)
{
    return reply.size() < 2 ? 0 : static_cast<uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
}

}  // namespace pcsctest

#endif
