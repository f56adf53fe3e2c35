// A popover: a small window shown beside a rectangle of a view (on its left
// or right edge), closed by a click outside it; closing calls back once.
#ifndef HALVANE_GUIKIT_POPOVER_H
#define HALVANE_GUIKIT_POPOVER_H

#include <QFrame>

#include <functional>

namespace halvane::gui {

class Popover : public QFrame {
    Q_OBJECT
public:
    enum class Edge { MinX = 0, MaxX = 2 };

    explicit Popover(QWidget *content = nullptr, QWidget *parent = nullptr);
    void setContent(QWidget *content);
    // Shows the popover next to rect (in view's coordinates) on that edge.
    void showRelativeToRect(const QRect &rect, QWidget *view, Edge edge);
    void setDidClose(std::function<void()> didClose) { didClose_ = std::move(didClose); }
    // Where the popover's top-left corner goes for rect in global coordinates.
    // With the screen's available area: on the other edge when the asked one
    // has no room there, and moved inside the area as far as it fits.
    static QPoint placement(const QRect &globalRect, QSize size, Edge edge, const QRect &screen = QRect());

protected:
    void hideEvent(QHideEvent *event) override;

private:
    std::function<void()> didClose_;
    bool shown_ = false;
};

}  // namespace halvane::gui

#endif
