// The storage context menu: the worked examples and the rules that gate
// each item.
#include "TarvoStorageMenu.h"
#include "windows_fixture.h"

#include <QMenu>

#include <gtest/gtest.h>

namespace {

// Titles in order, "-" for a separator; a submenu follows its item in brackets.
std::string render(const std::vector<TarvoMenuItem> &items)
{
    std::string out;
    for (const auto &item : items) {
        // Items are joined by " | " only between them, so a one-item menu renders as its bare
        // title.
        if (!out.empty())
            out += " | ";
        out += item.separator() ? "-" : item.title;
        // Only a disabled real item is marked "(off)"; a separator never gets the mark, whatever
        // its enabled flag.
        if (!item.separator() && !item.enabled)
            out += " (off)";
        // Submenus render recursively inside brackets, e.g. the paste item becomes "Paste ...
        // [Paste copy of items | Move items]".
        if (!item.submenu.empty())
            out += " [" + render(item.submenu) + "]";
    }
    return out;
}

// A folder flagged with both subfolder levels; in these expectations such a folder lists "Expand
// all subfolders" and "Expand all subfolders recursively" after Refresh content.
TarvoMenuObject readFolder()
{
    TarvoMenuObject o;
    o.isFolder = true;
    o.hasSubFolders = o.hasSubSubFolders = true;
    return o;
}

TarvoMenuObject file()
{
    TarvoMenuObject o;
    o.isFile = true;
    return o;
}

// One object at a listed row (3 unless given) with find allowed; a row of -1 is used below for a
// click under the last row.
TarvoMenuInput single(TarvoMenuObject o, long row = 3)
{
    TarvoMenuInput in;
    in.objects = {o};
    in.row = row;
    in.findAllowed = true;
    return in;
}

}  // namespace

TEST(StorageMenu, WorkedExamples)
{
    // Paste available makes the paste item an enabled submenu; without it the other cases show
    // "Paste ... (off)" with no brackets.
    auto in = single(readFolder());
    in.pasteAvailable = true;
    EXPECT_EQ(render(TarvoStorageMenuItems(in)),
              "Show Info | - | Copy | Paste ... [Paste copy of items | Move items] | - | Download to Mac ... | "
              "Upload from Mac ... | - | Rename | Create folder | - | Move to Trash | - | Delete | - | "
              "Refresh content | Expand all subfolders | Expand all subfolders recursively | - | "
              "Find files on local disk | - | Show History");

    // Two objects and no row: the expected menu has no Show Info, Paste, Upload, Rename, Create
    // folder or refresh items.
    TarvoMenuInput two;
    two.objects = {file(), file()};
    two.findAllowed = true;
    EXPECT_EQ(render(TarvoStorageMenuItems(two)),
              "Copy | - | Download to Mac ... | - | Move to Trash | - | Delete | - | Find files on local disk | - | "
              "Show History");
}

TEST(StorageMenu, SingleObjectRules)
{
    struct Case {
        const char *name;
        TarvoMenuInput in;
        const char *menu;
    };
    // The vault drops both subfolder flags, so its menu has Refresh content but no expand items,
    // and it ends with Clean up Vault instead.
    TarvoMenuObject vault = readFolder();
    vault.isVault = true;
    vault.hasSubFolders = vault.hasSubSubFolders = false;
    TarvoMenuObject black;
    // An unread folder with no subfolder flags still gets Expand and both expand-all items, but no
    // Create folder and no Refresh content.
    black.isFolder = black.isBlackFolder = true;
    TarvoMenuObject trashed = file();
    // A source path is what turns Put back on in the trash view: compare the inTrash and
    // inTrashNoSource expectations.
    trashed.hasSourcePath = true;
    auto withRunning = single(vault);
    withRunning.processesRunning = true;
    auto noTrashOnDelete = single(file());
    noTrashOnDelete.moveToTrashOnDelete = false;
    // Clearing findAllowed removes the find item, which keeps the expected strings short; the
    // other cases do the same where find is not under test.
    noTrashOnDelete.findAllowed = false;
    auto inTrash = single(trashed);
    inTrash.trashView = true;
    auto inTrashNoSource = single(file());
    inTrashNoSource.trashView = true;
    inTrashNoSource.findAllowed = false;
    auto developer = single(file());
    // Developer keys append a separated group of three developer items after Show History.
    developer.developerKeys = true;
    developer.findAllowed = false;
    auto belowLast = single(readFolder(), -1);
    belowLast.findAllowed = false;
    const std::vector<Case> cases = {
        {"a vault: no rename, delete or trash; clean-up off while processes run", withRunning,
         "Show Info | - | Copy | Paste ... (off) | - | Download to Mac ... (off) | Upload from Mac ... | - | "
         "Create folder | - | Refresh content | - | Find files on local disk | - | Show History | - | "
         "Clean up Vault (off)"},
        {"no move to trash when the setting is off", noTrashOnDelete,
         "Show Info | - | Copy | Paste ... (off) | - | Download to Mac ... | Upload from Mac ... (off) | - | Rename | "
         "Create folder | - | Delete | - | Show History"},
        {"trash view: delete and put back", inTrash,
         "Show Info | - | Copy | Paste ... (off) | - | Download to Mac ... (off) | Upload from Mac ... (off) | - | "
         "Delete | Put back | - | Find file on local disk | - | Show History"},
        {"trash view without source path", inTrashNoSource,
         "Show Info | - | Copy | Paste ... (off) | - | Download to Mac ... (off) | Upload from Mac ... (off) | - | "
         "Delete | Put back (off) | - | Show History"},
        {"an unread folder expands", single(black),
         "Show Info | - | Copy | Paste ... (off) | - | Download to Mac ... | Upload from Mac ... | - | Rename | - | "
         "Move to Trash | - | Delete | - | Expand | Expand all subfolders | Expand all subfolders recursively | - | "
         "Find files on local disk | - | Show History"},
        {"developer items with the modifier alone", developer,
         "Show Info | - | Copy | Paste ... (off) | - | Download to Mac ... | Upload from Mac ... (off) | - | Rename | "
         "Create folder | - | Move to Trash | - | Delete | - | Show History | - | Developer test | Dump hashObjects | "
         "Dump dispatchObjects"},
        {"below the last row: the root item, no info or history, copy off", belowLast,
         "Copy (off) | Paste ... (off) | - | Download to Mac ... (off) | Upload from Mac ... | - | Create folder | - | "
         "Move to Trash | - | Delete | - | Refresh content | Expand all subfolders | Expand all subfolders recursively"},
    };
    for (const auto &c : cases) {
        // SCOPED_TRACE tags a failure with the case name, since every case shares one EXPECT_EQ.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(TarvoStorageMenuItems(c.in)), c.menu);
    }
}

TEST(StorageMenu, SeveralObjectsAndTheBuiltMenu)
{
    TarvoMenuObject vault = readFolder();
    vault.isVault = true;
    TarvoMenuInput vaults;
    vaults.objects = {vault, vault};
    vaults.moveToTrashOnDelete = false;  // not read for several objects
    EXPECT_EQ(render(TarvoStorageMenuItems(vaults)),
              "Copy | - | Move to Trash | - | Refresh content | Expand all subfolders | "
              "Expand all subfolders recursively | - | Show History");

    TarvoMenuObject black;
    black.isFolder = black.isBlackFolder = true;
    TarvoMenuInput unread;
    unread.objects = {black, black};
    // In the trash view two unread folders get Delete but neither Move to Trash nor Put back.
    unread.trashView = true;
    EXPECT_EQ(render(TarvoStorageMenuItems(unread)),
              "Copy | - | Delete | - | Expand | Expand all subfolders | Expand all subfolders recursively | - | "
              "Show History");

    // The menu is built from Qt widgets, so testApp runs before TarvoStorageMenuBuild.
    testApp();
    std::vector<std::string> chosen;
    auto in = single(readFolder());
    in.pasteAvailable = true;
    // The callback records each chosen item's title; the built menu is owned here by the
    // unique_ptr.
    std::unique_ptr<QMenu> menu(TarvoStorageMenuBuild(
        TarvoStorageMenuItems(in), [&](const std::string &t) { chosen.push_back(t); }, nullptr));
    const auto actions = menu->actions();
    // Following the rendered order, index 0 is Show Info, 1 a separator, 2 Copy and 3 the Paste
    // submenu, whose second action is Move items.
    ASSERT_GE(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Show Info");
    EXPECT_TRUE(actions[1]->isSeparator());
    ASSERT_NE(actions[3]->menu(), nullptr);
    actions[3]->menu()->actions()[1]->trigger();
    actions[0]->trigger();
    // A submenu item reports its own title, not its parent's, and titles arrive in trigger order.
    EXPECT_EQ(chosen, (std::vector<std::string>{"Move items", "Show Info"}));
}
