// "Show Info": a popover beside an object's row with its image, name,
// folder, kind, dates and size. Before it shows, missing file information
// is asked of the storage and local copies are looked for, so that the
// panes show them later.
#ifndef TARVO_INFO_POPOVER_H
#define TARVO_INFO_POPOVER_H

#include "TarvoCommandOperations.h"

#include "platform/guikit/popover.h"

#include <QIcon>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class TarvoOutlineView;

// The kind of a stored file by its name's extension ("Image file", ...,
// "xyz file"; " file" without extension).
QString TarvoFileKindForName(const QString &name);
// A date in the long local form, "Unknown" when there is none.
QString TarvoInfoDateText(const TarvoDate &date);

class TarvoInfoPopover {
public:
    // Which outline a view is: the storage pane shows the popover on the
    // row's right side, the folder tree on its left, others not at all.
    enum class Pane { Storage, FolderTree, Other };

    struct Info {
        halvane::gui::Popover::Edge edge = halvane::gui::Popover::Edge::MaxX;
        QIcon image;
        QString name;
        QString path;
        QString kind;
        QString created;
        QString modified;
        QString sizeCaption;
        QString sizeText;
    };

    TarvoInfoPopover(TarvoCommandOperations &operations, std::function<QIcon(const TarvoTreeNodePtr &)> image);
    ~TarvoInfoPopover();

    // The values for a node (none for the storage root, where only the
    // lookup for its files starts), with the reads and lookups they need.
    std::optional<Info> infoForNode(Pane pane, const TarvoTreeNodePtr &node);
    // Shows the popover beside the node's row of the outline view.
    void showPopoverInfo(TarvoOutlineView *view, Pane pane, const TarvoTreeNodePtr &node);
    // The popover while it is open (tests read its fields).
    halvane::gui::Popover *popover() const { return popover_; }
    QLabel *field(const char *name) const;

private:
    TarvoCommandOperations &operations_;
    std::function<QIcon(const TarvoTreeNodePtr &)> image_;
    QPointer<halvane::gui::Popover> popover_;
};

#endif
