// Folder reads: the listing of a folder merged into its children (with
// the check of the names a listing may give), the reads of one folder and
// of several, to a depth.
#include "TarvoCoreOparations.h"

#include "TarvoCore.h"
#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include <string_view>

namespace dispatch = halvane::dispatch;

namespace {

using tarvo_ops::callLibrary;
using tarvo_ops::core;
using tarvo_ops::coreSender;
using tarvo_ops::isPlaceholderFileCode;
using tarvo_ops::refresh;
using tarvo_ops::resetRecvRate;

std::string readMessage(const TarvoTreeNodePtr &node)
{
    const auto object = node->coreObject();
    if (object && object->name() == "/")
        return "\"/\"";
    if (node->isVault())
        return "vault \"" + node->path() + "\"";
    return "folder \"" + node->path() + "\"";
}

}  // namespace

bool TarvoIsAcceptableStoredName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos;
}

namespace {

// The first position of each name in a listing, in one open-addressed table
// of positions: a listing of many entries costs one allocation here, not one
// per entry, and no name is copied. Asked only while the listing's names
// are all in place.
class ListingNames {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);
    explicit ListingNames(const std::vector<TarvoDirInfo> &listing) : listing_(listing)
    {
        size_t size = 16;
        while (size < 2 * listing.size())
            size *= 2;
        slots_.assign(size, 0);
    }
    // Keeps the position unless the name is there already; true when kept.
    bool addFirst(size_t position)
    {
        size_t slot = slotOf(listing_[position].name);
        if (slots_[slot] != 0)
            return false;
        slots_[slot] = static_cast<uint32_t>(position + 1);
        return true;
    }
    // The first position of the name, or npos.
    size_t find(std::string_view name) const
    {
        const uint32_t stored = slots_[slotOf(name)];
        return stored == 0 ? npos : stored - 1;
    }

private:
    // The slot that holds the name, or the empty one where it would go.
    size_t slotOf(std::string_view name) const
    {
        const size_t mask = slots_.size() - 1;
        for (size_t slot = std::hash<std::string_view>{}(name)&mask;; slot = (slot + 1) & mask)
            if (slots_[slot] == 0 || listing_[slots_[slot] - 1].name == name)
                return slot;
    }

    const std::vector<TarvoDirInfo> &listing_;
    std::vector<uint32_t> slots_;  // position + 1; 0: empty
};

}  // namespace

TarvoMergeResult TarvoMergeListing(const TarvoTreeNodePtr &folder, std::vector<TarvoDirInfo> listing)
{
    TarvoMergeResult result;
    // One line per added object: handed to the log together.
    const TarvoLogBatch logLines;
    // A name index replaces the search of the listing for every child; the
    // first entry of a name is the one a child keeps or that is added.
    ListingNames byName(listing);
    std::vector<bool> taken(listing.size(), false);
    // A later entry of a name already seen.
    std::vector<bool> repeated(listing.size(), false);
    for (size_t i = 0; i < listing.size(); ++i) {
        if (!TarvoIsAcceptableStoredName(listing[i].name)) {
            // Such a name would later become part of a local path.
            TLogWarn("Refused a listed name in %s", folder->path().c_str());
            taken[i] = true;
            ++result.refused;
            continue;
        }
        repeated[i] = !byName.addFirst(i);
    }
    std::vector<TarvoTreeNodePtr> gone;
    size_t kept = 0;
    for (const auto &child : folder->childNodes()) {
        auto object = child->coreObject();
        const size_t at = object ? byName.find(object->name()) : ListingNames::npos;
        if (at == ListingNames::npos || taken[at]) {
            gone.push_back(child);
            continue;
        }
        object->refreshFromDirInfo(listing[at]);
        taken[at] = true;
        ++kept;
    }
    if (!gone.empty()) {
        TarvoTreeNode::removeAllSubNodes_force(gone, true);
        folder->removeChildNodes(gone);
        result.removed = gone.size();
    }
    core().reserveObjects(listing.size() - kept);
    folder->reserveChildren(listing.size() - kept);
    for (size_t i = 0; i < listing.size(); ++i) {
        if (taken[i])
            continue;
        // Only a pending name can be a leftover placeholder file.
        const bool pending = listing[i].name.compare(0, 3, "~.<") == 0;
        // A later entry of a name already kept or added is refused. The
        // entry is not read again: its name moves into the new object.
        const auto node = folder->addChildNodeFromDirInfo(std::move(listing[i]), false,
                                                          repeated[i] ? TarvoTreeNode::NameInFolder::Taken
                                                                      : TarvoTreeNode::NameInFolder::Free);
        ++result.added;
        if (!pending)
            continue;
        if (const auto object = node->coreObject(); object && isPlaceholderFileCode(object->mimicOP))
            result.leftovers.push_back(object->key());
    }
    folder->fillIndexPath();
    return result;
}

void TarvoCoreOparations::coreOparation_readContentOfFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread,
                                                            bool full, const std::optional<std::string> &notification,
                                                            std::optional<int64_t> processID,
                                                            TarvoPerformBlock performBlock)
{
    if (!folder || !folder->isFolder())
        return;
    const auto key = folder->key();
    if (!key)
        return;
    if (!processID)
        resetRecvRate();
    const std::string message = readMessage(folder);
    const std::string path = folder->path();  // taken here, on the main thread

    struct ReadState {
        std::vector<TarvoDirInfo> listing;
        int32_t result = 0;
        int64_t depth = 0;
        bool performRegistered = false;
    };
    auto state = std::make_shared<ReadState>();
    state->depth = depth;

    TarvoDispatch::dispatch_asyncFor(
        folder, processID, false,
        [=] {
            if (!processID) {
                TarvoDispatch::setText_forObject("Finished reading " + message, key);
                if (performBlock) {
                    TarvoDispatch::setFinalAction_forObject(
                        [folder, performBlock](const auto &) { performBlock(folder); }, key);
                    state->performRegistered = true;
                }
            }
            const auto object = folder->coreObject();
            if (!object)
                return false;
            if (reread || object->isUnknownFolder()) {
                object->connectionStatus = TarvoStatusInProcess;
                object->connectionProgress = 0.0;
                object->lastOperation = TarvoOperationRead;
                refresh();
                return true;
            }
            if (state->depth == 0)
                return true;
            if (state->depth > 0)
                --state->depth;
            listContentOfFolder(folder, state->depth, false, full, notification,
                                TarvoDispatch::processIDforObject(key));
            TarvoDispatch::stopAsync(key);
            return true;
        },
        [=] {
            TarvoColorString::postMessageString_color("Reading " + message + " ...", TarvoColorBlue);
            dispatch::mainQueue()->async([folder] {
                if (const auto object = folder->coreObject())
                    object->connectionProgress = 1.1;
                refresh();
            });
            state->listing.clear();
            state->result =
                callLibrary([&](TarvoLib &lib) { return lib.libtarvo_getdir(path, full, &state->listing); });
            return TarvoStepResultFor(state->result);
        },
        [=] {
            core().nextHistoryID();
            const TarvoMergeResult merged = TarvoMergeListing(folder, std::move(state->listing));
            state->listing.clear();
            if (const auto object = folder->coreObject()) {
                object->connectionProgress = 100.0;
                object->connectionStatus = TarvoStatusDone;
            }
            coreOparation_createTrashFolderForOldVault(folder);
            const size_t count = folder->childNodes().size();
            std::string text;
            if (count == 0) {
                text = "Read " + message + " is empty";
            } else {
                text = "Read " + std::to_string(count) + " object(s) from " + message;
                if (!merged.leftovers.empty()) {
                    TLogAction("Clean up %ld items in %s", static_cast<long>(merged.leftovers.size()), message.c_str());
                    coreOparation_deleteObjects(merged.leftovers, processID, true);
                }
            }
            if (!processID)
                TarvoDispatch::setText_forObject(text, key);
            refresh();
            core().lastRecvRate().calc();
            if (notification)
                TarvoNotification::postNotification_object_key(*notification, coreSender(), key);
            if (state->depth != 0) {
                if (state->depth > 0)
                    --state->depth;
                if (listContentOfFolder(folder, state->depth, reread, full, notification,
                                        TarvoDispatch::processIDforObject(key)) > 0)
                    return;
            }
            if (performBlock && !state->performRegistered)
                performBlock(folder);
        },
        [=] {
            if (const auto object = folder->coreObject()) {
                object->connectionStatus = TarvoStatusFailed;
                object->connectionProgress = 0.0;
            }
            refresh();
            core().lastRecvRate().calc();
            TarvoColorString::postErrorString("cannot list " + message + " : " +
                                              TarvoCore::tarvoErrorText(state->result).value_or(""));
        });
}

uint32_t TarvoCoreOparations::listContentOfFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                                                  const std::optional<std::string> &notification,
                                                  std::optional<int64_t> processID)
{
    if (!folder)
        return 0;
    uint32_t started = 0;
    const auto children = folder->childNodes();  // reads may change the list
    for (const auto &child : children) {
        // A folder with an operation of its own under way (a trash folder
        // being made) is left to it: a read would supersede it.
        if (!child->isFolder() || TarvoDispatch::processIDforObject(child->key()))
            continue;
        coreOparation_readContentOfFolder(child, depth, reread, full, notification, processID, {});
        ++started;
    }
    return started;
}

void TarvoCoreOparations::coreOparation_readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread,
                                                    bool full, const std::optional<std::string> &notification,
                                                    TarvoPostAction postAction)
{
    std::vector<TarvoTreeNodePtr> folders;
    for (const TarvoObjectKey k : keys)
        if (auto node = TarvoTreeNode::objectForKey(k); node && node->isFolder())
            folders.push_back(node);
    if (folders.empty()) {
        if (postAction)
            postAction();
        return;
    }
    TarvoPerformBlock perform = [postAction](const TarvoTreeNodePtr &) {
        refresh();
        core().lastRecvRate().calc();
        if (postAction)
            postAction();
    };
    if (folders.size() == 1) {
        coreOparation_readContentOfFolder(folders[0], depth, reread, full, notification, std::nullopt, perform);
        return;
    }
    resetRecvRate();
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, std::nullopt, false,
        [=] {
            TarvoDispatch::setFinalAction_forObject([perform](const auto &) { perform(nullptr); }, group);
            TarvoDispatch::setText_forObject("", group);
            const auto id = TarvoDispatch::processIDforObject(group);
            for (const auto &folder : folders)
                coreOparation_readContentOfFolder(folder, depth, reread, full, notification, id, {});
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {}, {});
}
