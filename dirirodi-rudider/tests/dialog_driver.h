// Test helper: answers a modal dialog once it is shown. The action runs on
// the first visible top-level widget of the wanted class; when none comes
// within the limit the test fails and every modal dialog is rejected, so
// a test never hangs in exec().
#ifndef DASHBOARD_TEST_DIALOG_DRIVER_H
#define DASHBOARD_TEST_DIALOG_DRIVER_H

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>

#include <gtest/gtest.h>

namespace dashboard::test {

template <typename T> void whenShown(std::function<void(T *)> action, int limitMs = 5000)
{
    // Owned by the application, so a poll that outlives its test is still
    // cleaned up.
    auto *timer = new QTimer(QCoreApplication::instance());
    QElapsedTimer clock;
    clock.start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, action, limitMs] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *wanted = qobject_cast<T *>(widget);
            if (wanted && wanted->isVisible()) {
                timer->stop();
                timer->deleteLater();
                action(wanted);
                return;
            }
        }
        if (clock.elapsed() > limitMs) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " was shown";
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible())
                    dialog->reject();
        }
    });
    timer->start(10);
}

}  // namespace dashboard::test

#endif
