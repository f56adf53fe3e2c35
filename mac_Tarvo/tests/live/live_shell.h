// The application shell of the live window tests: no alert waits for a
// user, nothing is opened outside the test, and the quits asked for are
// recorded instead of ending the test program.
#pragma once

#include "AppDelegate.h"

#include <QUrl>

#include <functional>
#include <vector>

namespace tarvolive {

class QuietShell : public TarvoAppShell {
public:
    void setSaveSettingsOnExit(bool) override {}
    void showTerminationAlert(QWidget *, const QString &, const QString &, std::function<void()> done) override
    {
        done();
    }
    void quit(int code) override { quits.push_back(code); }
    bool openURL(const QUrl &) override { return false; }
    std::vector<int> quits;
};

}  // namespace tarvolive
