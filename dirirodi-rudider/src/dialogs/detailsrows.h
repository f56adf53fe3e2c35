// The pieces both details dialogs build their forms from: title texts in
// the dialogs' rich-text styles, value labels the user can select and copy,
// and a row of title, fixed gap and value in a grid.
#ifndef DASHBOARD_DETAILSROWS_H
#define DASHBOARD_DETAILSROWS_H

#include <QGridLayout>
#include <QLabel>
#include <QSizePolicy>
#include <QString>

namespace details {

// A value can be selected with mouse and keyboard, and its links followed.
inline constexpr Qt::TextInteractionFlags kValueInteraction =
    Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse;

// The title texts, translated in the dialog's context: a bold row title,
// a section heading, and an indented field title.
QString boldTitle(const char *context, const char *title);
QString headingTitle(const char *context, const char *title);
QString fieldTitle(const char *context, const char *title);

// A label of the dialog with its object name.
QLabel *makeLabel(QWidget *dialog, const char *name);
// A value label: selectable, with the given size policy.
QLabel *makeValue(QWidget *dialog, const char *name, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical);

// One row from column `column` on: the title, a fixed gap of `gap` pixels
// high, the value.
struct RowPlacement {
    int gap = 20;
    Qt::Alignment title = {};
    Qt::Alignment value = {};
};
void addRow(QGridLayout *grid, int row, int column, QWidget *title, QWidget *value, RowPlacement placement = {});

}  // namespace details

#endif
