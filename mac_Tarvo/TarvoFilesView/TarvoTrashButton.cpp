/*
 * Turns the storage tree's trash node into the button's look, and turns drags and menu picks on
 * the button into calls back through the hooks. TarvoTrashStateFor and TarvoTrashAcceptsDrag
 * depend only on their arguments; the button calls them on refresh and on drag entry, and reads
 * every source through Hooks at that moment. setViewController must come first, because until then
 * the hooks are empty and refresh hides the button. A drop is checked again on its own rather than
 * trusting the entry check, and the move itself is left to the trash hook.
 */
#include "TarvoTrashButton.h"

#include "TarvoLog.h"
#include "TarvoPasteboard.h"

#include "platform/guikit/pasteboard.h"
#include "TarvoMenuTitles.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>

TarvoTrashState TarvoTrashStateFor(const TarvoTreeNodePtr &storageRoot, const TarvoTreeNodePtr &trash,
                                   const TarvoTreeNodePtr &paneRoot)
{
    TarvoTrashState state;
    // With no storage tree or no trash, the default state is returned: hidden, not animating, no
    // image, off.
    if (!storageRoot || !trash)
        return state;
    state.visible = true;
    // An ongoing operation on the trash wins over the image, which stays empty so that refresh
    // shows the busy indicator instead.
    if (trash->isInProcess())
        state.animating = true;
    else if (trash->isBlackFolder())
        state.image = "trashBlack";
    else
        state.image = trash->childNodes().empty() ? "trashEmpty" : "trashFull";
    // The state is on when the pane shows the trash itself or any folder below it; with no pane
    // root it is off.
    state.on = paneRoot && (paneRoot == trash || paneRoot->isDescendantOf(trash));
    return state;
}

bool TarvoTrashAcceptsDrag(Qt::DropActions possible, const QMimeData *data, const TarvoTreeNodePtr &trash,
                           const std::vector<TarvoObjectKey> &draggedKeys)
{
    if (!(possible & Qt::MoveAction) || !trash || !data)
        return false;
    // Only drags from the storage panes carry this private type, so drags from elsewhere are
    // refused here.
    if (!data->hasFormat(halvane::gui::privatePasteboardType(TarvoCustomOutlineViewPboardType)))
        return false;
    if (draggedKeys.empty())
        return false;
    const auto trashPath = trash->indexPath();
    // One key at or below the trash refuses the whole drag: a folder outside the trash together
    // with a file already trashed gives false. Keys whose nodes are gone are only logged, so a
    // drag made only of such keys is still accepted.
    for (const auto key : draggedKeys) {
        const auto node = TarvoTreeNode::objectForKey(key);
        if (!node) {
            TLogError("Internal error: draggedNode %u is not valid", key);
            continue;
        }
        if (node->indexPath().isDescendantOfIndexPath(trashPath))
            return false;
    }
    return true;
}

TarvoTrashButton::TarvoTrashButton(QWidget *parent) : QToolButton(parent)
{
    setCheckable(true);
    setAutoRaise(true);
    setIconSize(QSize(22, 22));
    // The base hide is called directly; the button stays hidden and disabled until refresh finds a
    // trash through the hooks.
    QToolButton::hide();
    setEnabled(false);
}

void TarvoTrashButton::setViewController(Hooks hooks, QProgressBar *progressIndicator)
{
    hooks_ = std::move(hooks);
    progressIndicator_ = progressIndicator;
    // Drops are taken only from here on, once hooks exist to judge them and to carry them out.
    setAcceptDrops(true);
    refresh();
}

void TarvoTrashButton::refresh()
{
    // Without the storage or trash hook there is nothing to read, so the button takes the same
    // hidden, disabled state as for a missing trash.
    if (!hooks_.storageRoot || !hooks_.trashNode) {
        hide();
        return;
    }
    state_ =
        TarvoTrashStateFor(hooks_.storageRoot(), hooks_.trashNode(), hooks_.paneRoot ? hooks_.paneRoot() : nullptr);
    if (!state_.visible) {
        hide();
        return;
    }
    if (state_.animating) {
        // While busy, the icon is cleared and the separate progress bar stands in for it.
        setIcon(QIcon());
        startAnimation();
    } else {
        stopAnimation();
        setIcon(hooks_.icon ? hooks_.icon(state_.image) : QIcon());
    }
    setToolTip(state_.on ? tr("Showing the trash") : tr("Trash"));
    QToolButton::show();
    setEnabled(true);
    // A click toggles the checkable button only until the next refresh, which puts back state_.on.
    setChecked(state_.on);
}

void TarvoTrashButton::hide()
{
    // Resetting state_ keeps state() in line with the hidden button: not visible and not on.
    state_ = TarvoTrashState{};
    QToolButton::hide();
    setEnabled(false);
    stopAnimation();
}

void TarvoTrashButton::startAnimation()
{
    if (!progressIndicator_)
        return;
    progressIndicator_->setRange(0, 0);  // a busy indicator
    progressIndicator_->show();
}

void TarvoTrashButton::stopAnimation()
{
    if (progressIndicator_)
        progressIndicator_->hide();
}

QMenu *TarvoTrashButton::menuForEvent()
{
    TLogAction("rightClick on trashButton");
    // The hook must be set and must also return a trash node.
    if (!hooks_.trashNode || !hooks_.trashNode())
        return nullptr;
    auto *menu = new QMenu(tr("trashButton context menu"), this);
    // The nullptr in the list marks a separator between the two commands.
    for (const char *title :
         std::initializer_list<const char *>{TarvoMenuTitle::kOpenTrash, nullptr, TarvoMenuTitle::kEmptyTrash}) {
        if (!title) {
            menu->addSeparator();
            continue;
        }
        const QString text = QString::fromUtf8(title);
        // Each action passes its title text to menuAction, and the receiver tells the commands
        // apart by that text.
        menu->addAction(text, this, [this, text] {
            if (hooks_.menuAction)
                hooks_.menuAction(text);
        });
    }
    return menu;
}

void TarvoTrashButton::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = menuForEvent();
    if (!menu)
        return;
    // The menu is parented to the button and deletes itself when closed, so repeated right clicks
    // do not pile up menus.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void TarvoTrashButton::dragEnterEvent(QDragEnterEvent *event)
{
    // The dragged keys come from the hook, not from the mime data, which is only checked for the
    // private format.
    const auto keys = hooks_.draggedKeys ? hooks_.draggedKeys() : std::vector<TarvoObjectKey>{};
    accepted_ = TarvoTrashAcceptsDrag(event->possibleActions(), event->mimeData(),
                                      hooks_.trashNode ? hooks_.trashNode() : nullptr, keys);
    highlighted_ = accepted_;
    // setDown gives the pressed look as the drop highlight; highlighted_ and accepted_ hold the
    // same value here.
    setDown(highlighted_);
    if (accepted_) {
        // A move is asked for even if the source proposed another action.
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TarvoTrashButton::dragLeaveEvent(QDragLeaveEvent *event)
{
    highlighted_ = false;
    setDown(false);
    event->accept();
}

void TarvoTrashButton::dropEvent(QDropEvent *event)
{
    highlighted_ = false;
    setDown(false);
    // The drop is judged anew from the current hooks instead of accepted_: there must be a trash,
    // the private format, some keys and a trash hook.
    const auto trash = hooks_.trashNode ? hooks_.trashNode() : nullptr;
    const auto keys = hooks_.draggedKeys ? hooks_.draggedKeys() : std::vector<TarvoObjectKey>{};
    const bool carries = event->mimeData() &&
        event->mimeData()->hasFormat(halvane::gui::privatePasteboardType(TarvoCustomOutlineViewPboardType));
    if (!trash || !carries || keys.empty() || !hooks_.trash) {
        event->ignore();
        return;
    }
    // The move itself is done by the trash hook; the button only hands over the keys.
    hooks_.trash(keys);
    event->setDropAction(Qt::MoveAction);
    event->accept();
}
