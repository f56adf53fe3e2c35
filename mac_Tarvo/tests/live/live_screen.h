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

struct Screen : halvane::test::Desktop {
    explicit Screen(const char *programName) : Desktop(XVFB_PROGRAM, OPENBOX_PROGRAM)
    {
        if (!ready())
            return;
        static int argc = 1;
        static std::string name = programName;
        static char *argv[] = {name.data(), nullptr};
        static QApplication *app = new QApplication(argc, argv);
        (void)app;
    }
    void shot(const std::string &name) const
    {
        if (const char *folder = ::getenv("HALVANE_SCREENSHOT_DIR")) {
            QCoreApplication::processEvents();
            EXPECT_TRUE(display->screenshot(std::string(folder) + "/" + name + ".png")) << name;
        }
    }
};

}  // namespace tarvolive
