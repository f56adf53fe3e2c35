/*
 * Shows a modal critical message box over parent, titled with the dashboard's name, and returns
 * the button code from exec.
 */
#include "dialogs/errorbox.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

int errorBox(QWidget *parent, const QString &text)
{
    QMessageBox box(parent);
    box.setWindowTitle(QObject::tr("%1 message", "Application messages").arg("Vexlor Dashboard"));
    box.setText(text);
    box.setIcon(QMessageBox::Critical);
    // The spacer is added only when the box's layout is a grid. It spans a new bottom row across
    // every column and keeps the box at least 220 pixels wide.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        auto *spacer = new QSpacerItem(220, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box.exec();
}
