// Deletes and clean-ups: one node or path, a set of objects, and the
// placeholders interrupted operations left in a folder.
#include "TarvoCoreOparations.h"

#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoLog.h"

namespace {

using tarvo_ops::core;
using tarvo_ops::isPlaceholderFileCode;
using tarvo_ops::lastErrorText;
using tarvo_ops::libraryStep;
using tarvo_ops::refresh;
using tarvo_ops::resetRecvRate;

}  // namespace

void TarvoCoreOparations::coreOparation_deletePath(const std::string &path, std::optional<int64_t> processID,
                                                   bool silent, TarvoPostAction postAction)
{
    // A path with no node counts as already deleted, so postAction runs at once.
    const auto node = TarvoTreeNode::objectForPath(path);
    if (!node) {
        if (postAction)
            postAction();
        return;
    }
    coreOparation_deleteNode(node, processID, silent, std::move(postAction));
}

void TarvoCoreOparations::coreOparation_deleteNode(const TarvoTreeNodePtr &node, std::optional<int64_t> processID,
                                                   bool silent, TarvoPostAction postAction)
{
    // The same holds for a null node: postAction runs and nothing is dispatched.
    if (!node) {
        if (postAction)
            postAction();
        return;
    }
    const std::string path = node->path();
    const bool isFolder = node->isFolder();
    const std::string text = (isFolder ? "folder: \"" : "file: \"") + path + "\"";
    const auto object = node->coreObject();
    // Root, vault and busy objects are refused with only a warning; unlike the null case,
    // postAction does not run.
    if (!object || object->isRoot() || object->isVault() || object->isInProcess()) {
        TLogWarn("%s is not deletable!", text.c_str());
        return;
    }
    // A delete outside a group restarts the receive rate; inside a group the group's rate is kept.
    if (!processID)
        core().lastRecvRate().clear();
    const auto key = node->key();
    auto result = std::make_shared<int32_t>(0);
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true,
        [=] {
            TLogNotice("Deleting %s", text.c_str());
            if (!silent)
                TarvoColorString::postMessageString_color("Deleting " + text, TarvoColorBlue);
            // Subnodes leave the tree before the storage call; if that fails, the node is marked
            // failed and the process under its key is stopped.
            if (!node->removeAllSubNodes()) {
                if (const auto o = node->coreObject())
                    o->connectionStatus = TarvoStatusFailed;
                TarvoDispatch::stopAsync(key);
            }
            refresh();
            return true;
        },
        libraryStep(result, [path, isFolder](TarvoLib &lib) { return lib.libtarvo_rm(path, isFolder); }),
        [=] {
            // After rm returns 0 the node leaves its parent; silent and grouped deletes only log.
            if (const auto parent = node->parentNode())
                parent->removeNode(node);
            refresh();
            if (processID || silent)
                TLogDebug("Deleted %s", text.c_str());
            else
                TarvoColorString::postMessageString_color("Deleted " + text, TarvoColorBlack);
            if (postAction)
                postAction();
            core().lastRecvRate().calc();
        },
        [=] {
            // On failure the node stays, marked failed, and the library's error text is posted.
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusFailed;
            refresh();
            TarvoColorString::postErrorString("can not delete \"" + path + "\" : " + lastErrorText(*result));
        });
}

void TarvoCoreOparations::coreOparation_deleteObjects(const std::vector<TarvoObjectKey> &keys,
                                                      std::optional<int64_t> processID, bool silent)
{
    if (keys.empty())
        return;
    // A single key is deleted on its own, without processID; an unknown key does nothing.
    if (keys.size() == 1) {
        if (const auto node = TarvoTreeNode::objectForKey(keys[0]))
            coreOparation_deleteNode(node, std::nullopt, silent);
        return;
    }
    if (!processID)
        resetRecvRate();
    // A fresh object ID serves as the key of this batch process.
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, processID, false,
        [=] {
            // Each delete runs under the caller's group when one is given, else under the process
            // ID the dispatch gave this batch, so all of them belong to one process.
            const auto id = processID ? processID : TarvoDispatch::processIDforObject(group);
            if (!silent)
                TarvoDispatch::setText_forObject("Deleted " + std::to_string(keys.size()) + " object(s)", group);
            for (const TarvoObjectKey k : keys) {
                const auto node = TarvoTreeNode::objectForKey(k);
                const auto object = node ? node->coreObject() : nullptr;
                // Missing, root and busy objects are skipped; deleteNode itself also refuses
                // vaults.
                if (!object || object->isRoot() || object->isInProcess())
                    continue;
                // Each call only starts that node's asynchronous delete.
                coreOparation_deleteNode(node, id, silent);
            }
            core().lastRecvRate().calc();
            // The batch has no communication, done or fail block, so it stops itself here, after
            // every delete has started.
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {}, {});
}

void TarvoCoreOparations::coreOparation_cleanupFolder(const TarvoTreeNodePtr &folder, bool silent)
{
    if (!folder || !folder->isFolder())
        return;
    std::vector<TarvoObjectKey> keys;
    // Only direct children whose pending code names a placeholder file are collected; subfolders
    // are not searched.
    for (const auto &child : folder->childNodes())
        if (const auto object = child->coreObject(); object && isPlaceholderFileCode(object->mimicOP))
            keys.push_back(object->key());
    // The keys are deleted outside any group, so a lone placeholder goes through deleteNode
    // directly.
    if (!keys.empty())
        coreOparation_deleteObjects(keys, std::nullopt, silent);
}
