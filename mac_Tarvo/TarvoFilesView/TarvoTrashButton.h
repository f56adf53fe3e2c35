// The trash button beside the storage pane: its image tells the state of the
// current vault's trash, its on/off state whether the pane shows the trash;
// it offers "Open Trash" and "Empty Trash", and storage objects dragged onto
// it move into the trash.
#ifndef TARVO_TRASH_BUTTON_H
#define TARVO_TRASH_BUTTON_H

#include "TarvoCoreObject.h"

#include <QToolButton>

#include <functional>
#include <string>
#include <vector>

class QMenu;
class QMimeData;
class QProgressBar;

// What the button shows, from the storage tree.
struct TarvoTrashState {
    bool visible = false;  // and enabled
    bool animating = false;
    std::string image;  // "trashBlack", "trashEmpty", "trashFull"; empty while animating or hidden
    bool on = false;    // the storage pane shows the trash or a folder inside it

    bool operator==(const TarvoTrashState &) const = default;
};

// storageRoot: the storage tree (none before authentication); trash: the
// current vault's trash node (none without a vault or trash folder);
// paneRoot: the root the storage pane shows.
TarvoTrashState TarvoTrashStateFor(const TarvoTreeNodePtr &storageRoot, const TarvoTreeNodePtr &trash,
                                   const TarvoTreeNodePtr &paneRoot);

// Whether a drag may end on the trash: the source allows the move, there
// is a trash, the drag carries the storage panes' private format and keys,
// and no key names the trash or something inside it. Keys of nodes that are
// gone are logged and skipped.
bool TarvoTrashAcceptsDrag(Qt::DropActions possible, const QMimeData *data, const TarvoTreeNodePtr &trash,
                           const std::vector<TarvoObjectKey> &draggedKeys);

class TarvoTrashButton : public QToolButton {
    Q_OBJECT
public:
    // The sources the button reads on every refresh, and where its drops and
    // menu commands go.
    struct Hooks {
        std::function<TarvoTreeNodePtr()> storageRoot;
        std::function<TarvoTreeNodePtr()> trashNode;
        std::function<TarvoTreeNodePtr()> paneRoot;
        std::function<std::vector<TarvoObjectKey>()> draggedKeys;
        std::function<void(const std::vector<TarvoObjectKey> &)> trash;  // move into the trash
        std::function<void(const QString &title)> menuAction;            // "Open Trash", "Empty Trash"
        std::function<QIcon(const std::string &)> icon;
    };

    explicit TarvoTrashButton(QWidget *parent = nullptr);
    // Stores the hooks and the indicator beside the button, then refreshes.
    void setViewController(Hooks hooks, QProgressBar *progressIndicator);

    void refresh();
    void hide();
    const TarvoTrashState &state() const { return state_; }
    bool highlighted() const { return highlighted_; }
    // The context menu, or none without a current vault's trash.
    QMenu *menuForEvent();

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void startAnimation();
    void stopAnimation();

    Hooks hooks_;
    QProgressBar *progressIndicator_ = nullptr;
    TarvoTrashState state_;
    bool highlighted_ = false;
    bool accepted_ = false;
};

#endif
