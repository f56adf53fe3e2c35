// A plain-text label that acts as a link: a click asks its window to
// generate an access code (PluginWindow::generate). Shown blue and
// underlined.
#ifndef VXTOKEN_GUI_DIALOGS_CLICKABLETEXTFIELD_H
#define VXTOKEN_GUI_DIALOGS_CLICKABLETEXTFIELD_H

#include <QLabel>

class QMouseEvent;

namespace VEXLOR {

class ClickableTextField : public QLabel {
    Q_OBJECT
public:
    explicit ClickableTextField(const QString &text, QWidget *parent);

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

}  // namespace VEXLOR

#endif
