// A drawer: a panel on one edge of a main window that opens and closes, with
// a content size the user may drag, a minimum content size and a delegate
// told before it opens, after it closed and when the user resizes it.
#ifndef HALVANE_GUIKIT_DRAWER_H
#define HALVANE_GUIKIT_DRAWER_H

#include <QDockWidget>
#include <QSizeF>

class QMainWindow;

namespace halvane::gui {

class Drawer;

class DrawerDelegate {
public:
    virtual ~DrawerDelegate() = default;
    virtual void drawerWillOpen(Drawer *) {}
    virtual void drawerDidClose(Drawer *) {}
    // The size the drawer takes; the delegate may answer another.
    virtual QSizeF drawerWillResizeContents_toSize(Drawer *, QSizeF size) { return size; }
};

class Drawer : public QDockWidget {
    Q_OBJECT
public:
    enum class Edge { Left, Right, Bottom };

    Drawer(QMainWindow *window, Edge edge, QWidget *content = nullptr);

    Edge edge() const { return edge_; }
    void setDelegate(DrawerDelegate *delegate) { delegate_ = delegate; }
    void open();
    void close();
    bool isOpen() const { return open_; }
    // Width of a side drawer, height of a bottom drawer, and both.
    QSizeF contentSize() const;
    void setContentSize(QSizeF size);
    QSizeF minContentSize() const { return minSize_; }
    void setMinContentSize(QSizeF size) { minSize_ = size; }

    // A resize by the user: goes through the delegate (tests call it too).
    void userResized(QSizeF size);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QMainWindow *window_;
    Edge edge_;
    DrawerDelegate *delegate_ = nullptr;
    bool open_ = false;
    bool settingSize_ = false;
    QSizeF size_;
    QSizeF minSize_;
};

}  // namespace halvane::gui

#endif
