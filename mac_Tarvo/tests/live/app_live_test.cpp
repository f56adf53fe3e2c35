// The program itself on a virtual display, against the simulated storage
// server, the simulated key in the reader of a private pcscd and the
// simulated front end: no key, the key-wait view; the key put in, the
// access-code sheet; the code typed, the storage root. Files dragged both
// ways with the mouse: from another window onto a vault (an upload), and
// from the storage pane onto the local pane (a download). Screenshots of
// each state go to $HALVANE_SCREENSHOT_DIR when it is set.
#include "TarvoConfig.h"

#include "halvane/display_server.h"
#include "halvane/key_rig.h"
#include "halvane/program.h"
#include "halvane/temp_dir.h"

#include "platform/prefs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QtTest/QTest>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using halvane::test::Program;

namespace {

class StorageServer {
public:
    StorageServer(const std::string &registry, const std::vector<std::string> &more)
    {
        Program::Options options;
        options.pipeStdout = true;
        options.stderrFile = dir_.path() + "/stderr";
        std::vector<std::string> argv{TARVOD_PROGRAM, "--state", dir_.path() + "/state", "--registry", registry};
        argv.insert(argv.end(), more.begin(), more.end());
        program_ = std::make_unique<Program>(argv, options);
        const std::string text = program_->readStdoutUntil("ready\n", 20s);
        program_->closeStdout();
        const size_t colon = text.find(':');
        if (colon == std::string::npos || text.find("ready\n") == std::string::npos)
            throw std::runtime_error("the storage server did not start: " + text);
        port_ = std::to_string(std::stoi(text.substr(colon + 1)));
    }
    ~StorageServer() { program_->terminate(30s); }
    const std::string &port() const { return port_; }
    // Where it keeps its users' files.
    std::string stateDir() const { return dir_.path() + "/state"; }

private:
    halvane::test::TempDir dir_;
    std::unique_ptr<Program> program_;
    std::string port_;
};

// Runs xdotool on the display; its exit code, its output in *output.
int xdotoolOn(const halvane::test::DisplayServer &display, std::vector<std::string> args, std::string *output = nullptr)
{
    args.insert(args.begin(), XDOTOOL_PROGRAM);
    return display.run(args, output);
}

// A virtual display of the test's own, large enough for the main window.
halvane::test::DisplayServer::Options displayOptions()
{
    halvane::test::DisplayServer::Options options;
    options.program = XVFB_PROGRAM;
    options.screen = "1440x900x24";
    return options;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Time for the windows to draw themselves, only when their picture is taken:
// nothing the test checks waits for it.
void settleForScreenshot(std::chrono::milliseconds time)
{
    if (::getenv("HALVANE_SCREENSHOT_DIR"))
        std::this_thread::sleep_for(time);
}

bool waitForText(const std::string &path, const std::string &text, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (readAll(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The storage pane (not the local pane) reports a click on the row in log
// text: one of its lines names the pane and the row.
bool storagePaneClickedRow(const std::string &text, int row)
{
    const std::string click = "# doSingleClick: row=" + std::to_string(row) + " ";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("RightOutlineViewController:") != std::string::npos && line.find(click) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(TarvoAppLive, KeyWaitThenTheSheetThenTheStorageRoot)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        halvane::test::KeyRig::Options rigOptions;
        rigOptions.accessCode = "2468";
        rigOptions.keysimArgs = {"--ejected"};
        halvane::test::KeyRig rig(rigOptions);
        ASSERT_TRUE(rig.ready(false));
        // The key's user has two vaults.
        StorageServer server(rig.frontEnd().stateDir(),
                             {"--vault", rig.serial() + "/Documents", "--vault", rig.serial() + "/Photos"});
        halvane::test::DisplayServer display(displayOptions());
        ASSERT_TRUE(display.ready()) << display.errors();

        const std::string config = home + "/.config";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        halvane::prefs::Domain settings(TarvoConfig::kDomain);
        settings.setString("serviceProviderHost", "localhost");
        settings.setString("serviceProviderPort", server.port());
        settings.setString("serviceProviderIP", "127.0.0.1");
        // The folder-tree drawer opens beside the storage.
        settings.setInt("drawerFolderTreeViewState", 1);
        ASSERT_TRUE(settings.synchronize());
        const std::string runtime = home + "/run";
        ::mkdir(runtime.c_str(), 0700);

        const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR");
        auto screenshot = [&](const std::string &name) {
            if (!shots)
                return;
            display.screenshot(std::string(shots) + "/" + name);
        };
        auto xdotool = [&](std::vector<std::string> args, std::string *output = nullptr) {
            return xdotoolOn(display, std::move(args), output);
        };

        Program::Options appOptions;
        // The application's terminal log goes to its standard error.
        const std::string log = home + "/app.err";
        appOptions.stdoutFile = home + "/app.out";
        appOptions.stderrFile = log;
        std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + config,
                                     "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + runtime,
                                     "DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "VEXLOR_VADIDI=localhost",
                                     // no desktop keyring here: no kept code
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                     "ASAN_OPTIONS=detect_leaks=0", "PATH=/usr/bin:/bin"};
        appOptions.environment = env;
        Program app({VEXLOR_TARVO_PROGRAM}, appOptions);

        // No key: the key-wait view.
        ASSERT_TRUE(waitForText(log, "waitTessivo", 60s)) << readAll(log);
        std::string windows;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vexlor Tarvo Storage$"}, &windows), 0);
        // Connected to the server, the wait goes on for the key alone.
        ASSERT_TRUE(waitForText(log, "# Connected", 60s)) << readAll(log);
        settleForScreenshot(1500ms);
        screenshot("1-key-wait.png");
        const size_t beforeInsert = readAll(log).size();

        // The key in the reader: the sheet, and only after the wait saw the
        // key (the wait logs what it found before anything of the sign-in
        // starts, so a sheet without the key shows as a line before it).
        ASSERT_TRUE(rig.reader().insert());
        ASSERT_TRUE(waitForText(log, "start Authorization dialog", 60s)) << readAll(log);
        {
            const std::string text = readAll(log);
            const size_t found = text.find("# Token inserted");
            ASSERT_NE(found, std::string::npos) << "the sheet came before the wait saw the key\n" << text;
            EXPECT_GE(found, beforeInsert) << "the key was seen before it was in the reader\n" << text;
            EXPECT_GT(text.find("startAuthorization ===>"), found) << "the sign-in began without the key\n" << text;
            EXPECT_GT(text.find("start Authorization dialog"), found) << "the sheet came without the key\n" << text;
        }
        std::string sheet;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Authentication$"}, &sheet), 0);
        sheet = sheet.substr(0, sheet.find('\n'));
        settleForScreenshot(1000ms);
        screenshot("2-access-code-sheet.png");

        // A wrong code first: the sheet stays.
        ASSERT_EQ(xdotool({"windowfocus", "--sync", sheet}), 0);
        ASSERT_EQ(xdotool({"type", "--delay", "50", "1357"}), 0);
        ASSERT_EQ(xdotool({"key", "Return"}), 0);
        ASSERT_TRUE(waitForText(log, "modalTick:Authorization finished", 60s)) << readAll(log);
        settleForScreenshot(800ms);
        screenshot("3-wrong-code.png");

        ASSERT_EQ(xdotool({"windowfocus", "--sync", sheet}), 0);
        ASSERT_EQ(xdotool({"type", "--delay", "50", "2468"}), 0);
        ASSERT_EQ(xdotool({"key", "Return"}), 0);
        ASSERT_TRUE(waitForText(log, "startFileView ===>", 60s)) << readAll(log);
        {
            // The wrong code kept the sheet: it ended, and the storage came,
            // only after the sheet took the second code. All three lines
            // come from the main thread, in the order things happened there.
            const std::string text = readAll(log);
            const size_t firstCode = text.find("user entered password");
            const size_t secondCode =
                firstCode == std::string::npos ? firstCode : text.find("user entered password", firstCode + 1);
            ASSERT_NE(secondCode, std::string::npos) << "the sheet did not take a second code\n" << text;
            EXPECT_GT(text.find("authorization modal dialog finished"), secondCode)
                << "the sheet ended after the wrong code\n"
                << text;
            EXPECT_GT(text.find("startFileView"), secondCode) << "the storage opened after the wrong code\n" << text;
        }
        ASSERT_TRUE(waitForText(log, "reloadFileView", 20s)) << readAll(log);
        settleForScreenshot(1500ms);
        screenshot("4-storage-root.png");
        const std::string text = readAll(log);
        EXPECT_EQ(text.find("no vaults information"), std::string::npos);
        EXPECT_EQ(text.find("2468"), std::string::npos) << "the access code never reaches the log";

        // The history window from the keyboard: the history of the first
        // vault read, with both drawers.
        std::string main0;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vexlor Tarvo Storage$"}, &main0), 0);
        main0 = main0.substr(0, main0.find('\n'));
        xdotool({"windowfocus", "--sync", main0});
        xdotool({"key", "ctrl+h"});
        ASSERT_TRUE(waitForText(log, "records from history of Vault: /", 60s)) << readAll(log);
        std::string history;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vault History$"}, &history), 0);
        settleForScreenshot(1500ms);
        screenshot("6-history.png");
        // The same keys close it again.
        const size_t before = readAll(log).size();
        xdotool({"windowfocus", "--sync", main0});
        xdotool({"key", "ctrl+h"});
        bool closed = false;
        for (int i = 0; i < 300 && !closed; ++i) {
            closed = readAll(log).find("# Closed", before) != std::string::npos;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(closed) << readAll(log).substr(before);

        // A second copy: it asks the first to come to the front, says why
        // it ends, and ends with code 1.
        Program::Options secondOptions = appOptions;
        secondOptions.stdoutFile = home + "/second.out";
        secondOptions.stderrFile = home + "/second.err";
        Program second({VEXLOR_TARVO_PROGRAM}, secondOptions);
        ASSERT_TRUE(waitForText(log, "Another copy started: this one comes to the front", 60s)) << readAll(log);
        std::string alert;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vexlor Tarvo$"}, &alert), 0)
            << readAll(home + "/second.err");
        alert = alert.substr(0, alert.find('\n'));
        settleForScreenshot(800ms);
        screenshot("5-second-copy.png");
        EXPECT_NE(readAll(home + "/second.err").find("Another instance of Vexlor Tarvo is already running."),
                  std::string::npos);
        ASSERT_EQ(xdotool({"windowfocus", "--sync", alert}), 0);
        ASSERT_EQ(xdotool({"key", "Return"}), 0);
        const std::optional<int> secondStatus = second.wait(30s);
        ASSERT_TRUE(secondStatus) << "the second copy did not end";
        EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 1) << *secondStatus;
        EXPECT_TRUE(app.running()) << "the first copy goes on";

        // Quit from the keyboard: the normal end.
        std::string main;
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Vexlor Tarvo Storage$"}, &main), 0);
        main = main.substr(0, main.find('\n'));
        xdotool({"windowfocus", "--sync", main});
        xdotool({"key", "ctrl+q"});
        const std::optional<int> status = app.wait(30s);
        ASSERT_TRUE(status) << "the application did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    });
}

namespace {

// "KEY=value" lines of xdotool's --shell output.
std::map<std::string, int> shellValues(const std::string &text)
{
    std::map<std::string, int> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return values;
}

// A window of the test's own that starts a drag of one local file, as the
// file manager would, when it is pressed.
class DragSource : public QWidget {
public:
    explicit DragSource(const QString &file) : file_(file)
    {
        setWindowTitle(QStringLiteral("drag source"));
        setGeometry(1100, 700, 200, 120);
    }
    Qt::DropAction result = Qt::IgnoreAction;
    bool started = false;
    bool finished = false;  // the drag has ended, dropped or not
    // What the window under the pointer last answered it would do with the
    // drop (IgnoreAction: nothing yet, or it refuses it); onAnswer is called
    // at each change, from inside the drag.
    Qt::DropAction answer = Qt::IgnoreAction;
    bool taken = false;  // some answer during the drag took the drop
    std::function<void()> onAnswer;

protected:
    void mousePressEvent(QMouseEvent *) override
    {
        started = true;
        auto *drag = new QDrag(this);
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(file_)});
        drag->setMimeData(data);
        QObject::connect(drag, &QDrag::actionChanged, this, [this](Qt::DropAction action) {
            answer = action;
            taken = taken || action != Qt::IgnoreAction;
            if (onAnswer)
                onAnswer();
        });
        result = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        finished = true;
    }

private:
    QString file_;
};

}  // namespace

TEST(TarvoAppLive, AFileDraggedOntoAVaultIsUploadedAndDraggedToTheLocalPaneIsDownloaded)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        halvane::test::KeyRig::Options rigOptions;
        rigOptions.accessCode = "2468";
        halvane::test::KeyRig rig(rigOptions);
        ASSERT_TRUE(rig.ready(true));
        StorageServer server(rig.frontEnd().stateDir(), {"--vault", rig.serial() + "/Documents"});
        halvane::test::DisplayServer display(displayOptions());
        ASSERT_TRUE(display.ready()) << display.errors();

        const std::string config = home + "/.config";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        halvane::prefs::Domain settings(TarvoConfig::kDomain);
        settings.setString("serviceProviderHost", "localhost");
        settings.setString("serviceProviderPort", server.port());
        settings.setString("serviceProviderIP", "127.0.0.1");
        ASSERT_TRUE(settings.synchronize());
        const std::string runtime = home + "/run";
        ::mkdir(runtime.c_str(), 0700);
        const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR");
        auto screenshot = [&](const std::string &name) {
            if (!shots)
                return;
            display.screenshot(std::string(shots) + "/" + name);
        };

        // The file to upload: bytes of every value, not a multiple of a block.
        const std::string local = home + "/notes from home.bin";
        std::string content;
        for (int i = 0; i < 5003; ++i)
            content.push_back(char(i * 7 % 256));
        std::ofstream(local, std::ios::binary) << content;

        Program::Options appOptions;
        const std::string log = home + "/app.err";
        appOptions.stdoutFile = home + "/app.out";
        appOptions.stderrFile = log;
        // The local pane shows the home folder: an empty one of its own, where
        // the download lands.
        const std::string desk = home + "/desk";
        ::mkdir(desk.c_str(), 0700);
        appOptions.environment = std::vector<std::string>{"HOME=" + desk,
                                                          "XDG_CONFIG_HOME=" + config,
                                                          "XDG_STATE_HOME=" + home + "/.local/state",
                                                          "XDG_RUNTIME_DIR=" + runtime,
                                                          "DISPLAY=" + display.name(),
                                                          "QT_QPA_PLATFORM=xcb",
                                                          "VEXLOR_VADIDI=localhost",
                                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                                          "ASAN_OPTIONS=detect_leaks=0",
                                                          "PATH=/usr/bin:/bin"};
        Program app({VEXLOR_TARVO_PROGRAM}, appOptions);

        ASSERT_TRUE(waitForText(log, "start Authorization dialog", 60s)) << readAll(log);
        std::string sheet;
        ASSERT_EQ(xdotoolOn(display, {"search", "--sync", "--onlyvisible", "--name", "^Authentication$"}, &sheet), 0);
        sheet = sheet.substr(0, sheet.find('\n'));
        ASSERT_EQ(xdotoolOn(display, {"windowfocus", "--sync", sheet}), 0);
        ASSERT_EQ(xdotoolOn(display, {"type", "--delay", "50", "2468"}), 0);
        ASSERT_EQ(xdotoolOn(display, {"key", "Return"}), 0);
        ASSERT_TRUE(waitForText(log, "startFileView ===>", 60s)) << readAll(log);
        ASSERT_TRUE(waitForText(log, "reloadFileView", 20s)) << readAll(log);
        settleForScreenshot(1500ms);
        screenshot("6-before-drop.png");

        std::string main;
        ASSERT_EQ(xdotoolOn(display, {"search", "--sync", "--onlyvisible", "--name", "^Vexlor Tarvo Storage"}, &main),
                  0);
        main = main.substr(0, main.find('\n'));
        std::string geometry;
        ASSERT_EQ(xdotoolOn(display, {"getwindowgeometry", "--shell", main}, &geometry), 0);
        auto window = shellValues(geometry);
        ASSERT_GT(window["WIDTH"], 0) << geometry;

        // Find the vault's row: click down the window, in a few columns of
        // the right part, until the storage pane reports a click on row 1
        // (the row under the "/" row). Each click lands a dozen pixels to the
        // side of the last one: two clicks on one spot in quick succession
        // are a double click, and a double click on the "/" row folds it,
        // hiding the vault's row. On a loaded machine the clicks come slower,
        // so whether a pair fell within the double-click time was chance.
        int x = -1, rowY = -1;
        for (const int percent : {60, 75, 45}) {
            const int columnX = window["X"] + window["WIDTH"] * percent / 100;
            int probe = 0;
            for (int y = window["Y"] + 10; y < window["Y"] + 160 && rowY < 0; y += 4, ++probe) {
                const int probeX = columnX + (probe % 2) * 12;
                const size_t before = readAll(log).size();
                xdotoolOn(display, {"mousemove", std::to_string(probeX), std::to_string(y), "click", "1"});
                std::this_thread::sleep_for(150ms);
                if (storagePaneClickedRow(readAll(log).substr(before), 1)) {
                    x = probeX;
                    rowY = y + 3;  // inside the row, not on its edge
                }
            }
            if (rowY > 0)
                break;
        }
        ASSERT_GT(rowY, 0) << "no row 1 in the storage pane\n" << readAll(log);

        // The drag: pressed on our window, moved onto the vault's row, let go.
        const std::string display_ = display.name();
        qputenv("DISPLAY", QByteArray::fromStdString(display_));
        static int argc = 3;
        static char arg0[] = "tarvo_windows_live_tests", arg1[] = "-platform", arg2[] = "xcb";
        static char *argv[] = {arg0, arg1, arg2, nullptr};
        {
            QApplication qt(argc, argv);
            DragSource source(QString::fromStdString(local));
            source.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&source));
            const QPoint from = source.geometry().center();
            const QProcessEnvironment mouseEnvironment = [&] {
                QProcessEnvironment env;
                env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_));
                return env;
            }();
            // Pressed on our window and moved onto the vault's row; let go only
            // once the application, a separate process that a loaded machine
            // slows, has answered that it takes the drop there: a release
            // before its answer ends the drag with no drop.
            QProcess mouse;
            mouse.setProgram(QStringLiteral(XDOTOOL_PROGRAM));
            mouse.setProcessEnvironment(mouseEnvironment);
            mouse.setArguments({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
                                QStringLiteral("sleep"), QStringLiteral("0.3"), QStringLiteral("mousedown"),
                                QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.5"),
                                QStringLiteral("mousemove"), QString::number(x - 40), QString::number(rowY),
                                QStringLiteral("sleep"), QStringLiteral("0.4"), QStringLiteral("mousemove"),
                                QString::number(x), QString::number(rowY)});
            QProcess release;
            release.setProgram(QStringLiteral(XDOTOOL_PROGRAM));
            release.setProcessEnvironment(mouseEnvironment);
            release.setArguments({QStringLiteral("mouseup"), QStringLiteral("1")});
            bool released = false;
            const auto releaseOnce = [&] {
                if (!released) {
                    released = true;
                    release.start();
                }
            };
            const auto releaseWhenTaken = [&] {
                if (mouse.state() == QProcess::NotRunning && source.answer != Qt::IgnoreAction)
                    releaseOnce();
            };
            source.onAnswer = releaseWhenTaken;
            QObject::connect(&mouse, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), releaseWhenTaken);
            // The drag reports a window's answer only on a move: moves made
            // before a loaded drag source had started its drag went unseen,
            // so while no answer has come the pointer nudges by one pixel
            // within the row, once a second, as a user's hand would.
            QProcess nudge;
            nudge.setProgram(QStringLiteral(XDOTOOL_PROGRAM));
            nudge.setProcessEnvironment(mouseEnvironment);
            int nudges = 0;
            QTimer nudger;
            QObject::connect(&nudger, &QTimer::timeout, [&] {
                if (released || mouse.state() != QProcess::NotRunning || nudge.state() != QProcess::NotRunning ||
                    source.answer != Qt::IgnoreAction)
                    return;
                ++nudges;
                nudge.setArguments(
                    {QStringLiteral("mousemove"), QString::number(x + nudges % 2), QString::number(rowY)});
                nudge.start();
            });
            // A drop the application never takes still ends the drag, and
            // fails below.
            QTimer giveUp;
            giveUp.setSingleShot(true);
            QObject::connect(&giveUp, &QTimer::timeout, releaseOnce);
            mouse.start();
            ASSERT_TRUE(mouse.waitForStarted(5000));
            nudger.start(1000);
            giveUp.start(60000);
            QElapsedTimer timer;
            timer.start();
            while ((!released || release.state() != QProcess::NotRunning || mouse.state() != QProcess::NotRunning ||
                    nudge.state() != QProcess::NotRunning) &&
                   timer.elapsed() < 120000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            nudger.stop();
            EXPECT_TRUE(source.taken) << "the storage pane never took the drop over the row";
            // The application reads the dropped data from this process after
            // the drop, so the drag source serves it until the application
            // says what it does with the drop.
            timer.restart();
            while (source.started && readAll(log).find("Copy objects into /Documents") == std::string::npos &&
                   timer.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            EXPECT_TRUE(source.started) << "the press did not reach the drag source";
            EXPECT_TRUE(source.finished) << "the drag did not end";
            EXPECT_EQ(source.result, Qt::CopyAction) << "the storage pane took the drop as a copy";
        }

        EXPECT_NE(readAll(log).find("Copy objects into /Documents"), std::string::npos) << readAll(log);
        // The server comes to hold the file under the vault with the local
        // size; the local file stays (a copy, the default upload action).
        const std::string stored =
            server.stateDir() + "/users/" + rig.serial() + "/files/Documents/notes from home.bin";
        ASSERT_TRUE(waitForText(stored, "realsize=5003", 60s)) << readAll(stored).substr(0, 120) << readAll(log);
        settleForScreenshot(1500ms);
        screenshot("7-dropped-upload.png");
        EXPECT_EQ(readAll(local), content);

        // Back again: the stored file pressed on its row in the storage pane,
        // moved in steps across to the local pane and let go there; the file
        // is downloaded into the folder the pane shows. The pane shows the
        // vault once a double click on its row opened it (the search for the
        // row above may have done so already); its only shown child, the
        // file, is then row 1, where the vault's row was.
        if (readAll(log).find("New rightRoot \"/Documents\"") == std::string::npos) {
            const size_t before = readAll(log).size();
            xdotoolOn(
                display,
                {"mousemove", std::to_string(x), std::to_string(rowY), "click", "--repeat", "2", "--delay", "80", "1"});
            ASSERT_TRUE(waitForText(log, "New rightRoot \"/Documents\"", 10s)) << readAll(log).substr(before);
            // The new root's listing comes in the background and nothing the
            // application logs marks its rows as drawn; the drag below must
            // press on the file's row, so the pane gets a moment to show it.
            std::this_thread::sleep_for(1000ms);
        }
        const int fileY = rowY;
        screenshot("8-before-download-drag.png");

        // The local pane is the left part of the files view; its folder is
        // empty, so any point of it lies on the shown folder.
        const int dropX = window["X"] + window["WIDTH"] / 6;
        const int dropY = window["Y"] + window["HEIGHT"] * 2 / 3;
        std::vector<std::string> drag{
            "mousemove", std::to_string(x), std::to_string(fileY), "sleep", "0.3", "mousedown", "1", "sleep", "0.3"};
        for (int step = 1; step <= 8; ++step) {
            drag.insert(drag.end(),
                        {"mousemove", std::to_string(x + (dropX - x) * step / 8),
                         std::to_string(fileY + (dropY - fileY) * step / 8), "sleep", "0.15"});
        }
        drag.insert(drag.end(), {"sleep", "0.6", "mouseup", "1"});
        const size_t beforeDrag = readAll(log).size();
        ASSERT_EQ(xdotoolOn(display, drag), 0);
        ASSERT_TRUE(storagePaneClickedRow(readAll(log).substr(beforeDrag), 1))
            << "the press did not land on the file's row\n"
            << readAll(log).substr(beforeDrag);

        const std::string downloaded = desk + "/notes from home.bin";
        ASSERT_TRUE(waitForText(log, "Copy objects into " + desk, 30s)) << readAll(log);
        bool same = false;
        for (int i = 0; i < 600 && !same; ++i) {
            same = readAll(downloaded) == content;
            if (!same)
                std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(same) << "downloaded " << readAll(downloaded).size() << " bytes\n" << readAll(log);
        settleForScreenshot(1500ms);  // the last step's picture, once the windows have settled
        screenshot("9-dragged-download.png");
        // A plain drag copies: the stored file stays.
        EXPECT_NE(readAll(stored).find("realsize=5003"), std::string::npos);

        xdotoolOn(display, {"windowfocus", "--sync", main});
        xdotoolOn(display, {"key", "ctrl+q"});
        const std::optional<int> status = app.wait(30s);
        ASSERT_TRUE(status) << "the application did not end";
    });
}
