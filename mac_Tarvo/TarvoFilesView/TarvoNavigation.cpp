/*
 * Keeps the storage pane's root folder and a Back and Forward history of the object keys shown
 * outside the trash, driven both by direct calls and, after observe(), by the
 * "TarvosetRightPanelRoot" and "TarvoreloadFileView" notifications. setRightRoot turns a requested
 * node into a folder, reads the trash fully on its first visit, records the key and hands over to
 * setRightRoot_andSelectNode, which sets the title, toolbar and root and posts the refresh
 * notifications. Back and Forward only move the history index and show the stored node without
 * recording it, and keys whose nodes are gone are pruned whenever the toolbar is refreshed.
 */
#include "TarvoNavigation.h"
#include "TarvoWindowsCore.h"

#include "TarvoCommandOperations.h"
#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

namespace {

// True only when the current vault has a trash node and the node lies in a trash.
bool inCurrentTrash(const TarvoTreeNodePtr &node)
{
    return node && TarvoWindowsCoreShared().currentVaultTrashNode() && node->isLocatedInTrash();
}

}  // namespace

TarvoNavigation::TarvoNavigation(Hooks hooks, TarvoCommandOperations &operations)
    : hooks_(std::move(hooks)), operations_(operations)
{}

TarvoNavigation::~TarvoNavigation() { stopObserving(); }

void TarvoNavigation::observe()
{
    // Guards against adding the observers a second time before stopObserving.
    if (observing_)
        return;
    observing_ = true;
    TarvoNotification::addObserver(this, TarvosetRightPanelRoot, [this](const halvane::notify::Notification &n) {
        // A notification without user info asks for the default root.
        actionSetRightRoot(!n.userInfo.empty(), TarvoNotification::keyForNotification(n));
    });
    TarvoNotification::addObserver(this, TarvoreloadFileView, [this](const halvane::notify::Notification &n) {
        reloadFileView(TarvoNotification::keyForNotification(n));
    });
}

void TarvoNavigation::stopObserving()
{
    if (!observing_)
        return;
    observing_ = false;
    TarvoNotification::removeObserver(this, TarvosetRightPanelRoot);
    TarvoNotification::removeObserver(this, TarvoreloadFileView);
}

bool TarvoNavigation::setRightRoot(const TarvoTreeNodePtr &given)
{
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    TarvoTreeNodePtr node = given;
    TarvoTreeNodePtr select;
    // With no node the storage root is used, and when that root has exactly one child the child is
    // shown instead.
    if (!node) {
        node = core.tarvoRoot();
        if (!node) {
            if (hooks_.changeWindowTitle)
                hooks_.changeWindowTitle(QStringLiteral("Files view"));
            core.setRightRoot(nullptr);
            return false;
        }
        if (node->childNodes().size() == 1)
            node = node->childNodes().front();
    }
    // A file is shown in its parent folder and selected there; a file without a parent fails.
    if (!node->isFolder()) {
        TLogTest("node is file. Choose parent folder");
        select = node;
        node = node->parentNode();
        if (!node)
            return false;
    }
    // The trash is read completely only on its first visit, and fullRead stops later visits from
    // reading it again; trash roots are never recorded in the history.
    if (inCurrentTrash(node)) {
        const auto trash = core.currentVaultTrashNode();
        const auto trashObject = trash->coreObject();
        if (trashObject && !trashObject->fullRead) {
            operations_.readFolder(node, 999999, true, false, std::string(TarvoexpandRightItem), {});
            trashObject->fullRead = true;
        }
    } else if (const auto key = node->key()) {
        record(*key);
    }
    setRightRoot_andSelectNode(node, select);
    return true;
}

// Forward entries past the index are dropped before a new key is pushed, and a key equal to the
// last entry is not pushed again. Example: [A,B,C] at index 0, record D: C and B are popped, D is
// pushed, giving [A,D] at index 1. Recording A instead leaves [A] at index 0.
void TarvoNavigation::record(TarvoObjectKey key)
{
    if (!history_)
        history_.emplace();
    auto &history = *history_;
    if (history.empty()) {
        history.push_back(key);
        index_ = 0;
        return;
    }
    while (!history.empty() && int64_t(history.size()) - 1 > index_)
        history.pop_back();
    if (history.empty() || history.back() != key) {
        history.push_back(key);
        index_ = int64_t(history.size()) - 1;
    }
}

void TarvoNavigation::setRightRoot_andSelectNode(const TarvoTreeNodePtr &root, const TarvoTreeNodePtr &select)
{
    if (!root)
        return;
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    // The last root outside the trash is kept so that turning the trash button off can return to
    // it.
    if (!inCurrentTrash(root))
        core.setLastNonTrashRootKey(root->key());
    activateToolBarItems();
    const std::string path = root->path();
    if (hooks_.changeWindowTitle)
        hooks_.changeWindowTitle(QString::fromStdString(path));
    // The showRoot hook, when set, replaces setting the core's root directly.
    if (hooks_.showRoot)
        hooks_.showRoot(root);
    else
        core.setRightRoot(root);
    TLogDebug("New rightRoot \"%s\"", path.c_str());
    const auto object = root->coreObject();
    // An unread folder is read, except one named like the trash folder.
    if (root->isUnknownFolder() && !(object && core.trashFolderName() && object->name() == *core.trashFolderName()))
        operations_.readFolder(root, 0, false, false, std::string(TarvoexpandRightItem), {});
    TarvoNotification::postNotification_object_key(TarvoShowFilesView, this, std::nullopt);
    TarvoNotification::postNotification_object_key(TarvoexpandRightItem, this, std::nullopt);
    TarvoNotification::postNotification_object_key(TarvorefreshViewFooter, this, std::nullopt);
    // The selection is posted after the expand notification, carrying the file's key.
    if (select)
        if (const auto key = select->key())
            TarvoNotification::postNotification_object_key(TarvoselectRightItem, this, int64_t(*key));
    if (hooks_.refreshTrashButton)
        hooks_.refreshTrashButton();
}

void TarvoNavigation::actionSetRightRoot(bool hasUserInfo, std::optional<int64_t> key)
{
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    // With no current root or no user info, the default root is shown.
    if (!core.rightRoot() || !hasUserInfo) {
        setRightRoot(nullptr);
        return;
    }
    const auto lookup = key ? std::optional<TarvoObjectKey>(TarvoObjectKey(*key)) : std::nullopt;
    TarvoHashObject *entry = key ? core.objectForKey(lookup) : nullptr;
    const std::string keyText = key ? std::to_string(*key) : std::string("(null)");
    // Each failed lookup logs the key and falls back to the default root.
    if (!entry) {
        TLogError("Internal error: cannot find object for key %s", keyText.c_str());
        setRightRoot(nullptr);
        return;
    }
    if (!entry->object) {
        TLogError("Internal error: cannot find core object for key %s with path=%s", keyText.c_str(),
                  entry->indexPathString().c_str());
        setRightRoot(nullptr);
        return;
    }
    const auto node = entry->treeNode();
    if (!node) {
        TLogError("Internal error: cannot find object for key %s with path=%s", keyText.c_str(),
                  entry->indexPathString().c_str());
        setRightRoot(nullptr);
        return;
    }
    setRightRoot(node);
}

void TarvoNavigation::remoteViewBackward()
{
    // Back needs an entry before the index; the second check guards an index beyond a history that
    // has shrunk.
    if (!history_ || index_ <= 0)
        return;
    TLogAction("remoteViewBackward: index=%ld of [0,%ld]", long(index_), long(history_->size()) - 1);
    if (index_ - 1 >= int64_t(history_->size()))
        return;
    const TarvoObjectKey key = (*history_)[size_t(index_ - 1)];
    // When the key's node no longer exists, the index stays and nothing is shown.
    if (const auto node = TarvoTreeNode::objectForKey(key)) {
        --index_;
        TarvoWindowsCoreShared().setLastNonTrashRootKey(key);
        setRightRoot_andSelectNode(node, nullptr);
    }
}

void TarvoNavigation::remouteViewForward()
{
    // Forward needs an entry after the index.
    if (!history_ || index_ < 0 || index_ >= int64_t(history_->size()) - 1)
        return;
    TLogAction("remouteViewForward: index=%ld of [0,%ld]", long(index_), long(history_->size()) - 1);
    const TarvoObjectKey key = (*history_)[size_t(index_ + 1)];
    if (const auto node = TarvoTreeNode::objectForKey(key)) {
        ++index_;
        TarvoWindowsCoreShared().setLastNonTrashRootKey(key);
        setRightRoot_andSelectNode(node, nullptr);
    }
}

void TarvoNavigation::activateToolBarItems()
{
    if (hooks_.activateOtherToolBarItems)
        hooks_.activateOtherToolBarItems();
    activateToolBarForwardBackward();
}

void TarvoNavigation::activateToolBarForwardBackward()
{
    const auto disable = [this] {
        if (hooks_.enableBackForward)
            hooks_.enableBackForward(false, false);
        TLogTest("activateToolBarItems: NO");
    };
    if (!history_ || history_->empty() || index_ < 0 || index_ >= int64_t(history_->size())) {
        disable();
        return;
    }
    auto &history = *history_;
    // Walking from the end lets erase leave the unvisited entries in place, and each removal
    // before the index moves the index back. Example: [A,B,C] at index 2 with B gone gives [A,C]
    // at index 1.
    for (int64_t i = int64_t(history.size()) - 1; i >= 0; --i) {
        if (!TarvoTreeNode::objectForKey(history[size_t(i)])) {
            history.erase(history.begin() + i);
            if (i < index_)
                --index_;
        }
    }
    if (!history.empty() && index_ >= 0) {
        TLogTest("activateToolBarItems: index=%ld of [0,%ld]", long(index_), long(history.size()) - 1);
        if (hooks_.enableBackForward)
            hooks_.enableBackForward(index_ > 0, index_ < int64_t(history.size()) - 1);
        return;
    }
    // When no entry is left, the index returns to -1 and both buttons are disabled.
    index_ = -1;
    disable();
}

void TarvoNavigation::showTrashView()
{
    if (hooks_.showStoragePane)
        hooks_.showStoragePane();
    // The trash is shown through the notification, so actionSetRightRoot looks up its key like any
    // other root; without a trash only a refresh is posted.
    if (const auto trash = TarvoWindowsCoreShared().currentVaultTrashNode())
        TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, this, int64_t(trash->representedKey()));
    else
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
    if (hooks_.refreshTrashButton)
        hooks_.refreshTrashButton();
}

void TarvoNavigation::clickTrashButton(bool on)
{
    if (on) {
        showTrashView();
        return;
    }
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    TarvoTreeNodePtr target;
    // The target falls back from the last root outside the trash to the current vault, the current
    // root, then the storage root.
    if (const auto key = core.lastNonTrashRootKey())
        target = TarvoTreeNode::objectForKey(*key);
    if (!target)
        target = core.currentVaultNode();
    if (!target)
        target = core.rightRoot();
    if (!target)
        target = core.tarvoRoot();
    if (target)
        setRightRoot(target);
}

void TarvoNavigation::reloadFileView(std::optional<int64_t> key)
{
    if (hooks_.showFilesView)
        hooks_.showFilesView();
    // Without a current root the key is dropped, so the default root is shown.
    if (!TarvoWindowsCoreShared().rightRoot())
        key.reset();
    TarvoNotification::postNotification_object_key(TarvorefreshFolderTreeView, this, std::nullopt);
    // Without a key the notification carries no user info: the default root.
    TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, this, key);
    activateToolBarItems();
}

void TarvoNavigation::cleanup() { history_.reset(); }
