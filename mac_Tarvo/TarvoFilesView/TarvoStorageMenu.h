// The context menu of the storage panes, built from what the menu acts on:
// the items, their order, separators and enabled states. The titles are the
// commands the files view performs.
#ifndef TARVO_STORAGE_MENU_H
#define TARVO_STORAGE_MENU_H

#include "TarvoCoreObject.h"

#include <functional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

struct TarvoMenuItem {
    std::string title;  // empty: a separator
    bool enabled = true;
    std::vector<TarvoMenuItem> submenu;
    bool separator() const { return title.empty(); }
    bool operator==(const TarvoMenuItem &) const = default;
};

// One object the menu acts on.
struct TarvoMenuObject {
    bool isRoot = false;
    bool isVault = false;
    bool isFolder = false;  // root, vault or folder
    bool isFile = false;
    bool isBlackFolder = false;  // shown as not read
    bool isTrashFolder = false;  // the current vault's trash folder
    bool hasSourcePath = false;
    bool hasSubFolders = false;
    bool hasSubSubFolders = false;

    static TarvoMenuObject forNode(const TarvoTreeNodePtr &node);
};

struct TarvoMenuInput {
    std::vector<TarvoMenuObject> objects;  // one per target row
    long row = -1;                         // the clicked row of a single object; -1 below the last row
    bool trashView = false;
    bool findAllowed = false;  // "enableMetaDataQuery" on and "automaticMetaDataQuery" off
    bool moveToTrashOnDelete = true;
    bool hasTrashFolderName = true;
    bool pasteAvailable = false;  // files on the clipboard or objects held for paste
    bool processesRunning = false;
    bool developerKeys = false;  // the developer modifier alone
};

std::vector<TarvoMenuItem> TarvoStorageMenuItems(const TarvoMenuInput &in);

// A menu of the items; each chosen item calls `chosen` with its title.
QMenu *TarvoStorageMenuBuild(const std::vector<TarvoMenuItem> &items,
                             const std::function<void(const std::string &)> &chosen, QWidget *parent);

#endif
