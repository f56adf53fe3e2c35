// Test helper: an X display server of the test's own (Xvfb on a display
// number it picks itself, reachable through its local socket only), ended
// with the test, and pictures of its screen.
//
//   halvane::test::DisplayServer display;          // waits until it answers
//   ASSERT_TRUE(display.ready()) << display.errors();
//   ::setenv("DISPLAY", display.name().c_str(), 1);
//   display.screenshot(folder + "/window.png");    // the whole screen, as PNG
#ifndef HALVANE_TEST_DISPLAY_SERVER_H
#define HALVANE_TEST_DISPLAY_SERVER_H

#include <halvane/program.h>
#include <halvane/temp_dir.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halvane::test {

class DisplayServer {
public:
    struct Options {
        // The server program: a path, or a name looked up in PATH.
        std::string program = "Xvfb";
        std::string screen = "1280x800x24";
        // Only bounds a server that never comes: a loaded machine starts it slowly.
        std::chrono::milliseconds startLimit = std::chrono::seconds(90);
    };

    DisplayServer() : DisplayServer(Options{}) {}
    explicit DisplayServer(const Options &options)
    {
        Program::Options spawn;
        spawn.pipeStdout = true;
        spawn.searchPath = options.program.find('/') == std::string::npos;
        spawn.stderrFile = dir_.path() + "/server.err";
        // It writes the display number it took to standard output once it
        // accepts clients; no TCP port is opened.
        program_ = std::make_unique<Program>(std::vector<std::string>{options.program, "-displayfd", "1", "-screen",
                                                                      "0", options.screen, "-nolisten", "tcp"},
                                             spawn);
        if (!program_->started())
            return;
        std::string number = program_->readStdoutUntil("\n", options.startLimit);
        program_->closeStdout();
        if (number.empty() || number.back() != '\n')
            return;
        number.pop_back();
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            return;
        number_ = number;
        const auto end = std::chrono::steady_clock::now() + options.startLimit;
        while (!answers()) {
            if (std::chrono::steady_clock::now() > end || !program_->running())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        name_ = ":" + number_;
    }
    ~DisplayServer()
    {
        if (program_)
            program_->terminate(std::chrono::seconds(10));
    }
    DisplayServer(const DisplayServer &) = delete;
    DisplayServer &operator=(const DisplayServer &) = delete;

    bool ready() const { return !name_.empty(); }
    // ":N" once it answers, else empty.
    const std::string &name() const { return name_; }
    // What the server wrote to its standard error.
    std::string errors() const
    {
        std::ifstream in(dir_.path() + "/server.err");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Takes a connection on the display's local socket.
    bool answers() const { return !number_.empty() && answers(":" + number_); }
    // A display (":N") takes a connection on its local socket (the file
    // under /tmp/.X11-unix, else its abstract twin).
    static bool answers(const std::string &display)
    {
        if (display.size() < 2 || display[0] != ':')
            return false;
        const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
        for (const bool abstract : {false, true}) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const size_t offset = abstract ? 1 : 0;
            std::memcpy(address.sun_path + offset, path.data(), path.size());
            const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
            const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
            ::close(fd);
            if (ok)
                return true;
        }
        return false;
    }

    // The whole screen as a picture at path (its type from the name).
    bool screenshot(const std::string &path) const
    {
        if (!ready())
            return false;
        RunOptions run;
        run.searchPath = true;
        std::string output;
        return runProgram({"import", "-display", name_, "-window", "root", path}, run, &output) == 0;
    }

private:
    TempDir dir_;
    std::unique_ptr<Program> program_;
    std::string number_;
    std::string name_;
};

}  // namespace halvane::test

#endif
