// The files view's commands: context-menu items and status-cell buttons
// recognised by their titles, the results of searches for local copies,
// and copy, paste, upload, download, new folder and rename.
#ifndef TARVO_COMMAND_ACTIONS_H
#define TARVO_COMMAND_ACTIONS_H

#include "TarvoCommandOperations.h"
#include "TarvoCoreOparations.h"

#include "platform/guikit/open_panel.h"
#include "platform/guikit/reveal.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;
class TarvoConfirmations;
class TarvoNavigation;

class TarvoCommandActions {
public:
    struct Hooks {
        // Which controller is the storage pane and which the folder tree.
        std::function<const void *()> storagePaneController;
        std::function<const void *()> folderTreeController;
        // The operations' sender for a controller (none: no callbacks).
        std::function<TarvoSenderPtr(const void *controller)> senderFor;
        std::function<void(const void *view, const TarvoTreeNodePtr &node)> showPopoverInfo;
        std::function<void()> openHistory;
        std::function<void()> dumpCore;
        std::function<void()> dumpDispatch;
        std::function<QWidget *()> mainWindow;
        std::function<void(const std::optional<QString> &)> changeWindowTitle;
        // Runs an open panel as a sheet (tests answer it themselves).
        std::function<void(const halvane::gui::OpenPanel::Options &, halvane::gui::OpenPanel::Completion)> runOpenPanel;
        // Shows files in the file manager; never opens them.
        std::function<halvane::gui::RevealResult(const QStringList &paths)> reveal;
        // The directory the open panel last started in.
        std::function<QString()> lastPanelDirectory;
    };

    TarvoCommandActions(Hooks hooks, TarvoCommandOperations &operations, TarvoNavigation &navigation,
                        TarvoConfirmations &confirmations);
    ~TarvoCommandActions();
    // Observes "TarvocontextMenu", "TarvorightmostButtonClick", "TarvocancelProcess"
    // and "TarvoopenURLsForKey".
    void observe();

    // keys: the objects the menu was opened for (the notification's
    // "selectedKeys"); the commands on objects need some.
    void contextMenuAction(const void *view, const QString &title, const void *controller,
                           const std::vector<TarvoObjectKey> &keys);
    void rightmostButtonClickAction(std::optional<int64_t> key, const QString &title);
    void actionCancelProcess(std::optional<int64_t> key);
    void openMetadataURLsForKey(std::optional<int64_t> key);
    void openFinderForFilePathString(const std::optional<std::string> &path);
    void developerTestForKeys(const std::vector<TarvoObjectKey> &keys);
    void expandRightRootSubfoldersRecursively(bool all, const std::string &notification);

    void copyKeys(const std::vector<TarvoObjectKey> &keys);
    void pasteItemsToFolder(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender, bool move);
    void pasteSavedNodesToFolder(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender, bool move);
    void uploadFromPasteboardToFolder(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender, bool move);
    void uploadDialog(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender);
    void downloadToFolder(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender);
    void createNewFolder(const TarvoSenderPtr &sender, const TarvoTreeNodePtr &node);
    void renameNode(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender);

private:
    void titleBackToRoot();

    Hooks hooks_;
    TarvoCommandOperations &operations_;
    TarvoNavigation &navigation_;
    TarvoConfirmations &confirmations_;
    bool observing_ = false;
};

#endif
