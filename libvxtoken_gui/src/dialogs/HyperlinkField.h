// A link in a dialog: the one label that shows rich text, made only from a
// fixed address and text (both escaped), that opens the address in the
// user's browser when clicked. The pointing-hand cursor is shown over it.
#ifndef VXTOKEN_GUI_DIALOGS_HYPERLINKFIELD_H
#define VXTOKEN_GUI_DIALOGS_HYPERLINKFIELD_H

#include <QLabel>
#include <QString>

namespace VEXLOR {

class HyperlinkField : public QLabel {
    Q_OBJECT
public:
    explicit HyperlinkField(QWidget *parent);
    void setLink(const QString &address, const QString &text);
    QString address() const { return target; }

private:
    QString target;
};

}  // namespace VEXLOR

#endif
