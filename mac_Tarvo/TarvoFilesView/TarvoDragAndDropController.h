// Drag and drop of the storage panes: what a drag carries, which drops each
// pane takes, and what an accepted drop starts (a copy or move inside the
// storage, an upload of local files, a download into a local folder).
// Storage drags carry the panes' private format with no data; the keys of
// the dragged objects travel in the core's dragged-node list. Files from the
// local pane or the file manager travel as `text/uri-list`.
#ifndef TARVO_DRAG_AND_DROP_CONTROLLER_H
#define TARVO_DRAG_AND_DROP_CONTROLLER_H

#include "TarvoCommandOperations.h"
#include "TarvoCoreObject.h"

#include <QFont>
#include <QIcon>
#include <QModelIndex>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <Qt>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDrag;
class QMimeData;
class QWidget;
class QObject;

// Which transfer a drop starts; decides the move flag.
enum class TarvoDropKind { StorageToStorage, FilesToStorage, StorageToLocal, StorageToFileManager };

// The move flag: `copyHeld` is the copy modifier (Ctrl) of the drag;
// `setting` the value of "defaulDragAndDropAction" for storage drops and of
// "defaulUploadAction" for uploads (not read otherwise).
bool TarvoDropMoveFlag(TarvoDropKind kind, bool copyHeld, const std::string &setting);

// The private format of storage drags.
QString TarvoStorageDragType();

// A storage drag: it comes from one of our outlines, keys are dragged, and
// the data carries the private format.
bool TarvoDragIsLocal(bool sourceIsOutline, const std::vector<TarvoObjectKey> &draggedKeys, const QMimeData *data);

// Validation of a drop on a storage pane: `item` the row dropped on (none:
// the pane's top row `paneRoot`), `childIndex` -1 for a drop onto the row,
// else between its children. Qt::MoveAction accepts, Qt::IgnoreAction refuses.
Qt::DropAction TarvoValidateStorageDrop(const TarvoTreeNodePtr &item, const TarvoTreeNodePtr &paneRoot, int childIndex,
                                        bool storageDrag, const std::vector<TarvoObjectKey> &draggedKeys);
// Validation of a drop on the local pane: only storage drags onto a folder.
Qt::DropAction TarvoValidateLocalDrop(bool targetIsFile, bool storageDrag);

// The image a drag of rows shows beside the pointer: each row's icon and
// name, one under the other; past `TarvoDragImageRows` rows a last line
// says how many more there are, and a drag of several rows carries their
// number in a badge. A null pixmap for no rows.
struct TarvoDragRow {
    QIcon icon;
    QString name;
};
constexpr int TarvoDragImageRows = 6;
QPixmap TarvoDragPixmap(const std::vector<TarvoDragRow> &rows, const QFont &font);
// The drag of a pane's rows (in the order shown, already filtered):
// `data` is what it carries, the image shows the rows' icons and names
// beside the pointer. The caller runs it.
QDrag *TarvoMakeRowsDrag(QWidget *source, std::unique_ptr<QMimeData> data, const QModelIndexList &rows);

class TarvoDragAndDropController {
public:
    // What a drop starts goes through the pane's operations (asked for at
    // each drop, so that a pane may change them), with the pane's sender.
    using Operations = std::function<TarvoCommandOperations &()>;
    TarvoDragAndDropController(Operations operations, TarvoSenderPtr sender);
    TarvoDragAndDropController(TarvoCommandOperations &operations, TarvoSenderPtr sender);
    ~TarvoDragAndDropController();
    TarvoDragAndDropController(const TarvoDragAndDropController &) = delete;
    TarvoDragAndDropController &operator=(const TarvoDragAndDropController &) = delete;

    // Start of a drag of storage nodes: the keys go to the dragged-node list
    // and the data carries the private format; the local copies of
    // downloaded files go as `text/uri-list`, so that the file manager can
    // take them. Local nodes (with a local file) go as `text/uri-list` only,
    // and the dragged-node list is emptied.
    std::unique_ptr<QMimeData> mimeDataForNodes(const std::vector<TarvoTreeNodePtr> &nodes);
    // Start of a drag of local files (the local pane's rows): the files as
    // `text/uri-list`; keys left for a paste are forgotten, so that they
    // never pass for the dragged files.
    std::unique_ptr<QMimeData> mimeDataForFiles(const QStringList &paths);

    // Accepting a drop on a storage pane (target: the row, or the top row).
    void acceptStorageDrop(const TarvoTreeNodePtr &target, bool storageDrag, const QMimeData *data, bool copyHeld);
    // Accepting a storage drag on a local folder.
    void acceptLocalDrop(const std::string &folder, bool copyHeld);
    // End of any drag: forgets the dragged keys. Nothing is ever deleted
    // at the end of a drag, whatever the drop target answered.
    void dragEnded();

    // Milliseconds before a copy, move or upload starts, and after the read
    // before a download.
    int transferDelay = 300;
    int downloadDelay = 100;
    // A drop between the rows under the storage pane's shown folder goes to
    // that folder's parent. The folder tree shows no such top row: a drop
    // onto the folder that the storage pane happens to show goes into it.
    bool shownRootDropsGoToParent = true;

private:
    void later(int ms, std::function<void()> fn);

    Operations operations_;
    TarvoSenderPtr sender_;
    // The context of the delayed transfers: they die with the controller.
    std::unique_ptr<QObject> timers_;
};

#endif
