// Reader and key presence against the real reader service: the simulated
// key as the card of a private pcscd (in namespaces of the test's own),
// polled by the dashboard's presence thread.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <halvane/reader_rig.h>

#include "../support.h"
#include "key/dashboardtokeninfo.h"
#include "windows/dashboardwindow.h"

namespace {

// Every signal of the presence object, in order, as the window gets them.
class Recorder : public QObject {
public:
    explicit Recorder(DashboardTokenInfo &info)
    {
        connect(&info, &DashboardTokenInfo::tokenFound, this, [this] { add("tokenFound"); });
        connect(&info, &DashboardTokenInfo::noTokenFound, this, [this] { add("noTokenFound"); });
        connect(&info, &DashboardTokenInfo::readersFound, this, [this](const QStringList &list) {
            add("readersFound");
            readers = list;
        });
        connect(&info, &DashboardTokenInfo::SmartCardError, this, [this] { add("SmartCardError"); });
        connect(&info, &DashboardTokenInfo::SmartCardNoError, this, [this] { add("SmartCardNoError"); });
    }
    void clear() { seen.clear(); }
    // Runs the events until the last signal is name (after at least n of them).
    bool until(const std::string &name, int n = 1, int limitMs = 15000)
    {
        return dashboard::test::waitFor(
            [&] {
                int count = 0;
                for (const std::string &s : seen)
                    count += s == name;
                return count >= n && !seen.empty() && seen.back() == name;
            },
            limitMs);
    }
    int count(const std::string &name) const
    {
        int n = 0;
        for (const std::string &s : seen)
            n += s == name;
        return n;
    }
    std::string all() const
    {
        std::string text;
        for (const std::string &s : seen)
            text += s + " ";
        return text;
    }
    std::vector<std::string> seen;
    QStringList readers;

private:
    void add(const char *name) { seen.emplace_back(name); }
};

// A reader service that is there but broken: it takes each connection,
// reads what comes and hangs up without an answer, so making a context
// fails with a communication error.
class BrokenService {
public:
    explicit BrokenService(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::chmod(path.c_str(), 0777) == 0 && ::listen(fd_, 16) == 0;
        if (ok_)
            thread_ = std::thread([this] {
                while (!stop_) {
                    const int client = ::accept(fd_, nullptr, nullptr);
                    if (client < 0)
                        continue;
                    // Whatever the client sends is read to the end (a close
                    // with unread data would reset the connection), so it
                    // meets a plain hang-up where it waits for the answer.
                    timeval limit{0, 200000};
                    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                    char message[256];
                    while (!stop_ && ::recv(client, message, sizeof message, 0) > 0) {}
                    ::close(client);
                }
            });
    }
    ~BrokenService()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const char kServiceSocket[] = "/run/pcscd/pcscd.comm";

TEST(PresenceWithReaderTest, CardInsertedRemovedAndTheServiceStoppedBrokenAndBack)
{
    pcsctest::runIsolated([] {
        pcsctest::ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        dashboard::test::app();
        DashboardTokenInfo info(nullptr);
        Recorder recorder(info);

        ASSERT_TRUE(recorder.until("tokenFound")) << recorder.all();
        EXPECT_EQ(recorder.count("SmartCardError"), 0);

        ASSERT_TRUE(rig.eject());
        // The readers stay, empty: they are listed (vpcd offers two).
        ASSERT_TRUE(recorder.until("readersFound")) << recorder.all();
        EXPECT_EQ(recorder.readers, (QStringList{pcsctest::kReader, "Virtual PCD 00 01"}));

        ASSERT_TRUE(rig.insert());
        ASSERT_TRUE(recorder.until("tokenFound", 2)) << recorder.all();

        // The service stopped: no readers, no key, and no error.
        recorder.clear();
        rig.stopService();
        ASSERT_TRUE(recorder.until("noTokenFound", 3)) << recorder.all();
        EXPECT_EQ(recorder.count("SmartCardError"), 0) << recorder.all();

        // A service that answers wrongly: the error once, noTokenFound on every poll.
        recorder.clear();
        {
            BrokenService broken(kServiceSocket);
            ASSERT_TRUE(broken.ok());
            ASSERT_TRUE(recorder.until("noTokenFound", 4)) << recorder.all();
            EXPECT_EQ(recorder.count("SmartCardError"), 1) << recorder.all();
            ASSERT_FALSE(recorder.seen.empty());
            ASSERT_GE(recorder.seen.size(), 2u);
            EXPECT_EQ(recorder.seen[0], "SmartCardError");
            EXPECT_EQ(recorder.seen[1], "noTokenFound");
        }

        // The real service back: the recovery once, then the key.
        recorder.clear();
        rig.startService();
        ASSERT_TRUE(recorder.until("tokenFound", 2, 30000)) << recorder.all() << rig.logs();
        EXPECT_EQ(recorder.count("SmartCardNoError"), 1) << recorder.all();
        EXPECT_EQ(recorder.count("SmartCardError"), 0) << recorder.all();
    });
}

TEST(PresenceWithReaderTest, TheWindowTellsOnceThatTheKeyWentAway)
{
    pcsctest::runIsolated([] {
        pcsctest::ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        dashboard::test::app();
        // Only the presence service is real here.
        DashboardServices services = DashboardServices::system();
        services.storage = nullptr;
        services.components = nullptr;
        services.updates = nullptr;
        services.logManager = nullptr;
        services.ticketSender = nullptr;
        services.setSsl = [](int) {};
        services.askRestart = [](QWidget *, const QString &, const QString &) { return false; };
        DashboardWindow window(nullptr, services);
        int gone = 0;
        QObject::connect(&window, &DashboardWindow::noToken, [&] { ++gone; });
        ASSERT_TRUE(
            dashboard::test::waitFor([&] { return window.presenceState() == DashboardWindow::PresenceState::Key; }));
        // Many polls with the key in: nothing to tell.
        dashboard::test::waitFor([] { return false; }, 1500);
        EXPECT_EQ(gone, 0);

        ASSERT_TRUE(rig.eject());
        ASSERT_TRUE(
            dashboard::test::waitFor([&] { return window.presenceState() == DashboardWindow::PresenceState::Reader; }));
        dashboard::test::waitFor([] { return false; }, 1500);
        EXPECT_EQ(gone, 1) << "once per removal, not once per poll";

        ASSERT_TRUE(rig.insert());
        ASSERT_TRUE(
            dashboard::test::waitFor([&] { return window.presenceState() == DashboardWindow::PresenceState::Key; }));
        rig.stopService();
        ASSERT_TRUE(
            dashboard::test::waitFor([&] { return window.presenceState() == DashboardWindow::PresenceState::None; }));
        EXPECT_EQ(gone, 2);
    });
}

}  // namespace
