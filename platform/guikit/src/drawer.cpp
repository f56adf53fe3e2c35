/*
 * Puts the drawer into the main window as a dock widget in its edge's area, hidden until opened.
 * size_ holds the content size. setContentSize passes one dimension to the window through
 * resizeDocks, but only while the drawer is open. resizeEvent sends mouse-driven changes back
 * through userResized and the delegate, and settingSize_ marks the drawer's own resizes.
 */
#include "platform/guikit/drawer.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QResizeEvent>

namespace halvane::gui {

namespace {
// The Bottom case falls through to the final return.
Qt::DockWidgetArea areaFor(Drawer::Edge edge)
{
    switch (edge) {
    case Drawer::Edge::Left:
        return Qt::LeftDockWidgetArea;
    case Drawer::Edge::Right:
        return Qt::RightDockWidgetArea;
    case Drawer::Edge::Bottom:
        break;
    }
    return Qt::BottomDockWidgetArea;
}
}  // namespace

Drawer::Drawer(QMainWindow *window, Edge edge, QWidget *content) : QDockWidget(window), window_(window), edge_(edge)
{
    // With no features it cannot be closed, floated or moved; the empty title-bar widget hides the
    // title.
    setFeatures(QDockWidget::NoDockWidgetFeatures);
    setTitleBarWidget(new QWidget(this));
    setAllowedAreas(areaFor(edge));
    if (content)
        setWidget(content);
    window_->addDockWidget(areaFor(edge), this);
    hide();
}

void Drawer::open()
{
    if (open_)
        return;
    if (delegate_)
        delegate_->drawerWillOpen(this);
    open_ = true;
    show();
    // The stored size is applied again once the dock is shown.
    setContentSize(size_);
}

void Drawer::close()
{
    if (!open_)
        return;
    open_ = false;
    hide();
    if (delegate_)
        delegate_->drawerDidClose(this);
}

QSizeF Drawer::contentSize() const { return size_; }

void Drawer::setContentSize(QSizeF size)
{
    size_ = size;
    // While closed, only the stored size changes; open applies it later.
    if (!open_ || !window_)
        return;
    // resizeDocks triggers resizeEvent, and this flag keeps that from counting as a user resize.
    settingSize_ = true;
    // Only one dimension reaches the window, truncated to int: a height of 120.7 becomes 120.
    if (edge_ == Edge::Bottom)
        window_->resizeDocks({this}, {int(size.height())}, Qt::Vertical);
    else
        window_->resizeDocks({this}, {int(size.width())}, Qt::Horizontal);
    settingSize_ = false;
}

void Drawer::userResized(QSizeF size)
{
    if (delegate_)
        size = delegate_->drawerWillResizeContents_toSize(this, size);
    if (open_)
        size_ = size;
}

void Drawer::resizeEvent(QResizeEvent *event)
{
    QDockWidget::resizeEvent(event);
    // Only a drag of the drawer's edge is the user's resize; the window's
    // own changes of size are not.
    if (settingSize_ || !open_ || !isVisible() || QGuiApplication::mouseButtons() == Qt::NoButton)
        return;
    const QSize now = event->size();
    const QSize before = event->oldSize();
    const bool changed = edge_ == Edge::Bottom ? now.height() != before.height() : now.width() != before.width();
    // An invalid old size is not a drag. The other dimension comes from size_: a right drawer
    // dragged to 260 wide with size_ (200, 400) passes (260, 400).
    if (changed && before.isValid())
        userResized(QSizeF(edge_ == Edge::Bottom ? size_.width() : now.width(),
                           edge_ == Edge::Bottom ? now.height() : size_.height()));
}

}  // namespace halvane::gui
