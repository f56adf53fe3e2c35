// Test support for the tests on the simulated key: the key in a private
// pcscd's reader with the simulated front end (each test in namespaces of
// its own), and a user who answers the windows that ask for the key: the
// dialogs library's confirmation and access-code question, and the
// dashboard's own access-code question.
#ifndef DASHBOARD_TEST_KEY_USER_H
#define DASHBOARD_TEST_KEY_USER_H

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/key_rig.h>

namespace dashboard::test {

class KeyUser : public QObject {
public:
    explicit KeyUser(const QString &code) : code_(code)
    {
        connect(&timer_, &QTimer::timeout, this, &KeyUser::look);
        timer_.start(50);
    }
    // The object names of the windows answered, in order.
    std::vector<std::string> shown;

private:
    void look()
    {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || answered_.count(window))
                continue;
            if (auto *question = qobject_cast<QInputDialog *>(window)) {
                if (question->windowTitle() != "Vexlor Access Code Request")
                    continue;
                answered_.insert(window);
                shown.push_back("AccessCodeRequest");
                question->setTextValue(code_);
                question->accept();
                continue;
            }
            const QString name = window->objectName();
            if (name == "PasswordDialog") {
                auto *field = window->findChild<QLineEdit *>("codeField");
                if (!field)
                    continue;
                field->setText(code_);
            } else if (name != "ConfirmationDialog") {
                continue;
            }
            auto *ok = window->findChild<QPushButton *>("okButton");
            if (!ok || !ok->isVisible())
                continue;
            answered_.insert(window);
            shown.push_back(name.toStdString());
            ok->click();
        }
    }
    QString code_;
    QTimer timer_;
    std::set<QWidget *> answered_;
};

// Runs body with the simulated key, enrolled with the access code, ready.
inline void inKeyRig(const char *code, const std::function<void(halvane::test::KeyRig &)> &body)
{
    halvane::test::runWithKeyRig([&](const std::string &) {
        halvane::test::KeyRig::Options options;
        options.accessCode = code;
        halvane::test::KeyRig rig(options);
        ASSERT_TRUE(rig.ready()) << rig.logs();
        body(rig);
    });
}

}  // namespace dashboard::test

#endif
