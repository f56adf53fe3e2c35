// A later start of an application: tries to become the one instance and,
// when another holds it, asks that one to come to the front.
// Exit codes: 0 became the instance, 3 another instance was asked, 4 none answered.
#include "platform/guikit/single_instance.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("probe");
    halvane::gui::SingleInstance instance(name);
    if (instance.tryToBecomePrimary())
        return 0;
    return instance.sendToPrimary("raise") ? 3 : 4;
}
