#include "platform/guikit/popover.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace halvane::gui {

// A popover draws its own edge; without FramelessWindowHint a platform may
// add a frame around it and shift it off the place worked out for it.
Popover::Popover(QWidget *content, QWidget *parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    if (content)
        setContent(content);
}

void Popover::setContent(QWidget *content) { layout()->addWidget(content); }

QPoint Popover::placement(const QRect &globalRect, QSize size, Edge edge, const QRect &screen)
{
    const int y = globalRect.center().y() - size.height() / 2;
    const int left = globalRect.left() - size.width();
    const int right = globalRect.right() + 1;
    if (!screen.isValid())
        return {edge == Edge::MinX ? left : right, y};
    // The asked edge while the popover fits beside it, else the other edge
    // when it fits there; when neither does, the side with more room.
    const bool fitsLeft = left >= screen.left();
    const bool fitsRight = right + size.width() - 1 <= screen.right();
    bool onLeft = edge == Edge::MinX;
    if (onLeft && !fitsLeft && fitsRight)
        onLeft = false;
    else if (!onLeft && !fitsRight && fitsLeft)
        onLeft = true;
    else if (!fitsLeft && !fitsRight)
        onLeft = globalRect.left() - screen.left() > screen.right() - globalRect.right();
    QPoint at(onLeft ? left : right, y);
    // Never beyond the area; a popover larger than the area keeps its
    // top-left corner on it.
    at.setX(std::max(screen.left(), std::min(at.x(), screen.right() + 1 - size.width())));
    at.setY(std::max(screen.top(), std::min(at.y(), screen.bottom() + 1 - size.height())));
    return at;
}

void Popover::showRelativeToRect(const QRect &rect, QWidget *view, Edge edge)
{
    adjustSize();
    const QRect global(view ? view->mapToGlobal(rect.topLeft()) : rect.topLeft(), rect.size());
    QRect area;
    if (const QScreen *screen = view ? view->screen() : QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    move(placement(global, size(), edge, area));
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
