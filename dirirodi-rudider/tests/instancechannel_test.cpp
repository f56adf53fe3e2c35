// The channel between dashboards: the instance lock and the command area.
#include <sys/stat.h>

#include "instancechannel.h"
#include "support.h"

using halvane::test::TempDir;

namespace {

class InstanceChannelTest : public ::testing::Test {
protected:
    // The channel only works in a folder closed to others, as the 0755 test shows.
    void SetUp() override { ::chmod(dir.path().c_str(), 0700); }
    QString folder() const { return QString::fromStdString(dir.path()); }
    TempDir dir{"dashboard-channel"};
};

TEST_F(InstanceChannelTest, OneHolderAtATime)
{
    // Kept in a unique_ptr, so the holder can end mid-test. Its end frees the instance for the
    // second channel.
    auto first = std::make_unique<InstanceChannel>("vexlordashboard", folder());
    InstanceChannel second("vexlordashboard", folder());
    EXPECT_EQ(first->takeInstance(), InstanceChannel::Instance::Taken);
    EXPECT_EQ(second.takeInstance(), InstanceChannel::Instance::HeldByOther);
    first.reset();  // the holder ends
    EXPECT_EQ(second.takeInstance(), InstanceChannel::Instance::Taken);
}

TEST_F(InstanceChannelTest, CommandsAreZeroFilled)
{
    InstanceChannel running("vexlordashboard", folder());
    ASSERT_EQ(running.takeInstance(), InstanceChannel::Instance::Taken);
    ASSERT_TRUE(running.create());
    InstanceChannel sender("vexlordashboard", folder());

    QByteArray command;
    // A read with no command pending still succeeds, with an empty command.
    ASSERT_TRUE(running.read(&command));
    EXPECT_TRUE(command.isEmpty());

    // Two commands before one poll: the later one is read whole.
    ASSERT_TRUE(sender.write("raise"));
    ASSERT_TRUE(sender.write("exit"));
    ASSERT_TRUE(running.read(&command));
    EXPECT_EQ(command, "exit");
    ASSERT_TRUE(running.read(&command));
    EXPECT_TRUE(command.isEmpty()) << "a read takes the command";

    // The area holds 20 bytes. A 25-byte command is cut to its first 20, and a zero byte ends the
    // command early.
    const struct {
        QByteArray written, read;
    } cases[] = {
        {QByteArray(20, 'x'), QByteArray(20, 'x')},
        {QByteArray(25, 'y'), QByteArray(20, 'y')},
        {QByteArray("ra\0se", 5), QByteArray("ra")},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(sender.write(c.written));
        ASSERT_TRUE(running.read(&command));
        EXPECT_EQ(command, c.read);
    }
}

TEST_F(InstanceChannelTest, NoAreaNoCommand)
{
    // Without create(), there is no area to write to or read from.
    InstanceChannel sender("vexlordashboard", folder());
    EXPECT_FALSE(sender.write("raise"));
    QByteArray command;
    EXPECT_FALSE(sender.read(&command));
}

TEST_F(InstanceChannelTest, FolderOpenToOthersIsNotUsed)
{
    ::chmod(dir.path().c_str(), 0755);
    InstanceChannel channel("vexlordashboard", folder());
    EXPECT_TRUE(channel.folder().isEmpty());
    EXPECT_EQ(channel.takeInstance(), InstanceChannel::Instance::Unavailable);
    EXPECT_FALSE(channel.create());
}

TEST_F(InstanceChannelTest, LinkedAreaIsRefused)
{
    const std::string target = dir / "elsewhere";
    std::ofstream(target) << std::string(20, '\0');
    // A symbolic link at the area's path. The instance lock is still taken, but creating, and
    // writing through the link, are refused.
    ASSERT_EQ(::symlink(target.c_str(), (dir / "vexlordashboard").c_str()), 0);
    InstanceChannel running("vexlordashboard", folder());
    ASSERT_EQ(running.takeInstance(), InstanceChannel::Instance::Taken);
    EXPECT_FALSE(running.create());
    InstanceChannel sender("vexlordashboard", folder());
    EXPECT_FALSE(sender.write("raise"));
}

}  // namespace
