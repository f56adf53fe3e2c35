#include "platform/guikit/popover.h"

#include <QVBoxLayout>

namespace halvane::gui {

Popover::Popover(QWidget *content, QWidget *parent) : QFrame(parent, Qt::Popup)
{
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    if (content)
        setContent(content);
}

void Popover::setContent(QWidget *content)
{
    layout()->addWidget(content);
}

QPoint Popover::placement(const QRect &globalRect, QSize size, Edge edge)
{
    const int y = globalRect.center().y() - size.height() / 2;
    if (edge == Edge::MinX)
        return {globalRect.left() - size.width(), y};
    return {globalRect.right() + 1, y};
}

void Popover::showRelativeToRect(const QRect &rect, QWidget *view, Edge edge)
{
    adjustSize();
    const QRect global(view ? view->mapToGlobal(rect.topLeft()) : rect.topLeft(), rect.size());
    move(placement(global, size(), edge));
    shown_ = true;
    show();
}

void Popover::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    if (shown_) {
        shown_ = false;
        if (didClose_)
            didClose_();
    }
}

}  // namespace halvane::gui
