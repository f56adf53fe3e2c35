#include "gui_app.h"
#include "platform/guikit/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace halvane::gui;

namespace {
int runProbe(const QString &name)
{
    QProcess probe;
    probe.start(INSTANCE_PROBE, {name});
    if (!probe.waitForStarted(30000))
        return -2;
    // The probe talks to us over the socket: keep our loop running meanwhile
    // (the loop may itself see the probe end, so ask for its state).
    QElapsedTimer waited;
    waited.start();
    while (probe.state() != QProcess::NotRunning && waited.elapsed() < 60000) {
        probe.waitForFinished(20);
        QCoreApplication::processEvents();
    }
    if (probe.state() != QProcess::NotRunning)
        return -3;
    return probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -1;
}

class RuntimeDir {
public:
    explicit RuntimeDir(mode_t mode)
    {
        ::chmod(dir_.path().toLocal8Bit().constData(), mode);
        old_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    }
    ~RuntimeDir() { qputenv("XDG_RUNTIME_DIR", old_); }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray old_;
};

// TMPDIR set to a folder of the case's own, where the fallback runtime
// folder is made; both go, and TMPDIR is as before, when the case ends.
class OwnTmpdir {
public:
    OwnTmpdir() : wasSet_(qEnvironmentVariableIsSet("TMPDIR")), old_(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", dir_.path().toLocal8Bit());
    }
    ~OwnTmpdir()
    {
        if (wasSet_)
            qputenv("TMPDIR", old_);
        else
            qunsetenv("TMPDIR");
    }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    bool wasSet_;
    QByteArray old_;
};
}  // namespace

TEST(GuiKitSingleInstance, ALaterInstanceRaisesTheFirstAndQuits)
{
    testApp();
    RuntimeDir runtime(0700);
    SingleInstance first("vexlor-tarvo-test");
    ASSERT_TRUE(first.tryToBecomePrimary());
    EXPECT_TRUE(first.lockPath().startsWith(runtime.path() + "/"));
    QSignalSpy raised(&first, &SingleInstance::messageReceived);

    EXPECT_EQ(runProbe("vexlor-tarvo-test"), 3);
    if (raised.isEmpty())
        raised.wait(2000);
    ASSERT_EQ(raised.size(), 1);
    EXPECT_EQ(raised[0][0].toByteArray(), QByteArray("raise"));

    // Another application name is not held.
    EXPECT_EQ(runProbe("vexlordashboard-test"), 0);
}

TEST(GuiKitSingleInstance, TheLockOfAnInstanceThatEndedIsFreeAgain)
{
    testApp();
    RuntimeDir runtime(0700);
    EXPECT_EQ(runProbe("gone-test"), 0);  // took the lock and ended
    SingleInstance next("gone-test");
    EXPECT_TRUE(next.tryToBecomePrimary());
    {
        SingleInstance inside("held-test");
        ASSERT_TRUE(inside.tryToBecomePrimary());
        EXPECT_EQ(runProbe("held-test"), 3);
    }
    EXPECT_EQ(runProbe("held-test"), 0) << "released when the instance went away";
}

TEST(GuiKitSingleInstance, ARuntimeFolderOthersMayEnterIsNotUsed)
{
    testApp();
    RuntimeDir runtime(0777);
    const OwnTmpdir tmp;
    const QString dir = privateRuntimeDir();
    ASSERT_FALSE(dir.isEmpty());
    EXPECT_NE(dir, runtime.path());
    EXPECT_TRUE(dir.startsWith(tmp.path() + "/")) << dir.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(dir.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    SingleInstance instance("fallback-test");
    EXPECT_TRUE(instance.available());
    EXPECT_TRUE(instance.lockPath().startsWith(dir + "/"));
}

TEST(GuiKitSingleInstance, AFallbackFolderSomeoneElseMadeIsRefused)
{
    testApp();
    RuntimeDir runtime(0777);
    // The fallback under the temporary folder, made open to everyone (as a
    // folder planted by another user would be): neither is used.
    const OwnTmpdir tmp;
    const QString planted = tmp.path() + "/halvane-runtime-" + QString::number(::getuid());
    ASSERT_TRUE(QDir().mkpath(planted));
    ::chmod(planted.toLocal8Bit().constData(), 0777);
    EXPECT_TRUE(privateRuntimeDir().isEmpty());
    SingleInstance instance("planted-test");
    EXPECT_FALSE(instance.available());
    EXPECT_FALSE(instance.tryToBecomePrimary());
}
