/*
 * A rich-text label holding one link, which Qt opens externally when clicked or activated by
 * keyboard.
 */
#include "dialogs/HyperlinkField.h"

#include <QCursor>

namespace VEXLOR {

HyperlinkField::HyperlinkField(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setOpenExternalLinks(true);
    setCursor(Qt::PointingHandCursor);
    setWordWrap(false);
}

void HyperlinkField::setLink(const QString &address, const QString &text)
{
    target = address;
    // Escaping both parts stops a quote in the address or markup in the text from changing the
    // link; target keeps the unescaped address.
    setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), text.toHtmlEscaped()));
}

}  // namespace VEXLOR
