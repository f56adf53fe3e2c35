// Test helper: an X display server of the test's own (Xvfb on a display
// number of its own, reachable through its local socket only), ended with
// the test, and pictures of its screen.
//
//   halvane::test::DisplayServer display;          // waits until it answers
//   ASSERT_TRUE(display.ready()) << display.errors();
//   ::setenv("DISPLAY", display.name().c_str(), 1);
//   display.screenshot(folder + "/window.png");    // the whole screen, as PNG
//   halvane::test::WindowManager manager(display, "openbox");
//   ASSERT_TRUE(manager.ready());                  // it manages the screen
#ifndef HALVANE_TEST_DISPLAY_SERVER_H
#define HALVANE_TEST_DISPLAY_SERVER_H

#include <halvane/program.h>
#include <halvane/temp_dir.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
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
        // A display number of its own, at random from a wide range, and
        // another when that one is taken. The lowest free number (what the
        // server picks by itself) is the one a server that has just ended
        // leaves: until that server is gone, a client of the next one can
        // reach the old one on the number's abstract socket and wait on it.
        std::random_device random;
        std::uniform_int_distribution<int> numbers(1000, 32000);
        const auto end = std::chrono::steady_clock::now() + options.startLimit;
        for (int attempt = 0; attempt < 20 && number_.empty(); ++attempt) {
            if (attempt > 0 && std::chrono::steady_clock::now() > end)
                return;
            start(options, ":" + std::to_string(numbers(random)), end);
        }
        if (number_.empty())
            return;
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

    // Runs a client of this display to its end, for at most half a minute:
    // argv[0] is a path, or a name looked up in PATH. Its exit code and
    // output as runProgram gives them; -1 as well when the display is not up.
    int run(const std::vector<std::string> &argv, std::string *output = nullptr) const
    {
        if (!ready() || argv.empty())
            return -1;
        RunOptions run;
        run.searchPath = argv.front().find('/') == std::string::npos;
        run.limit = std::chrono::seconds(30);
        run.environment = environmentWith({"DISPLAY=" + name_});
        return runProgram(argv, run, output);
    }

    // The whole screen as a picture at path (its type from the name).
    bool screenshot(const std::string &path) const { return run({"import", "-window", "root", path}) == 0; }

private:
    // Starts the server on a display; number_ is set once it accepts
    // clients there (it writes the number to its standard output then; it
    // ends at once when the display is taken). No TCP port is opened.
    // It never resets: by default the server starts over whenever its last
    // client leaves, dropping what the screen held, and a client that
    // connects meanwhile is turned away. A probe of the screen (xprop, a
    // screenshot) that ends before the next client has connected would
    // otherwise turn that client away: a window manager still starting on a
    // loaded machine, say.
    void start(const Options &options, const std::string &display, std::chrono::steady_clock::time_point end)
    {
        Program::Options spawn;
        spawn.pipeStdout = true;
        spawn.searchPath = options.program.find('/') == std::string::npos;
        spawn.stderrFile = dir_.path() + "/server.err";
        program_ =
            std::make_unique<Program>(std::vector<std::string>{options.program, display, "-displayfd", "1", "-screen",
                                                               "0", options.screen, "-nolisten", "tcp", "-noreset"},
                                      spawn);
        if (!program_->started())
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        std::string number = program_->readStdoutUntil("\n", std::max(left, std::chrono::milliseconds(0)));
        program_->closeStdout();
        if (number.empty() || number.back() != '\n')
            return;
        number.pop_back();
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || ":" + number != display)
            return;
        number_ = number;
    }

    TempDir dir_;
    std::unique_ptr<Program> program_;
    std::string number_;
    std::string name_;
};

// A window manager on a display server of the test's, ended with the test.
// It is ready once it manages the screen: only then does it name its check
// window in the root window's _NET_SUPPORTING_WM_CHECK property. A client
// that connects while the manager is still taking the screen can wait on
// the server the manager holds; on a loaded machine that start takes
// seconds, so clients start after ready(), never after a fixed pause.
class WindowManager {
public:
    // Only bounds a manager that never comes: a loaded machine starts it slowly.
    static constexpr std::chrono::milliseconds startLimit = std::chrono::seconds(90);

    // program: a path, or a name looked up in PATH.
    WindowManager(const DisplayServer &display, const std::string &program)
    {
        if (!display.ready())
            return;
        Program::Options spawn;
        spawn.searchPath = program.find('/') == std::string::npos;
        spawn.stderrFile = "/dev/null";
        spawn.environment = environmentWith({"DISPLAY=" + display.name()});
        program_ = std::make_unique<Program>(std::vector<std::string>{program}, spawn);
        if (!program_->started())
            return;
        const auto end = std::chrono::steady_clock::now() + startLimit;
        while (!(ready_ = manages(display))) {
            if (std::chrono::steady_clock::now() > end || !program_->running())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~WindowManager()
    {
        if (program_)
            program_->terminate(std::chrono::seconds(5));
    }
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

    bool ready() const { return ready_; }

    // A window manager has taken the display's screen.
    static bool manages(const DisplayServer &display)
    {
        std::string output;
        return display.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &output) == 0 &&
            output.find("window id #") != std::string::npos;
    }

private:
    std::unique_ptr<Program> program_;
    bool ready_ = false;
};

// A desktop of the test's own: a display server with a window manager that
// manages its screen, and this process's X clients (the toolkit's among
// them) pointed at it, so that the windows a test shows get their frames
// and stand where a desktop puts them.
class Desktop {
public:
    // The programs: paths, or names looked up in PATH.
    Desktop(const std::string &serverProgram, const std::string &managerProgram,
            const std::string &screen = "1440x900x24")
    {
        DisplayServer::Options options;
        options.program = serverProgram;
        options.screen = screen;
        display = std::make_unique<DisplayServer>(options);
        if (!display->ready())
            return;
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        windowManager = std::make_unique<WindowManager>(*display, managerProgram);
    }
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    // The display answers and its window manager manages the screen.
    bool ready() const { return display->ready() && windowManager && windowManager->ready(); }

    std::unique_ptr<DisplayServer> display;
    std::unique_ptr<WindowManager> windowManager;
};

}  // namespace halvane::test

#endif
