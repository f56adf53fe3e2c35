/*
 * Holds the test helpers: hex and status-word readers for replies, key import through KeyTest's
 * engine, child processes that are reaped at most once, a poll for a program's ready line, and
 * thin wrappers over the shared test library's isolation and control-socket calls. Process owns
 * one child's pid from spawn until it is reaped by running(), wait() or the destructor's SIGKILL.
 */
#include "support.h"

#include <halvane/control_socket.h>
#include <halvane/isolated.h>
#include <halvane/program.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace keysim::test {

Bytes hx(const std::string &hex)
{
    auto b = fromHex(hex);
    if (!b)
        throw std::invalid_argument("bad hex in test: " + hex);
    return *b;
}

std::uint16_t swOf(const Bytes &reply)
{
    if (reply.size() < 2)
        return 0;
    // The last two bytes, high byte first: a reply ending 90 00 gives 0x9000; fewer than two bytes
    // give 0.
    return static_cast<std::uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
}

Bytes dataOf(const Bytes &reply)
{
    if (reply.size() < 2)
        return {};
    // Everything before the status word; a reply shorter than two bytes has no data.
    return Bytes(reply.begin(), reply.end() - 2);
}

int KeyTest::importKey(std::uint8_t type, std::uint16_t bits, const Bytes &value)
{
    // Lc counts the type byte, the two bytes of bits and the value, so a 16-byte value gives Lc
    // 0x13.
    Bytes apdu{0x00, 0xF0, 0x36, 0xFF, static_cast<std::uint8_t>(value.size() + 3), type};
    putBe16(apdu, bits);
    append(apdu, value);
    Response r = send(apdu);
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data.size(), 1u);
    // The first reply byte is the slot; an empty reply gives -1, after the expectations above have
    // already failed.
    return r.data.empty() ? -1 : r.data[0];
}

Process::Process(const std::vector<std::string> &argv, const std::string &stdoutFile, const std::string &stderrFile)
{
    halvane::test::SpawnOptions options;
    options.stdoutFile = stdoutFile;
    options.stderrFile = stderrFile;
    options.searchPath = true;
    pid_ = halvane::test::spawnProgram(argv, options);
    // spawnProgram reports failure as a negative pid.
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

Process::~Process()
{
    // Only a child nobody reaped is killed and waited for, so the pid is never signalled after it
    // may have been reused.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Process::signal(int sig)
{
    if (!reaped_ && pid_ > 0)
        ::kill(pid_, sig);
}

bool Process::running()
{
    if (reaped_)
        return false;
    // A zero wait only checks; a status means the child ended and has now been reaped.
    if (halvane::test::waitProgram(pid_, std::chrono::milliseconds(0))) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit)
{
    // The status can be taken only once; after a reap, including one by running(), this gives
    // nothing.
    if (reaped_)
        return std::nullopt;
    std::optional<int> status = halvane::test::waitProgram(pid_, limit);
    if (status)
        reaped_ = true;
    return status;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing file leaves in without content, so nothing is inserted and the result is "".
    s << in.rdbuf();
    return s.str();
}

std::optional<std::map<std::string, std::string>> waitReady(const std::string &stdoutFile,
                                                            std::chrono::milliseconds limit)
{
    std::optional<std::map<std::string, std::string>> result;
    waitFor(
        [&] {
            // The whole file is read again on each poll, so lines written between polls are picked
            // up.
            std::istringstream in(readFile(stdoutFile));
            std::map<std::string, std::string> m;
            for (std::string line; std::getline(in, line);) {
                if (line == "ready") {
                    // Only name value lines before the first ready line are kept; lines without a
                    // space are skipped.
                    result = m;
                    return true;
                }
                auto sp = line.find(' ');
                if (sp != std::string::npos)
                    m[line.substr(0, sp)] = line.substr(sp + 1);
            }
            return false;
        },
        limit);
    // Stays empty when ready never appeared within the limit.
    return result;
}

void runIsolated(const std::function<void()> &body)
{
    halvane::test::IsolationOptions options;
    // Asks for the private /run the header describes.
    options.privateRun = true;
    halvane::test::runIsolated(options, body);
}

std::string controlCommand(const std::string &socketPath, const std::string &line)
{
    return halvane::test::controlLine(socketPath, line);
}

}  // namespace keysim::test
