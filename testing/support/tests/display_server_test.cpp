#include <halvane/display_server.h>
#include <halvane/temp_dir.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

using halvane::test::DisplayServer;
using halvane::test::WindowManager;

// Started, it answers on its display and a picture of its screen is a PNG
// of the screen's size; ended, its display no longer answers.
TEST(DisplayServer, AnswersTakesAPictureAndGoesAway)
{
    halvane::test::TempDir dir("support-display");
    std::string name;
    {
        DisplayServer::Options options;
        options.screen = "320x200x24";
        DisplayServer display(options);
        ASSERT_TRUE(display.ready()) << display.errors();
        name = display.name();
        EXPECT_EQ(name.rfind(':', 0), 0u) << name;
        EXPECT_TRUE(display.answers());

        const std::string shot = dir.path() + "/screen.png";
        ASSERT_TRUE(display.screenshot(shot));
        std::ifstream in(shot, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 24u);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // The header's width and height (big-endian) after "IHDR".
        const auto be32 = [&](size_t at) {
            return (unsigned(uint8_t(bytes[at])) << 24) | (unsigned(uint8_t(bytes[at + 1])) << 16) |
                (unsigned(uint8_t(bytes[at + 2])) << 8) | unsigned(uint8_t(bytes[at + 3]));
        };
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(16), 320u);
        EXPECT_EQ(be32(20), 200u);
    }
    EXPECT_FALSE(DisplayServer::answers(name));
}

// What a client leaves on the screen stays when it was the last client:
// the server does not start over, so the next client, connecting while a
// probe of the screen has just ended, is never turned away by a reset.
TEST(DisplayServer, KeepsItsScreenWhenTheLastClientLeaves)
{
    DisplayServer::Options options;
    options.screen = "320x200x24";
    DisplayServer display(options);
    ASSERT_TRUE(display.ready()) << display.errors();
    std::string output;
    ASSERT_EQ(display.run({"xprop", "-root", "-f", "HALVANE_MARK", "8s", "-set", "HALVANE_MARK", "kept"}, &output), 0)
        << output;
    output.clear();
    ASSERT_EQ(display.run({"xprop", "-root", "HALVANE_MARK"}, &output), 0) << output;
    EXPECT_NE(output.find("\"kept\""), std::string::npos) << output;
}

// A program that is not there gives no display, and no picture.
TEST(DisplayServer, AMissingProgramGivesNoDisplay)
{
    DisplayServer::Options options;
    options.program = "/nonexistent/Xvfb";
    options.startLimit = std::chrono::seconds(2);
    DisplayServer display(options);
    EXPECT_FALSE(display.ready());
    EXPECT_TRUE(display.name().empty());
    EXPECT_FALSE(display.answers());
    EXPECT_FALSE(display.screenshot("/tmp/never.png"));
}

// A window manager is ready only once it manages the screen, so a client
// started after it never meets a screen the manager is still taking; a
// manager that cannot start is not ready, without waiting out the limit.
TEST(WindowManager, IsReadyOnceItManagesTheScreen)
{
    DisplayServer::Options options;
    options.screen = "320x200x24";
    DisplayServer display(options);
    ASSERT_TRUE(display.ready()) << display.errors();
    EXPECT_FALSE(WindowManager::manages(display));

    const auto start = std::chrono::steady_clock::now();
    {
        WindowManager missing(display, "/nonexistent/openbox");
        EXPECT_FALSE(missing.ready());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, WindowManager::startLimit / 2);
    EXPECT_FALSE(WindowManager::manages(display));

    WindowManager manager(display, "openbox");
    ASSERT_TRUE(manager.ready());
    EXPECT_TRUE(WindowManager::manages(display));
}

}  // namespace
