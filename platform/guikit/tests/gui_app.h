// One QApplication for every test of a test program (offscreen).
#ifndef HALVANE_GUIKIT_TEST_APP_H
#define HALVANE_GUIKIT_TEST_APP_H

#include <QApplication>

inline QApplication &testApp()
{
    static int argc = 1;
    static char name[] = "guikit_tests";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    return *app;
}

#endif
