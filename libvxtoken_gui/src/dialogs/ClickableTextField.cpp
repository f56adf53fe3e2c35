/*
 * Builds the blue, underlined link label and sends its left clicks to the owning PluginWindow's
 * generate().
 */
#include "dialogs/ClickableTextField.h"

#include <QCursor>
#include <QFont>
#include <QMouseEvent>

#include "dialogs/DialogLabels.h"
#include "dialogs/PluginWindow.h"

namespace VEXLOR {

ClickableTextField::ClickableTextField(const QString &text, QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setWordWrap(false);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    setLabelColor(this, QColor(Qt::blue));
    setCursor(Qt::PointingHandCursor);
    setText(text);
}

void ClickableTextField::mousePressEvent(QMouseEvent *event)
{
    // Other buttons keep QLabel's default handling. A left click is accepted so it does not reach
    // the parent widget.
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    event->accept();
    // window() is the top-level widget; when that is not a PluginWindow, the click does nothing.
    if (auto *owner = qobject_cast<PluginWindow *>(window()))
        owner->generate();
}

}  // namespace VEXLOR
