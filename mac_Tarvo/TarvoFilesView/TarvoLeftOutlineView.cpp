#include "TarvoLeftOutlineView.h"

#include "LeftOutlineViewController.h"
#include "TarvoOutlineView.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>

TarvoLeftOutlineView::TarvoLeftOutlineView(LeftOutlineViewController *controller, QWidget *parent)
    : QTreeView(parent), controller_(controller)
{
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::CopyAction);
}

void TarvoLeftOutlineView::startDrag(Qt::DropActions)
{
    if (!controller_)
        return;
    QDrag *drag = controller_->makeDragForSelection();
    if (!drag)
        return;
    // The files stay where they are, whatever the target answers.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    if (controller_)
        controller_->dragEnded();
}

void TarvoLeftOutlineView::dragEnterEvent(QDragEnterEvent *event)
{
    // The answer may change from row to row: every drag is looked at.
    event->accept();
}

void TarvoLeftOutlineView::dragMoveEvent(QDragMoveEvent *event)
{
    const bool fromOutline = qobject_cast<TarvoOutlineView *>(event->source()) != nullptr;
    if (!controller_ ||
        controller_->validateDrop(controller_->dropTargetAt(event->pos()), event->mimeData(), fromOutline) ==
            Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void TarvoLeftOutlineView::dropEvent(QDropEvent *event)
{
    const bool fromOutline = qobject_cast<TarvoOutlineView *>(event->source()) != nullptr;
    const bool copyHeld = event->keyboardModifiers() & Qt::ControlModifier;
    if (!controller_ ||
        !controller_->acceptDrop(controller_->dropTargetAt(event->pos()), event->mimeData(), fromOutline, copyHeld)) {
        event->ignore();
        return;
    }
    // The source is told of a copy: a move is the download's own business,
    // and nothing is removed because of the drag itself.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}
