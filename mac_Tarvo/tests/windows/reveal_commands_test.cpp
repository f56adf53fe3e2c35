// Local copies and downloaded files are shown by the desktop's file manager
// over the session bus: a recording file manager of the test's own on a bus
// of its own. The files themselves are never opened.
#include "commands_fixture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <filesystem>
#include <fstream>

namespace {

// Answers ShowItems of org.freedesktop.FileManager1 and records the URIs.
class RecordingFileManager : public QDBusVirtualObject {
public:
    // The URIs of the latest ShowItems call, replaced on each call.
    QStringList shown;
    // Counts the ShowItems calls, which the test polls to know each reveal has arrived.
    int calls = 0;
    QString introspect(const QString &) const override
    {
        // Declares ShowItems as taking a list of URIs and a string, which is the shape
        // `handleMessage` reads.
        return QStringLiteral("<interface name=\"org.freedesktop.FileManager1\">"
                              "<method name=\"ShowItems\"><arg type=\"as\" direction=\"in\"/>"
                              "<arg type=\"s\" direction=\"in\"/></method></interface>");
    }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // Returning false leaves other members, and calls without arguments, unhandled.
        if (message.member() != QLatin1String("ShowItems") || message.arguments().isEmpty())
            return false;
        ++calls;
        // Only the first argument, the URI list, is kept; the second is ignored.
        shown = message.arguments().front().toStringList();
        // The empty reply completes the caller's method call.
        connection.send(message.createReply());
        return true;
    }
};

// The variable is set only in the child that `runInPrivateBus` starts, which marks a run inside
// the private bus.
bool inPrivateBus() { return qEnvironmentVariableIsSet("TARVO_REVEAL_PRIVATE_BUS"); }

void runInPrivateBus(const char *test)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TARVO_REVEAL_PRIVATE_BUS", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // Reruns this test binary under `DBUS_RUN_SESSION`, which gives the child a session bus of its
    // own, with the gtest filter limited to the one named test.
    child.start(DBUS_RUN_SESSION,
                {"--", QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=RevealCommandsTest.%1").arg(test)});
    // The child must finish within 60 s and exit normally with code 0, or the parent's test fails.
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

class RevealCommandsTest : public CommandsTest {
protected:
    void SetUp() override
    {
        CommandsTest::SetUp();
        // In the parent run nothing is registered; the test body only starts the child.
        if (!inPrivateBus())
            return;
        // The real reveal, not the fixture's recorder.
        TarvoCommandActions::Hooks hooks;
        hooks.changeWindowTitle = [](const std::optional<QString> &) {};
        // Replaces the fixture's commands with the real actions, then `observe()` subscribes them
        // to notifications such as `TarvoopenURLsForKey`.
        commands = std::make_unique<TarvoCommandActions>(hooks, ops, *navigation, *confirmations);
        commands->observe();
        QDBusConnection bus = QDBusConnection::sessionBus();
        ASSERT_TRUE(bus.isConnected());
        // The object path is registered before the well-known name, so the service answers from
        // the moment it is claimed.
        ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }
    void TearDown() override
    {
        if (inPrivateBus()) {
            // Releases the name before removing the object, the reverse of `SetUp`.
            QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
            QDBusConnection::sessionBus().unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        }
        CommandsTest::TearDown();
    }
    RecordingFileManager manager;
};

}  // namespace

TEST_F(RevealCommandsTest, LocalCopiesAndDownloadsAreShownInTheFileManager)
{
    // The parent only delegates to the child and reports its result.
    if (!inPrivateBus())
        return runInPrivateBus("LocalCopiesAndDownloadsAreShownInTheFileManager");
    QTemporaryDir local;
    const QString one = local.filePath(QStringLiteral("a.txt"));
    const QString two = local.filePath(QStringLiteral("copy/a.txt"));
    std::filesystem::create_directories(local.filePath("copy").toStdString());
    // A launcher: shown, never started.
    const QString launcher = local.filePath(QStringLiteral("run.desktop"));
    for (const QString &path : {one, two, launcher})
        std::ofstream(path.toStdString())
            << "[Desktop Entry]\nExec=touch " << local.filePath("ran").toStdString() << "\n";

    b->coreObject()->metadataURL = std::vector<std::string>{one.toStdString(), two.toStdString()};
    // Both local-copy paths go out in one ShowItems call, and the status counts them: "2 local
    // copies".
    TarvoNotification::postNotification_object_key(TarvoopenURLsForKey, this, keyOf(b));
    settle();
    // The call arrives over the bus asynchronously, so the test waits for the count to change
    // rather than reading it at once.
    ASSERT_TRUE(waitUntil([&] { return manager.calls == 1; }));
    EXPECT_EQ(manager.shown, (QStringList{QUrl::fromLocalFile(one).toString(), QUrl::fromLocalFile(two).toString()}));
    EXPECT_EQ(status, "File /Docs/b.txt has 2 local copies");

    b->coreObject()->connectionStatus = TarvoStatusDone;
    b->coreObject()->fileURL = launcher.toStdString();
    // The "Downloaded" button on a finished file reveals its `fileURL`, here the launcher.
    commands->rightmostButtonClickAction(int64_t(keyOf(b)), QStringLiteral("Downloaded"));
    settle();
    ASSERT_TRUE(waitUntil([&] { return manager.calls == 2; }));
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(launcher).toString()});
    EXPECT_EQ(status, "Finder opened for file: \"" + launcher.toStdString() + "\"");
    EXPECT_FALSE(QFileInfo::exists(local.filePath(QStringLiteral("ran"))));
}
