/*
 * Helpers shared by the details dialogs for building their forms. Three functions wrap a
 * translated title in the rich-text styles the dialogs use. makeLabel and makeValue create labels
 * owned by the dialog; a value label also gets a size policy and can be selected. addRow places
 * one title, a fixed spacer and one value across three grid columns.
 */
#include "dialogs/detailsrows.h"

#include <QCoreApplication>
#include <QSpacerItem>

namespace details {

QString boldTitle(const char *context, const char *title)
{
    return "<html><head/><body><p><span style=\" font-weight:600; font-size: 10pt\">" +
        QCoreApplication::translate(context, title) + "</span></p></body></html>";
}

QString headingTitle(const char *context, const char *title)
{
    return "<html><head/><body><p><span style=\" font-size:10pt; font-weight:600;\">" +
        QCoreApplication::translate(context, title) + "</span></p></body></html>";
}

QString fieldTitle(const char *context, const char *title)
{
    // The three non-breaking spaces indent a field title under its heading; ordinary spaces would
    // be collapsed by the rich-text renderer.
    return "<html><head/><body><p><span style=\" font-size:10pt;\">&nbsp;&nbsp;&nbsp;" +
        QCoreApplication::translate(context, title) + "</span></p></body></html>";
}

QLabel *makeLabel(QWidget *dialog, const char *name)
{
    auto *l = new QLabel(dialog);
    l->setObjectName(name);
    return l;
}

QLabel *makeValue(QWidget *dialog, const char *name, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical)
{
    QLabel *l = makeLabel(dialog, name);
    l->setSizePolicy(horizontal, vertical);
    // kValueInteraction lets the user select and copy a value and follow its links, but not edit
    // it.
    l->setTextInteractionFlags(kValueInteraction);
    return l;
}

void addRow(QGridLayout *grid, int row, int column, QWidget *title, QWidget *value, RowPlacement placement)
{
    grid->addWidget(title, row, column, placement.title);
    // The spacer is always 20 pixels wide and placement.gap high. It fills column + 1, so a row
    // placed from column 0 uses columns 0, 1 and 2.
    grid->addItem(new QSpacerItem(20, placement.gap, QSizePolicy::Fixed, QSizePolicy::Minimum), row, column + 1);
    grid->addWidget(value, row, column + 2, placement.value);
}

}  // namespace details
