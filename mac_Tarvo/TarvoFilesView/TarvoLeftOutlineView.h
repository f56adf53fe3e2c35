// The local pane's outline view.
#ifndef TARVO_LEFT_OUTLINE_VIEW_H
#define TARVO_LEFT_OUTLINE_VIEW_H

#include <QPointer>
#include <QTreeView>

class LeftOutlineViewController;

// The local pane's outline: a drag of its rows carries the files, and
// drops go through the pane's rules.
class TarvoLeftOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit TarvoLeftOutlineView(LeftOutlineViewController *controller, QWidget *parent = nullptr);

protected:
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QPointer<LeftOutlineViewController> controller_;
};

#endif
