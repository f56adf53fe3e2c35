// The titles of the menu items that join the menus and the views. A menu
// item posts its title ("TarvocontextMenu", "TarvolocalViewContextMenu",
// "TarvohistoryContextMenu", the trash button's action) and the command
// dispatch recognises the command by that title alone, so the menu builders
// and the dispatch both take the titles from here.
#ifndef TARVO_MENU_TITLES_H
#define TARVO_MENU_TITLES_H

namespace TarvoMenuTitle {

// The storage pane's context menu and the main menu's storage items.
inline constexpr char kShowInfo[] = "Show Info";
inline constexpr char kCopy[] = "Copy";
inline constexpr char kPaste[] = "Paste ...";  // the submenu of the two below
inline constexpr char kPasteCopy[] = "Paste copy of items";
inline constexpr char kMoveItems[] = "Move items";
inline constexpr char kDownload[] = "Download to Mac ...";
inline constexpr char kUpload[] = "Upload from Mac ...";
inline constexpr char kRename[] = "Rename";
inline constexpr char kCreateFolder[] = "Create folder";
inline constexpr char kMoveToTrash[] = "Move to Trash";
inline constexpr char kDelete[] = "Delete";
inline constexpr char kPutBack[] = "Put back";
inline constexpr char kExpand[] = "Expand";
inline constexpr char kExpandAll[] = "Expand all subfolders";
inline constexpr char kExpandAllRecursively[] = "Expand all subfolders recursively";
inline constexpr char kRefreshContent[] = "Refresh content";
inline constexpr char kFindFiles[] = "Find files on local disk";
inline constexpr char kFindFile[] = "Find file on local disk";
inline constexpr char kShowHistory[] = "Show History";
inline constexpr char kCleanUpVault[] = "Clean up Vault";
inline constexpr char kDeveloperTest[] = "Developer test";
inline constexpr char kDumpHashObjects[] = "Dump hashObjects";
inline constexpr char kDumpDispatchObjects[] = "Dump dispatchObjects";

// The trash button's menu.
inline constexpr char kOpenTrash[] = "Open Trash";
inline constexpr char kEmptyTrash[] = "Empty Trash";

// The history window's context menu ("Refresh content" and "Developer test"
// above serve it too).
inline constexpr char kLocateInStorage[] = "Locate item in Tarvo Safe Storage";
inline constexpr char kReloadContent[] = "Reload content";
inline constexpr char kExpandAllRows[] = "Expand All";
inline constexpr char kCollapseAllRows[] = "Collapse All";
inline constexpr char kSelectAll[] = "Select All";
inline constexpr char kCopyAsText[] = "Copy as Text";
inline constexpr char kCopyAsRecords[] = "Copy as Records";

}  // namespace TarvoMenuTitle

#endif
