/*
 * Turns tree nodes into flag records (forNode), decides a storage context menu as a flat list of
 * items from those flags and the menu's context (TarvoStorageMenuItems), and builds a QMenu from
 * that list (TarvoStorageMenuBuild). Separators are items with an empty title. A menu for one
 * object depends on its clicked row (-1 below the rows, 0 the top row) and on the trash view,
 * while a menu for several objects depends on whether any or all of them qualify. Each chosen
 * action reports its title to the caller.
 */
#include "TarvoStorageMenu.h"
#include "TarvoWindowsCore.h"

#include "TarvoCore.h"
#include "TarvoMenuTitles.h"

#include <QMenu>

#include <algorithm>

TarvoMenuObject TarvoMenuObject::forNode(const TarvoTreeNodePtr &node)
{
    TarvoMenuObject o;
    if (!node)
        return o;
    const auto object = node->coreObject();
    o.isRoot = node->isRoot();
    o.isVault = node->isVault();
    o.isFolder = node->isFolder();
    // isFile needs a core object that is not a folder, so a node without an object is never a
    // file.
    o.isFile = object && !object->isFolder();
    o.isBlackFolder = node->isBlackFolder();
    // The trash folder is recognised by comparing node identity with the shared core's current
    // vault trash node.
    o.isTrashFolder = node == TarvoWindowsCoreShared().currentVaultTrashNode();
    o.hasSourcePath = object && object->sourcePath.has_value();
    o.hasSubFolders = node->hasSubFolders();
    o.hasSubSubFolders = node->hasSubSubFolders();
    return o;
}

namespace {

// Builds the menu group by group; a separator goes only between groups
// that placed something.
class Builder {
public:
    // last holds the group of the most recent item. The developer and clean-up sections use it to
    // add a separator only after an Expand or Find group, because the other groups end with their
    // own separator.
    enum Group { None, Expand, Find, Developer, Other };
    void add(const std::string &title, bool enabled = true, Group group = Other,
             std::vector<TarvoMenuItem> submenu = {})
    {
        items.push_back({title, enabled, std::move(submenu)});
        last = group;
    }
    void separator()
    {
        items.push_back({});
        last = None;
    }
    std::vector<TarvoMenuItem> items;
    Group last = None;
};

}  // namespace

std::vector<TarvoMenuItem> TarvoStorageMenuItems(const TarvoMenuInput &in)
{
    Builder m;
    // No objects gives an empty menu.
    if (in.objects.empty())
        return {};
    const bool T = in.trashView;
    const bool single = in.objects.size() == 1;
    bool expandGroup = false;
    bool offerHistory = false;
    bool findFiles = false, findFile = false;
    bool cleanUp = false;

    if (single) {
        const TarvoMenuObject &o = in.objects.front();
        // R >= 0 offers Show Info and the history. R > 0 (a row below the top row) is needed for
        // Copy, Download, Rename, Find File and Clean Up.
        const long R = in.row;
        if (R >= 0) {
            m.add(TarvoMenuTitle::kShowInfo);
            m.separator();
        }
        m.add(TarvoMenuTitle::kCopy, R > 0);
        // Paste gets a submenu only for a folder outside the trash view while something can be
        // pasted; otherwise it appears disabled.
        if (!T && o.isFolder && in.pasteAvailable)
            m.add(TarvoMenuTitle::kPaste, true, Builder::Other,
                  {{TarvoMenuTitle::kPasteCopy, true, {}}, {TarvoMenuTitle::kMoveItems, true, {}}});
        else
            m.add(TarvoMenuTitle::kPaste, false);
        m.separator();
        m.add(TarvoMenuTitle::kDownload, !T && R > 0 && !o.isVault);
        m.add(TarvoMenuTitle::kUpload, !T && o.isFolder);
        m.separator();
        // group4 makes the separator appear only when Rename or Create Folder was added. In the
        // trash view neither is added, so no extra separator follows.
        bool group4 = false;
        if (!T && R > 0 && !o.isVault) {
            m.add(TarvoMenuTitle::kRename);
            group4 = true;
        }
        if (!T && !o.isBlackFolder) {
            m.add(TarvoMenuTitle::kCreateFolder);
            group4 = true;
        }
        if (group4)
            m.separator();
        // Folders that can be trashed exclude vaults, the trash folder itself and the root; files
        // always qualify.
        const bool trashable = o.isFile || (o.isFolder && !o.isVault && !o.isTrashFolder && !o.isRoot);
        if (!T && trashable && in.hasTrashFolderName && in.moveToTrashOnDelete) {
            m.add(TarvoMenuTitle::kMoveToTrash);
            m.separator();
        }
        bool group6 = false;
        // Delete is always offered in the trash view; outside it, every object but a vault gets
        // it.
        if (T || !o.isVault) {
            m.add(TarvoMenuTitle::kDelete);
            group6 = true;
        }
        if (T) {
            m.add(TarvoMenuTitle::kPutBack, o.hasSourcePath);
            group6 = true;
        }
        if (group6)
            m.separator();
        // A folder not yet read gets all three expand commands. A read folder gets Refresh, plus
        // Expand All only when it has subfolders, and Expand All Recursively only when they have
        // subfolders too.
        if (!o.isFile && o.isBlackFolder) {
            for (const char *t :
                 {TarvoMenuTitle::kExpand, TarvoMenuTitle::kExpandAll, TarvoMenuTitle::kExpandAllRecursively})
                m.add(t, true, Builder::Expand);
            expandGroup = true;
        } else if (!o.isFile && o.isFolder) {
            m.add(TarvoMenuTitle::kRefreshContent, true, Builder::Expand);
            if (o.hasSubFolders) {
                m.add(TarvoMenuTitle::kExpandAll, true, Builder::Expand);
                if (o.hasSubSubFolders)
                    m.add(TarvoMenuTitle::kExpandAllRecursively, true, Builder::Expand);
            }
            expandGroup = true;
        }
        findFile = o.isFile && R > 0 && in.findAllowed;
        findFiles = !o.isFile && (o.isBlackFolder || o.isFolder) && in.findAllowed;
        offerHistory = R >= 0;
        cleanUp = R > 0 && o.isVault;
    } else {
        const auto any = [&](auto pred) { return std::any_of(in.objects.begin(), in.objects.end(), pred); };
        const auto all = [&](auto pred) { return std::all_of(in.objects.begin(), in.objects.end(), pred); };
        // Download and Delete need at least one object that is neither the root nor a vault; Move
        // to Trash outside the trash view does not.
        const bool someOrdinary = any([](const TarvoMenuObject &o) { return !o.isRoot && !o.isVault; });
        m.add(TarvoMenuTitle::kCopy);
        m.separator();
        if (!T && someOrdinary) {
            m.add(TarvoMenuTitle::kDownload);
            m.separator();
        }
        if (!T) {
            m.add(TarvoMenuTitle::kMoveToTrash);
            m.separator();
        }
        if (someOrdinary) {
            m.add(TarvoMenuTitle::kDelete);
            m.separator();
        }
        // If every object is an unread folder, the expand commands are shown; otherwise, if any
        // object is a folder, Refresh and both Expand All commands are shown.
        if (all([](const TarvoMenuObject &o) { return o.isBlackFolder; })) {
            for (const char *t :
                 {TarvoMenuTitle::kExpand, TarvoMenuTitle::kExpandAll, TarvoMenuTitle::kExpandAllRecursively})
                m.add(t, true, Builder::Expand);
            expandGroup = true;
        } else if (any([](const TarvoMenuObject &o) { return o.isFolder; })) {
            for (const char *t :
                 {TarvoMenuTitle::kRefreshContent, TarvoMenuTitle::kExpandAll, TarvoMenuTitle::kExpandAllRecursively})
                m.add(t, true, Builder::Expand);
            expandGroup = true;
        }
        findFiles = in.findAllowed;
        offerHistory = true;
    }

    // A separator opens this section only after an expand group, because the earlier groups
    // already end with one. For example, a single file outside the trash has no expand group, so
    // Find File follows the Delete separator directly.
    if (findFiles || findFile || offerHistory) {
        if (expandGroup)
            m.separator();
        if (findFiles)
            m.add(TarvoMenuTitle::kFindFiles, true, Builder::Find);
        if (findFile)
            m.add(TarvoMenuTitle::kFindFile, true, Builder::Find);
        if (offerHistory) {
            if (findFiles || findFile)
                m.separator();
            m.add(TarvoMenuTitle::kShowHistory, true, Builder::Find);
        }
    }
    if (in.developerKeys) {
        if (m.last == Builder::Expand || m.last == Builder::Find)
            m.separator();
        for (const char *t :
             {TarvoMenuTitle::kDeveloperTest, TarvoMenuTitle::kDumpHashObjects, TarvoMenuTitle::kDumpDispatchObjects})
            m.add(t, true, Builder::Developer);
    }
    if (cleanUp) {
        if (m.last == Builder::Expand || m.last == Builder::Find)
            m.separator();
        // Clean Up is listed but disabled while processes are running.
        m.add(TarvoMenuTitle::kCleanUpVault, !in.processesRunning);
    }
    // A separator never ends the menu.
    while (!m.items.empty() && m.items.back().separator())
        m.items.pop_back();
    return m.items;
}

QMenu *TarvoStorageMenuBuild(const std::vector<TarvoMenuItem> &items,
                             const std::function<void(const std::string &)> &chosen, QWidget *parent)
{
    // The menu is parented to parent. Submenus are parented to their menu through the recursive
    // call.
    auto *menu = new QMenu(QStringLiteral("Right context menu"), parent);
    for (const auto &item : items) {
        if (item.separator()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = nullptr;
        if (!item.submenu.empty()) {
            auto *sub = TarvoStorageMenuBuild(item.submenu, chosen, menu);
            sub->setTitle(QString::fromStdString(item.title));
            action = menu->addMenu(sub);
        } else {
            // The title and the callback are copied into the slot, so the action still works after
            // the items vector is gone.
            const std::string title = item.title;
            action = menu->addAction(QString::fromStdString(title), menu, [chosen, title] {
                if (chosen)
                    chosen(title);
            });
        }
        // The enabled state also applies to an item that has a submenu.
        action->setEnabled(item.enabled);
    }
    return menu;
}
