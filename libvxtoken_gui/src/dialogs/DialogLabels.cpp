/*
 * Builds the dialogs' plain-text labels, sets their text colour, and widens a label's minimum
 * width to fit its widest word.
 */
#include "dialogs/DialogLabels.h"

#include <QFontMetrics>
#include <QPalette>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace VEXLOR {

QLabel *makePlainLabel(const QString &text, QWidget *parent, const char *objectName, bool wrap)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setText(text);
    return label;
}

void setLabelColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void fitLongestWord(QLabel *label, int maxWidth)
{
    const QFontMetrics metrics(label->font());
    int widest = 0;
    // Splits on runs of whitespace; empty pieces are dropped.
    const QStringList words = label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (const QString &word : words)
        widest = std::max(widest, metrics.horizontalAdvance(word));
    // A little room for the label's own margin.
    widest += 2;
    // Only ever grows the minimum. A widest word of 700 px gives 702, which is set as 640 when
    // maxWidth is 640; a word of 250 px against a minimum of 278 changes nothing.
    if (widest > label->minimumWidth())
        label->setMinimumWidth(std::min(widest, maxWidth));
}

}  // namespace VEXLOR
