#include "ProcessFunctions.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QString>

#include <thread>

void quit()
{
    // Queued, so it ends the loop even when posted before the loop runs.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

int create_thread(ThreadBodyFn function, void *argument)
{
    std::thread(function, argument).detach();
    return 1;
}

void show_error(const char *text)
{
    QMessageBox alert(QMessageBox::Critical, QString(), QString::fromUtf8(text), QMessageBox::NoButton);
    alert.setTextFormat(Qt::PlainText);
    alert.addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    alert.exec();
}
