// The storage pane's root and its history: which folder the pane shows,
// Back and Forward over the roots visited outside the trash, the switch
// between a vault and its trash, and reloading the files view.
#ifndef TARVO_NAVIGATION_H
#define TARVO_NAVIGATION_H

#include "TarvoCoreObject.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

class TarvoCommandOperations;

class TarvoNavigation {
public:
    // What the navigation asks of the files view and the application.
    struct Hooks {
        std::function<void(const std::optional<QString> &title)> changeWindowTitle;
        std::function<void(bool back, bool forward)> enableBackForward;
        // The other toolbar items of the files view (beside Back and Forward).
        std::function<void()> activateOtherToolBarItems;
        std::function<void()> refreshTrashButton;
        // Places the storage pane in the right half when another view is there.
        std::function<void()> showStoragePane;
        // Switches the window to the files view.
        std::function<void()> showFilesView;
        // Shows a node as the storage pane's root (default: the core's root only).
        std::function<void(const TarvoTreeNodePtr &)> showRoot;
    };

    TarvoNavigation(Hooks hooks, TarvoCommandOperations &operations);
    ~TarvoNavigation();
    // Observes "TarvosetRightPanelRoot" and "TarvoreloadFileView" until stopObserving.
    void observe();
    void stopObserving();

    bool setRightRoot(const TarvoTreeNodePtr &node);
    void setRightRoot_andSelectNode(const TarvoTreeNodePtr &root, const TarvoTreeNodePtr &select);
    // "TarvosetRightPanelRoot": hasUserInfo tells a notification with user info.
    void actionSetRightRoot(bool hasUserInfo, std::optional<int64_t> key);
    void remoteViewBackward();
    void remouteViewForward();
    void activateToolBarItems();
    void activateToolBarForwardBackward();
    void showTrashView();
    // The trash button's action with its new state.
    void clickTrashButton(bool on);
    void reloadFileView(std::optional<int64_t> key);
    // Drops the history; the index stays until the next recorded root.
    void cleanup();

    const std::optional<std::vector<TarvoObjectKey>> &rootHistoryArray() const { return history_; }
    int64_t rootHistoryArrayIndex() const { return index_; }

private:
    void record(TarvoObjectKey key);

    Hooks hooks_;
    TarvoCommandOperations &operations_;
    std::optional<std::vector<TarvoObjectKey>> history_;
    int64_t index_ = -1;
    bool observing_ = false;
};

#endif
