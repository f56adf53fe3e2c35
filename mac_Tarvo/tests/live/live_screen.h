// The virtual display of the live window tests: a display server of the
// test's own with a window manager on it (title bars and borders, as a
// desktop puts them), and the application object made on it. Pictures of
// the screen go to $HALVANE_SCREENSHOT_DIR when it is set.
#pragma once

#include "halvane/display_server.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarvolive {

struct Screen {
    explicit Screen(const char *programName)
    {
        halvane::test::DisplayServer::Options options;
        options.program = XVFB_PROGRAM;
        options.screen = "1440x900x24";
        display = std::make_unique<halvane::test::DisplayServer>(options);
        if (!display->ready())
            return;
        ::setenv("DISPLAY", display->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        windowManager = std::make_unique<halvane::test::WindowManager>(*display, OPENBOX_PROGRAM);
        if (!windowManager->ready())
            return;
        static int argc = 1;
        static std::string name = programName;
        static char *argv[] = {name.data(), nullptr};
        static QApplication *app = new QApplication(argc, argv);
        (void)app;
    }
    // The display answers and its window manager manages the screen.
    bool ready() const { return display->ready() && windowManager && windowManager->ready(); }
    void shot(const std::string &name) const
    {
        if (const char *folder = ::getenv("HALVANE_SCREENSHOT_DIR")) {
            QCoreApplication::processEvents();
            EXPECT_TRUE(display->screenshot(std::string(folder) + "/" + name + ".png")) << name;
        }
    }
    std::unique_ptr<halvane::test::DisplayServer> display;
    std::unique_ptr<halvane::test::WindowManager> windowManager;
};

}  // namespace tarvolive
