// Locating a node: the folders on the way down a storage path are read
// one at a time until the path's node shows.
#include "TarvoCoreOparations.h"

#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoNotification.h"

namespace dispatch = halvane::dispatch;

namespace {

using tarvo_ops::core;
using tarvo_ops::coreSender;

}  // namespace

// Starts a locate that belongs to no outer process; the two-argument form below is also what each
// finished read calls again with its own group.
void TarvoCoreOparations::coreOparation_locateNode(const std::optional<std::string> &path)
{
    coreOparation_locateNode(path, std::nullopt);
}

void TarvoCoreOparations::coreOparation_locateNode(const std::optional<std::string> &path,
                                                   std::optional<int64_t> processID)
{
    if (!path)
        return;
    // When the node is already in the tree, the right panel is rooted at its parent (a null key
    // when it has none). The selection is posted on a later main-queue pass, so it comes after
    // that change of root.
    if (const auto found = TarvoTreeNode::objectForPath(*path)) {
        TarvoColorString::postHistoryMessage_color("Found: " + *path, TarvoColorBlack);
        const auto parent = found->parentNode();
        TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, coreSender(),
                                                       parent ? parent->key() : std::nullopt);
        const auto key = found->key();
        dispatch::mainQueue()->async(
            [key] { TarvoNotification::postNotification_object_key(TarvoselectRightItem, coreSender(), key); });
        return;
    }
    const std::string wanted = *path;
    // A fresh object ID keys this pass's process; processID, when set, joins it to the locate that
    // started it.
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, processID, false,
        [wanted, group, processID] {
            TarvoTreeNodePtr nearest;
            // Walks up to the nearest ancestor already in the tree: for "/V/a/b/c" it tries
            // "/V/a/b", then "/V/a", then "/V", and stops before "/" or an empty path.
            for (std::string p = tarvo_storage_path::parent(wanted); !p.empty() && p != "/";
                 p = tarvo_storage_path::parent(p)) {
                nearest = TarvoTreeNode::objectForPath(p);
                if (nearest)
                    break;
            }
            // Without a known ancestor that isBlackFolder accepts, there is nothing to read, and
            // the start block ends with false.
            if (!nearest || !nearest->isBlackFolder())
                return false;
            const auto groupID = TarvoDispatch::processIDforObject(group);
            // Reads only that one folder (depth 0, no reread, not full). When the read is done,
            // the block calls locate again with this group's ID. Each pass therefore shows one
            // more level of the path, until the first branch above finds the node.
            coreOparation_readContentOfFolder(nearest, 0, false, false, std::string(TarvoexpandItem), processID,
                                              [wanted, groupID](const TarvoTreeNodePtr &folder) {
                                                  // Only a folder that the read left known is worth another
                                                  // pass; a failing one would be read again and again.
                                                  const auto object = folder ? folder->coreObject() : nullptr;
                                                  if (!object || object->connectionStatus != TarvoStatusDone) {
                                                      TarvoColorString::postHistoryMessage_color(
                                                          "Item \"" + wanted + "\" not found", TarvoColorRed);
                                                      return;
                                                  }
                                                  coreOparation_locateNode(wanted, groupID);
                                              });
            // The pass only starts the read, so its own process is stopped here; the read goes on
            // under its own key.
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {},
        [wanted] { TarvoColorString::postHistoryMessage_color("Item \"" + wanted + "\" not found", TarvoColorRed); });
}
