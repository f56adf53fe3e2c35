// The standard error box: a critical message titled with the dashboard's
// name, run modally over parent.
#ifndef DASHBOARD_ERRORBOX_H
#define DASHBOARD_ERRORBOX_H

#include <QString>

class QWidget;

int errorBox(QWidget *parent, const QString &text);

#endif
