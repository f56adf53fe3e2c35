// Creating files and folders, with the path checks in front of them and
// the alert asker those checks report through.
#include "TarvoCoreOparations.h"

#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

namespace {

using tarvo_ops::core;
using tarvo_ops::coreSender;
using tarvo_ops::lastErrorText;
using tarvo_ops::libraryStep;
using tarvo_ops::refresh;

// Set by setAlertAsker; while it is null, failed checks only log and refresh.
TarvoAlertAsker *gAlertAsker = nullptr;

// The whole content of a placeholder file.
const TarvoData kPlaceholderContent = {'0', '1', '2', '3', '4', '5', '6', '7'};

// The views are refreshed whether or not an asker shows the alert.
void failCheck(const std::string &message, const std::string &informative)
{
    if (TarvoAlertAsker *asker = gAlertAsker)
        asker->runCriticalAlert(message, informative);
    refresh();
}

// The creations below a parent that may take a new child: an existing
// folder below a vault's level that no operation holds.
TarvoTreeNodePtr creatableParent(const std::string &path, const std::string &name)
{
    // A path ending in "/" names a folder to look into, not a new object,
    // though its last name counts without the "/"; "." and ".." would name
    // the parent or its parent.
    if (path.ends_with('/') || !TarvoIsAcceptableStoredName(name)) {
        TLogWarn("Not a name for a new object: \"%s\"", path.c_str());
        return nullptr;
    }
    // A missing parent is reported by parentNode itself with an alert.
    const auto parent = TarvoCoreOparations::parentNode(path);
    // The root and any node already held by an operation cannot take a child; these refusals show
    // no alert.
    if (!parent || parent->isRoot() || parent->isInProcess())
        return nullptr;
    return parent;
}

}  // namespace

void TarvoCoreOparations::setAlertAsker(TarvoAlertAsker *asker) { gAlertAsker = asker; }

TarvoAlertAsker *TarvoCoreOparations::alertAsker() { return gAlertAsker; }

bool TarvoCoreOparations::isIllegalPath(const std::string &path)
{
    // An unset character set allows everything. find_first_of matches any one of the characters
    // anywhere in the path, parent folders included: with ":" illegal, "a:b/c" fails too.
    const std::string illegal = core().illegalFilenameCharacters().value_or("");
    if (illegal.empty() || path.find_first_of(illegal) == std::string::npos)
        return false;
    TLogWarn("Illagal character in the filename");
    failCheck("Illagal character in the filename", "Characters '" + illegal + "' is not allowed in a filename");
    return true;
}

bool TarvoCoreOparations::isPathAlreadyTaken(const std::string &path)
{
    // Only the tree's nodes are checked, not the storage.
    const auto existing = TarvoTreeNode::objectForPath(path);
    if (!existing)
        return false;
    const auto object = existing->coreObject();
    // A node without a core object is named by the path's last name.
    const std::string message =
        "The name \"" + (object ? object->name() : tarvo_storage_path::lastName(path)) + "\" already taken";
    TLogWarn("%s", message.c_str());
    failCheck(message, "Please choose a different name");
    return true;
}

TarvoTreeNodePtr TarvoCoreOparations::parentNode(const std::string &path)
{
    // The parent folder must already be a node in the tree.
    const std::string parentPath = tarvo_storage_path::parent(path);
    if (auto parent = TarvoTreeNode::objectForPath(parentPath))
        return parent;
    TLogWarn("Target folder \"%s\" does not exist", parentPath.c_str());
    failCheck("Target folder does not exist", "Please create folder \"" + parentPath + "\"");
    return nullptr;
}

void TarvoCoreOparations::coreOparation_createFile(const std::string &path, std::optional<int64_t> processID,
                                                   TarvoPostAction postAction)
{
    // An empty path or a taken name ends it before any node is made. No early return runs
    // postAction, and no illegal-character check is made here.
    if (path.empty() || isPathAlreadyTaken(path))
        return;
    const std::string name = tarvo_storage_path::lastName(path);
    const auto parent = creatableParent(path, name);
    if (!parent)
        return;
    TLogNotice("createFile \"%s\"", path.c_str());
    // Each creation takes a new history ID before it starts.
    core().nextHistoryID();
    auto node = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::File, name);
    const auto object = node->coreObject();
    object->lastOperation = TarvoOperationCreate;
    object->connectionStatus = TarvoStatusInProcess;
    // A node the parent refuses is never sent to the storage.
    if (!parent->addNode(node))
        return;
    parent->fillIndexPath();
    // Any pending-operation code in the new name is decoded, as redecodeName does after a rename.
    node->unmimicPath();
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, coreSender(), std::nullopt);

    // The result code is shared so that the error block can show the library's text for it.
    auto result = std::make_shared<int32_t>(0);
    // The file is created in the storage with the eight bytes of kPlaceholderContent; a nonzero
    // library result takes the node back out.
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true, [] { return true; },
        libraryStep(result,
                    [path](TarvoLib &lib) { return lib.libtarvo_createfile(path, kPlaceholderContent, nullptr); }),
        [node, postAction] {
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusDone;
            // Only the send rate is recalculated.
            core().lastSendRate().calc();
            if (postAction)
                postAction();
        },
        [node, parent, result, path] {
            parent->removeNode(node);
            parent->fillIndexPath();
            TarvoNotification::postNotification_object_key(TarvorefreshFileView, coreSender(), std::nullopt);
            TarvoColorString::postErrorString("can not create \"" + path + "\" : " + lastErrorText(*result));
        });
}

// The interactive form: it checks illegal characters and taken names first, then after creation
// expands the parent and starts editing the new folder's name.
void TarvoCoreOparations::coreOparation_createFolder(const std::string &path,
                                                     const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender)
{
    if (!sender || path.empty() || isIllegalPath(path) || isPathAlreadyTaken(path))
        return;
    // The window may close before the storage answers.
    const std::weak_ptr<TarvoCoreOperationsCallBacks> weakSender = sender;
    // Runs without a group ID, as a process of its own.
    coreOparation_createFolder(path, sender, std::nullopt, [weakSender](const TarvoTreeNodePtr &node) {
        const auto s = weakSender.lock();
        // Nothing more happens once the window's callbacks are gone.
        if (!s || !node)
            return;
        s->expandNode(node->parentNode());
        s->editNodeName(node);
    });
}

// Returns false when no node was shown (bad name, missing, root or busy parent, or addNode
// refusing). True means only that mkdir was dispatched. No illegal-character or taken-name check
// is made here.
bool TarvoCoreOparations::coreOparation_createFolder(const std::string &path,
                                                     const std::shared_ptr<TarvoCoreOperationsCallBacks> &,
                                                     std::optional<int64_t> processID, TarvoPerformBlock performBlock)
{
    const std::string name = tarvo_storage_path::lastName(path);
    const auto parent = creatableParent(path, name);
    if (!parent)
        return false;
    TLogNotice("createFolder \"%s\"", path.c_str());
    core().nextHistoryID();
    auto node = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Folder, name);
    const auto object = node->coreObject();
    object->lastOperation = TarvoOperationCreate;
    object->connectionStatus = TarvoStatusInProcess;
    if (!parent->addNode(node))
        return false;
    parent->fillIndexPath();
    refresh();

    auto result = std::make_shared<int32_t>(0);
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true, [] { return true; },
        libraryStep(result, [path](TarvoLib &lib) { return lib.libtarvo_mkdir(path); }),
        [node, performBlock] {
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusDone;
            // performBlock runs only after mkdir succeeds; in a folder copy it starts copying the
            // children.
            if (performBlock)
                performBlock(node);
            core().lastSendRate().calc();
        },
        [node, parent, result, path] {
            // On failure the node goes and performBlock never runs.
            parent->removeNode(node);
            parent->fillIndexPath();
            refresh();
            TarvoColorString::postErrorString("can not create \"" + path + "\" : " + lastErrorText(*result));
        });
    return true;
}
