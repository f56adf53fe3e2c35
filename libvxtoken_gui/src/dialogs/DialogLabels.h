// Labels of the dialogs. Every text a dialog shows may come from outside
// (service names from tickets, server messages, key names, the host's texts),
// so labels are made plain-text only: markup in them is shown as written.
#ifndef VXTOKEN_GUI_DIALOGS_DIALOGLABELS_H
#define VXTOKEN_GUI_DIALOGS_DIALOGLABELS_H

#include <QLabel>
#include <QString>

namespace VEXLOR {

// A plain-text label, wrapped at word boundaries when wrap is set.
QLabel *makePlainLabel(const QString &text, QWidget *parent, const char *objectName, bool wrap = true);

// Sets the label's colour (text role).
void setLabelColor(QLabel *label, const QColor &color);

// Outside text may hold words wider than a dialog; such a label asks for the
// width of its longest word (up to maxWidth) so that nothing is cut off.
void fitLongestWord(QLabel *label, int maxWidth);

}  // namespace VEXLOR

#endif
