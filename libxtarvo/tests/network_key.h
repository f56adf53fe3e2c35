// The key simulator (the keysim program) as a network key on loopback,
// opened through the token library and lent to a fresh token context; its
// log (one line per command) and its control socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "halvane/control_socket.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"
#include "vxtoken.h"

// Owns one keysim process, its scratch folder, the token handle opened on the address it reports,
// and a context that borrows that handle; start() builds them in that order and the destructor
// undoes them in reverse.
class SimulatedNetworkKey {
public:
    // Empty when everything is up, else what went wrong.
    std::string start()
    {
        using namespace std::chrono_literals;
        if (!dir_.ok())
            return "no scratch folder";
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        // stdout is piped so start() can read the ready banner, while stderr goes to keysim.log,
        // the file that log() and count() read back.
        options.stderrFile = dir_ / "keysim.log";
        options.leakCheck = false;
        // The loopback address asks for port 0, so the address really used is read back from the
        // program's output rather than assumed.
        program_ = std::make_unique<halvane::test::Program>(
            std::vector<std::string>{KEYSIM_PROGRAM, "--state", dir_ / "state", "--net", "127.0.0.1:0", "--control",
                                     dir_ / "ctl"},
            options);
        std::string seen = program_->readStdoutUntil("ready\n", 90000ms);
        size_t at = seen.find("net ");
        if (seen.find("ready\n") == std::string::npos || at == std::string::npos)
            return "keysim did not start: " + seen;
        std::string address = seen.substr(at + 4, seen.find('\n', at) - at - 4);
        // The token info is only needed to open the token, so it is freed right after the open,
        // whether the open succeeded or not.
        TokenInfo *info = vxtoken_tokenInfoFromString(("IP:" + address).c_str());
        if (info == nullptr)
            return "bad address " + address;
        handle_ = vxtoken_openToken(info);
        vxtoken_freeTokenInfo(info);
        if (handle_ == nullptr)
            return "cannot open the network key";
        ctx_ = vxtoken_getContext();
        // A null context and a refused handle parameter give the same error; the handle stays open
        // and the destructor closes it.
        if (ctx_.data == nullptr || vxtoken_setParam(ctx_, VXTOKEN_PARAM_TOKEN_HANDLE, handle_) != 0)
            return "cannot lend the key to a context";
        return "";
    }
    // Each member is checked before release, so a start() that stopped partway leaves nothing to
    // double-free; the context goes before the handle it borrows.
    ~SimulatedNetworkKey()
    {
        using namespace std::chrono_literals;
        if (ctx_.data)
            vxtoken_releaseContext(ctx_);
        if (handle_)
            vxtoken_closeToken(handle_);
        if (program_)
            program_->terminate(10000ms);
    }

    VXTokenContext context() const { return ctx_; }
    _TokenHandle *handle() const { return handle_; }

    // The whole file is re-read on every call, so a size taken now can serve as a later `mark`; a
    // missing file gives an empty vector.
    std::vector<std::string> log() const
    {
        std::ifstream in(dir_ / "keysim.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Lines since `mark` (a size of log()) holding `text`.
    size_t count(size_t mark, const std::string &text) const
    {
        auto lines = log();
        size_t n = 0;
        for (size_t i = mark; i < lines.size(); ++i)
            n += lines[i].find(text) != std::string::npos;
        return n;
    }
    // Sends one line over the control socket in the scratch folder and returns the program's
    // reply.
    std::string control(const std::string &line) const { return halvane::test::controlLine(dir_ / "ctl", line); }

private:
    halvane::test::TempDir dir_{"xtarvo-key"};
    std::unique_ptr<halvane::test::Program> program_;
    _TokenHandle *handle_ = nullptr;
    VXTokenContext ctx_{};
};
