/*
 * Tests revealInFileManager, each test running its real body again in a child process with a D-Bus
 * session of its own, so that nothing reaches the user's bus. With a FakeFileManager exported on
 * that bus, the paths must arrive as file URLs and the opener must go unused. Without one, only
 * the parent folder may go to the opener.
 */
#include "gui_app.h"
#include "platform/guikit/reveal.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QProcess>

#include <gtest/gtest.h>

using namespace halvane::gui;

namespace {
// A file manager on the bus: records what it was asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;
    QString startup;
public slots:
    // Exported through ExportAllSlots, so the slot name has to match the interface's method name
    // exactly.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        shown = uris;
        startup = startupId;
    }
};

// Set only in the child started by runInPrivateBus, which stops the child from starting another
// child.
bool inPrivateBus() { return qEnvironmentVariableIsSet("HALVANE_GUIKIT_PRIVATE_BUS"); }

// Runs the named test again inside a D-Bus session of its own.
void runInPrivateBus(const char *test)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HALVANE_GUIKIT_PRIVATE_BUS", "1");
    child.setProcessEnvironment(env);
    // Forwarded channels let the child's gtest output appear in the parent's log.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(DBUS_RUN_SESSION,
                {"--", QCoreApplication::applicationFilePath(), QString("--gtest_filter=GuiKitReveal.%1").arg(test)});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}
}  // namespace

TEST(GuiKitReveal, AsksTheFileManagerOnTheBusToShowTheItems)
{
    testApp();
    // The parent returns after the child has finished, and any failure inside the child shows up
    // here as a nonzero exit code.
    if (!inPrivateBus())
        return runInPrivateBus("AsksTheFileManagerOnTheBusToShowTheItems");
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));

    bool opened = false;
    const auto result = revealInFileManager({"/tmp/a folder/x.desktop", "/tmp/b"}, [&](const QUrl &) {
        opened = true;
        return true;
    });
    EXPECT_EQ(result, RevealResult::ShownByFileManager);
    // Each path becomes a file URL, and the space in "a folder" is expected as written, with no
    // percent-encoding.
    EXPECT_EQ(manager.shown, (QStringList{"file:///tmp/a folder/x.desktop", "file:///tmp/b"}));
    EXPECT_FALSE(opened);
}

TEST(GuiKitReveal, WithoutAFileManagerOpensOnlyTheFolderNeverTheFile)
{
    testApp();
    if (!inPrivateBus())
        return runInPrivateBus("WithoutAFileManagerOpensOnlyTheFolderNeverTheFile");
    QList<QUrl> opened;
    auto opener = [&](const QUrl &url) {
        opened << url;
        return true;
    };
    EXPECT_EQ(revealInFileManager({"/tmp/downloads/run-me.desktop"}, opener), RevealResult::OpenedFolder);
    // Only the folder /tmp/downloads is opened, never the .desktop file inside it.
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile("/tmp/downloads")});
    EXPECT_EQ(revealInFileManager({}, opener), RevealResult::Failed);
    // When the opener returns false, the whole reveal counts as Failed.
    EXPECT_EQ(revealInFileManager({"/tmp/x"}, [](const QUrl &) { return false; }), RevealResult::Failed);
}

#include "reveal_test.moc"
