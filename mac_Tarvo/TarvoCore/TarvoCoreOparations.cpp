// The operations that read and shape the tree, in five families, each under
// a heading of its own below: authentication and the storage root (with the
// vaults' trash folders); folder reads; deletes and clean-ups; creating
// files and folders, with the path checks in front of them; locating a
// node. The merge of a listing into a folder's children, which the folder
// reads use, comes first. Rename, moves, copies, the trash and the
// transfers live in the other TarvoCoreOparations sources (the header maps
// them).
#include "TarvoCoreOparations.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "tarvo.h"

#include "platform/secret_text.h"

#include <string_view>

namespace dispatch = halvane::dispatch;

namespace {

using tarvo_ops::callLibrary;
using tarvo_ops::core;
using tarvo_ops::coreSender;
using tarvo_ops::lastErrorText;
using tarvo_ops::libraryStep;
using tarvo_ops::rateFieldColours;
using tarvo_ops::refresh;

// Clears the receive-rate measurement and recolours the rate fields, so a new top-level read or
// delete group starts its rate from zero; reads and deletes that join an existing process skip it.
void resetRecvRate()
{
    core().lastRecvRate().clear();
    rateFieldColours();
}

// True for the pending code of a name under which a placeholder file stands.
bool isPlaceholderFileCode(const std::optional<std::string> &code)
{
    // Gives false when there is no code or no pending operation is registered for it, and also
    // when the operation found has no placeholder file.
    const TarvoPendingOp *pending = code ? TarvoPendingOpForCode(*code) : nullptr;
    return pending && pending->placeholderFile;
}

// Builds the phrase used in every status and error line of a folder read: the object named "/"
// appears as "/" in quotes, a vault as vault "path", anything else as folder "path".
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

// A stored name is refused when it is empty, is "." or "..", or holds a "/" or a NUL byte. For
// example "a/b", "" and ".." are refused, while "..a" and "a.b" are accepted.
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
    // Returned by find for a name that has no slot, the same all-ones value as std::string::npos.
    static constexpr size_t npos = static_cast<size_t>(-1);
    // The table size is the smallest power of two, at least 16, that is no less than twice the
    // entry count, so at most half the slots are used and probing always reaches an empty slot.
    // For example, 10 entries give 2 × 10 = 20, and 16 doubles to 32; 3 entries keep 16.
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
        // The slot is either the one already holding this name, which must be its first position,
        // or the empty slot where the name belongs.
        size_t slot = slotOf(listing_[position].name);
        // An occupied slot means an earlier position has the same name, so this position is a
        // repeat and is not stored.
        if (slots_[slot] != 0)
            return false;
        // Stored as position + 1 so that 0 can stay the empty marker; position 0 is kept as 1.
        slots_[slot] = static_cast<uint32_t>(position + 1);
        return true;
    }
    // The first position of the name, or npos.
    size_t find(std::string_view name) const
    {
        // A name that was never added, including one that was refused, lands on an empty slot and
        // gives npos.
        const uint32_t stored = slots_[slotOf(name)];
        return stored == 0 ? npos : stored - 1;
    }

private:
    // The slot that holds the name, or the empty one where it would go.
    size_t slotOf(std::string_view name) const
    {
        // The size is always a power of two, so masking with size − 1 wraps both the hash and each
        // probe step into the table.
        const size_t mask = slots_.size() - 1;
        // Linear probing: starting at the hashed slot, the search steps one slot at a time until
        // it finds the name or an empty slot. The loop ends because the constructor leaves at
        // least half the slots empty.
        for (size_t slot = std::hash<std::string_view>{}(name)&mask;; slot = (slot + 1) & mask)
            if (slots_[slot] == 0 || listing_[slots_[slot] - 1].name == name)
                return slot;
    }

    // Only a reference is held. The vector must outlive this object, and no name at a stored
    // position may change while the index is asked; the merge's moves happen only after its last
    // find.
    const std::vector<TarvoDirInfo> &listing_;
    std::vector<uint32_t> slots_;  // position + 1; 0: empty
};

}  // namespace

// Brings a folder's children in line with a fresh listing. Children whose names are listed are
// refreshed in place. Children whose names are missing, or whose entry another child already
// claimed, are removed with their subtrees. Entries that no child claimed become new children. The
// result counts refused, removed and added entries, and holds the keys of new placeholder files.
// For example, a listing [a, b, a, "."] against children {b, c}: "." is refused, b is refreshed, c
// is removed, and both a's are added, the second one as Taken.
TarvoMergeResult TarvoMergeListing(const TarvoTreeNodePtr &folder, std::vector<TarvoDirInfo> listing)
{
    TarvoMergeResult result;
    // One line per added object: handed to the log together.
    const TarvoLogBatch logLines;
    // A name index replaces the search of the listing for every child; the
    // first entry of a name is the one a child keeps or that is added.
    ListingNames byName(listing);
    // Marks entries that need no new child: refused names and entries claimed by an existing
    // child.
    std::vector<bool> taken(listing.size(), false);
    // A later entry of a name already seen.
    std::vector<bool> repeated(listing.size(), false);
    // The first pass indexes only acceptable names, so a refused entry can never be found by a
    // child or be added.
    for (size_t i = 0; i < listing.size(); ++i) {
        if (!TarvoIsAcceptableStoredName(listing[i].name)) {
            // Such a name would later become part of a local path.
            TLogWarn("Refused a listed name in %s", folder->path().c_str());
            // Marking it taken keeps the adding loop from turning it into a child.
            taken[i] = true;
            ++result.refused;
            continue;
        }
        // Only the first entry of a name enters the index. A later one stays untaken here and is
        // added below, with the Taken flag.
        repeated[i] = !byName.addFirst(i);
    }
    std::vector<TarvoTreeNodePtr> gone;
    size_t kept = 0;
    // Each child is matched by its object's name. A child with no core object finds nothing and is
    // removed.
    for (const auto &child : folder->childNodes()) {
        auto object = child->coreObject();
        const size_t at = object ? byName.find(object->name()) : ListingNames::npos;
        // An entry already taken means an earlier child claimed the same name, so the duplicate
        // child goes. For example, two children both named "x" against a single "x" entry leave
        // one child.
        if (at == ListingNames::npos || taken[at]) {
            gone.push_back(child);
            continue;
        }
        // The existing object takes the listing's sizes and times, so its node and key survive the
        // refresh.
        object->refreshFromDirInfo(listing[at]);
        taken[at] = true;
        ++kept;
    }
    // The removed children's subtrees are cleared first, then the children themselves are detached
    // from the folder.
    if (!gone.empty()) {
        TarvoTreeNode::removeAllSubNodes_force(gone, true);
        folder->removeChildNodes(gone);
        result.removed = gone.size();
    }
    // Every entry not claimed by a child may become a new object, so both tables grow once up
    // front. Refused entries are counted in this figure too.
    core().reserveObjects(listing.size() - kept);
    folder->reserveChildren(listing.size() - kept);
    // The entries that reach the add are those that were neither claimed nor refused, in listing
    // order.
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
        // Only a new child whose pending code marks a placeholder file is reported, for the caller
        // to delete as a leftover.
        if (const auto object = node->coreObject(); object && isPlaceholderFileCode(object->mimicOP))
            result.leftovers.push_back(object->key());
    }
    // Recomputes the children's index paths after the removals and additions.
    folder->fillIndexPath();
    return result;
}

// ---- authentication and the root ----------------------------------------------------------

int32_t TarvoCoreOparations::coreOparation_auth(const std::optional<std::string> &code,
                                                std::vector<TarvoDirInfo> *vaults)
{
    // The whole exchange runs synchronously on the communication queue, so the stored password,
    // the library call and the status are updated in one step, without interleaving with other
    // library calls.
    core().tarvoCommunicationQueue()->sync([&] {
        // The library asks the core for the code through its callback, so
        // the call runs with a wiped copy and without the core's lock.
        halvane::SecretText kept;
        // With no code given, the password stored earlier is used again.
        if (code)
            core().setPassword(code->c_str());
        core().withPassword([&](const char *stored) { kept.assign(stored); });
        TarvoLib *lib = core().tarvoLib();
        // Without a library, the status is set to TARVO_EAUTH402, so the failure path below still
        // runs.
        core().setAuthStatus(lib ? lib->libtarvo_auth(kept.get(), vaults) : TARVO_EAUTH402);
    });
    // A failed authentication leaves no password stored. Any nonzero status counts as a failure.
    if (core().authStatus() != 0)
        core().clearPassword();
    return core().authStatus();
}

// Rebuilds the tree from the vault listing. The file view is told to clean up, all objects and the
// object table are recreated, and a fresh "/" root holds one vault node per acceptable folder
// entry. Returns false when the root cannot be made, when no vault is accepted, or when an
// exception is thrown.
bool TarvoCoreOparations::coreOparation_createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults)
{
    try {
        // The cleanup notice goes out before removeAllObjects, so the view can drop its references
        // to the old nodes first.
        TarvoNotification::postNotification_object_key(TarvocleanupFilesView, coreSender(), std::nullopt);
        core().removeAllObjects();
        core().createObjectTable();
        auto root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
        core().setTarvoRoot(root);
        const auto rootObject = root->coreObject();
        // The root gets no connection status unless its core object exists.
        if (!rootObject) {
            TLogError("Internal error: unable to initialize root object");
            return false;
        }
        // The root is never read from storage, so it starts out complete.
        rootObject->connectionStatus = TarvoStatusDone;
        rootObject->connectionProgress = 100.0;
        core().nextHistoryID();
        int64_t count = 0;
        for (const auto &entry : vaults) {
            // Files and entries with names such as "a/b" or ".." are logged and skipped. They
            // never become vaults.
            if (entry.objectType() != TarvoObjectType::Folder || !TarvoIsAcceptableStoredName(entry.name)) {
                TLogError("Bad type of evault dir: %s", entry.name.c_str());
                continue;
            }
            auto vault = TarvoTreeNode::tarvoTreeNodeWithType(1, entry.name);
            const auto object = vault->coreObject();
            object->sizeEncrypted = entry.size;
            if (entry.timeCreated)
                object->timeCreated = *entry.timeCreated;
            if (entry.timeModified)
                object->timeModified = *entry.timeModified;
            // A vault that the root refuses to add is not counted, and its "vOrare" log line is
            // skipped.
            if (!root->addNode(vault))
                continue;
            TLogInfo("vOrare: /%s", entry.name.c_str());
            ++count;
        }
        root->fillIndexPath();
        // An empty or fully rejected listing leaves a root with no children, and that is reported
        // as a failure.
        if (count == 0) {
            TLogError("Internal error: no vaults information");
            return false;
        }
        // Vaults are read at startup only when their count does not exceed the readVaultsOnStartup
        // setting. For example, with the setting at 3, five vaults are left unread and three are
        // read.
        if (count > TarvoConfig::sharedInstance().intForKey("readVaultsOnStartup"))
            return true;
        core().lastSendRate().clear();
        core().lastRecvRate().clear();
        // Each vault is read one level deep (depth 0), with the expand-item notification. These
        // reads are queued asynchronously and are not awaited here.
        for (const auto &vault : root->childNodes()) {
            TarvoColorString::postMessageString_color("Please wait...", TarvoColorBlue);
            coreOparation_readContentOfFolder(vault, 0, false, false, std::string(TarvoexpandItem));
        }
        rateFieldColours();
        // The receive rate is calculated after the reads are queued, so it covers only what has
        // finished by then.
        core().lastRecvRate().calc();
        return true;
    } catch (const std::exception &e) {
        TLogError("Internal error: %s: %s", typeid(e).name(), e.what());
        return false;
    }
}

// Fetches created time, modified time and size for one node through the library and copies them
// into its object. Returns −1 for a missing node, a missing object or a missing library; otherwise
// it returns the library's result.
int32_t TarvoCoreOparations::coreOparation_fileInfoForNode(const TarvoTreeNodePtr &node)
{
    const auto object = node ? node->coreObject() : nullptr;
    // Without a core object there is nothing to update, so the library is not asked.
    if (!object)
        return -1;
    const std::string path = node->path();
    TLogDebug("fileInfoForNode: %s", path.c_str());
    tarvo_FileInfo info;
    int32_t result = -1;
    // The library is called synchronously on the communication queue, so the info is filled in
    // before this call returns.
    core().tarvoCommunicationQueue()->sync([&] {
        if (TarvoLib *lib = core().tarvoLib())
            result = lib->libtarvo_getfileinfo_forPath(path, &info);
    });
    // The object is updated only on success (0). On any other result its fields stay untouched.
    if (result == 0) {
        object->timeCreated = TarvoDateFromSeconds(info.created);
        object->timeModified = TarvoDateFromSeconds(info.modified);
        object->sizeEncrypted = info.size;
    }
    return result;
}

// Runs after a vault has been read. If the vault's trash folder, named by the core's trash folder
// name, is missing, it is created. If it exists and isBlackFolder is true, it is read. Otherwise
// nothing is done.
void TarvoCoreOparations::coreOparation_createTrashFolderForOldVault(const TarvoTreeNodePtr &vault)
{
    const auto trashName = core().trashFolderName();
    // An empty child list means the vault has not been read, or holds nothing, so no trash folder
    // is made for it. A non-vault node or an unset trash name also does nothing.
    if (!vault || !vault->isVault() || !trashName || vault->childNodes().empty())
        return;
    TarvoTreeNodePtr trash;
    for (const auto &child : vault->childNodes()) {
        const auto object = child->coreObject();
        if (object && object->name() == *trashName) {
            trash = child;
            break;
        }
    }
    // The name search stops at the first match. With no match a new folder is made; with a match,
    // the existing node is passed in to be read.
    if (!trash)
        coreOparation_createTrashFolder_forVault(nullptr, vault);
    else if (trash->isBlackFolder())
        coreOparation_createTrashFolder_forVault(trash, vault);
}

// A new vault is known to be empty, so its trash folder is created without looking for an existing
// one.
void TarvoCoreOparations::coreOparation_createTrashFolderForNewVault(const TarvoTreeNodePtr &vault)
{
    if (vault && vault->isVault() && core().trashFolderName())
        coreOparation_createTrashFolder_forVault(nullptr, vault);
}

// Given no node, makes the trash folder: a child is added at once and mkdir runs asynchronously.
// Given a node, reads that folder into the tree, but only when the trashReadOnStart setting is
// nonzero. In both cases a failure removes the node from the vault and posts the library's error
// text.
void TarvoCoreOparations::coreOparation_createTrashFolder_forVault(const TarvoTreeNodePtr &given,
                                                                   const TarvoTreeNodePtr &vault)
{
    const auto trashName = core().trashFolderName();
    if (!vault || !trashName)
        return;
    const std::string trashPath = vault->path() + "/" + *trashName;
    core().nextHistoryID();
    // Shared so that the library step can record the code and the failure block can later turn it
    // into error text.
    auto result = std::make_shared<int32_t>(0);
    // The node is shown as done before mkdir runs. If mkdir fails, the failure block takes it out
    // again.
    if (!given) {
        auto trash = TarvoTreeNode::tarvoTreeNodeWithType(2, *trashName);
        const auto object = trash->coreObject();
        object->lastOperation = TarvoOperationCreate;
        object->connectionStatus = TarvoStatusDone;
        // If the vault refuses the node, no mkdir is started.
        if (!vault->addNode(trash))
            return;
        vault->fillIndexPath();
        // The start block is empty here, so only mkdir runs; there is no completion block, and the
        // final block handles failure.
        TarvoDispatch::dispatch_asyncFor(
            trash, std::nullopt, false, {},
            libraryStep(result, [trashPath](TarvoLib &lib) { return lib.libtarvo_mkdir(trashPath); }), {},
            [result, trash, vault, trashPath] {
                // A failed mkdir removes the optimistic node and reindexes the vault.
                vault->removeNode(trash);
                vault->fillIndexPath();
                refresh();
                TarvoColorString::postErrorString("can not create \"" + trashPath + "\" : " + lastErrorText(*result));
            });
    } else if (TarvoConfig::sharedInstance().intForKey("trashReadOnStart") != 0) {
        auto listing = std::make_shared<std::vector<TarvoDirInfo>>();
        // Marks the folder in process, lists it, then merges the listing. The listing lives in a
        // shared vector, because the library step and the completion block run apart.
        TarvoDispatch::dispatch_asyncFor(
            given, std::nullopt, false,
            [given] {
                const auto object = given->coreObject();
                object->connectionStatus = TarvoStatusInProcess;
                object->connectionProgress = 0.0;
                object->lastOperation = TarvoOperationRead;
                refresh();
                return true;
            },
            libraryStep(result,
                        [listing, trashPath](TarvoLib &lib) {
                            // Clearing before each call keeps a retried step from appending to the
                            // earlier entries.
                            listing->clear();
                            return lib.libtarvo_getdir(trashPath, false, listing.get());
                        }),
            [given, listing] {
                // The merge's counts and leftovers are not used for the trash folder.
                TarvoMergeListing(given, std::move(*listing));
                const auto object = given->coreObject();
                object->connectionProgress = 100.0;
                object->connectionStatus = TarvoStatusDone;
                refresh();
            },
            [result, given, vault, trashPath] {
                // A failed read removes the trash node itself from the vault, not only its
                // contents.
                vault->removeNode(given);
                vault->fillIndexPath();
                refresh();
                TarvoColorString::postErrorString("can not read \"" + trashPath + "\" : " + lastErrorText(*result));
            });
    }
    // Refreshes at once for the node just added or marked. The asynchronous steps refresh again
    // themselves.
    refresh();
}

// ---- folder reads ------------------------------------------------------------------------------

void TarvoCoreOparations::coreOparation_readContentOfFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread,
                                                            bool full, const std::optional<std::string> &notification,
                                                            std::optional<int64_t> processID,
                                                            TarvoPerformBlock performBlock)
{
    // Lists one folder into the tree through a four-step dispatch: start, library call,
    // completion, failure. A folder already known and not being reread is not listed again unless
    // depth is 0; otherwise its children are visited instead. The depth counts levels below this
    // folder: a negative depth never reaches zero, so all levels are read. For example, depth 2
    // reads the folder, its child folders with depth 1, and their child folders with depth 0,
    // which read no deeper.
    if (!folder || !folder->isFolder())
        return;
    const auto key = folder->key();
    // A folder without a key cannot own a dispatch process, so nothing is started.
    if (!key)
        return;
    // Only a read that starts its own process resets the receive rate. A read within a group
    // shares the group's measurement.
    if (!processID)
        resetRecvRate();
    const std::string message = readMessage(folder);
    const std::string path = folder->path();  // taken here, on the main thread

    // One state per call, shared by all four steps, which may run on different queues.
    struct ReadState {
        std::vector<TarvoDirInfo> listing;
        int32_t result = 0;
        int64_t depth = 0;
        bool performRegistered = false;
    };
    // The depth is copied into the state because the start and completion steps both decrement it,
    // and each must see the other's change.
    auto state = std::make_shared<ReadState>();
    state->depth = depth;

    TarvoDispatch::dispatch_asyncFor(
        folder, processID, false,
        [=] {
            // With no caller's process, this read owns the process. Its finish text is set here,
            // and performBlock is registered as the final action, so it runs once the whole
            // process, including child reads, has ended.
            if (!processID) {
                TarvoDispatch::setText_forObject("Finished reading " + message, key);
                // Recording the registration stops the completion step from calling performBlock a
                // second time.
                if (performBlock) {
                    TarvoDispatch::setFinalAction_forObject(
                        [folder, performBlock](const auto &) { performBlock(folder); }, key);
                    state->performRegistered = true;
                }
            }
            const auto object = folder->coreObject();
            // A folder whose object has vanished gives false, and no listing is made.
            if (!object)
                return false;
            // A reread, or a folder not yet listed, goes on to the library step, marked as
            // reading.
            if (reread || object->isUnknownFolder()) {
                object->connectionStatus = TarvoStatusInProcess;
                object->connectionProgress = 0.0;
                object->lastOperation = TarvoOperationRead;
                refresh();
                return true;
            }
            // A known folder with depth 0 also goes on to the library step, so its listing is
            // refreshed.
            if (state->depth == 0)
                return true;
            // Negative depth is left as it is, so the children below are read without limit.
            if (state->depth > 0)
                --state->depth;
            // The known folder's children are read within this folder's process, and are not
            // forced to reread.
            listContentOfFolder(folder, state->depth, false, full, notification,
                                TarvoDispatch::processIDforObject(key));
            // Ends this folder's own process, so the known folder is not listed again by the
            // library step.
            TarvoDispatch::stopAsync(key);
            return true;
        },
        [=] {
            // The progress value is set on the main queue, because the library step runs elsewhere
            // and the tree belongs to the main thread.
            TarvoColorString::postMessageString_color("Reading " + message + " ...", TarvoColorBlue);
            dispatch::mainQueue()->async([folder] {
                if (const auto object = folder->coreObject())
                    object->connectionProgress = 1.1;
                refresh();
            });
            // The listing is cleared before each call, so a retried step starts empty.
            state->listing.clear();
            state->result =
                callLibrary([&](TarvoLib &lib) { return lib.libtarvo_getdir(path, full, &state->listing); });
            // The library's code is kept in the state, for the failure step's error text.
            return TarvoStepResultFor(state->result);
        },
        [=] {
            // The merge is recorded under a new history ID.
            core().nextHistoryID();
            // The listing is moved into the merge, and the state's vector is cleared afterwards,
            // since it is left in a moved-from state.
            const TarvoMergeResult merged = TarvoMergeListing(folder, std::move(state->listing));
            state->listing.clear();
            if (const auto object = folder->coreObject()) {
                object->connectionProgress = 100.0;
                object->connectionStatus = TarvoStatusDone;
            }
            // Creates or reads the trash folder only when this folder is a vault; for other
            // folders the call returns at once.
            coreOparation_createTrashFolderForOldVault(folder);
            const size_t count = folder->childNodes().size();
            std::string text;
            // An empty folder gets its own text, and leftover cleanup is considered only when the
            // folder has children.
            if (count == 0) {
                text = "Read " + message + " is empty";
            } else {
                text = "Read " + std::to_string(count) + " object(s) from " + message;
                // New placeholder files found by the merge are deleted silently, within the same
                // process when there is one.
                if (!merged.leftovers.empty()) {
                    TLogAction("Clean up %ld items in %s", static_cast<long>(merged.leftovers.size()), message.c_str());
                    coreOparation_deleteObjects(merged.leftovers, processID, true);
                }
            }
            // Within a group, the group's own text stands, so this folder's text is not set.
            if (!processID)
                TarvoDispatch::setText_forObject(text, key);
            refresh();
            core().lastRecvRate().calc();
            // The notification carries this folder's key, so listeners can act on the folder just
            // read.
            if (notification)
                TarvoNotification::postNotification_object_key(*notification, coreSender(), key);
            // A nonzero depth goes one level lower. If at least one child read started, this block
            // returns, and performBlock is left to the registered final action.
            if (state->depth != 0) {
                if (state->depth > 0)
                    --state->depth;
                // The reread flag is passed down here, unlike in the start step, so a reread
                // reaches every level it asks for.
                if (listContentOfFolder(folder, state->depth, reread, full, notification,
                                        TarvoDispatch::processIDforObject(key)) > 0)
                    return;
            }
            // Runs performBlock directly only when it was not registered. That happens when the
            // read joined a caller's process, or when a standalone read started no child reads.
            // For example, a locate pass with a processID gets its performBlock here.
            if (performBlock && !state->performRegistered)
                performBlock(folder);
        },
        [=] {
            // A failed read keeps the folder's existing children and marks only the folder as
            // failed.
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

// Starts a read of each child folder of the folder and returns how many it started. The caller
// uses a nonzero count to know that work is still under way.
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
    // The count includes every child folder read that was started, whether or not it will list
    // anything.
    return started;
}

// Reads a set of folders given by key, then calls postAction once at the end. Keys that are
// missing, or that are not folders, are dropped. With no folders left, postAction runs at once.
// With one folder, it becomes that read's final action. With several, a group process runs all the
// reads, and postAction becomes the group's final action.
void TarvoCoreOparations::coreOparation_readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread,
                                                    bool full, const std::optional<std::string> &notification,
                                                    TarvoPostAction postAction)
{
    std::vector<TarvoTreeNodePtr> folders;
    for (const TarvoObjectKey k : keys)
        if (auto node = TarvoTreeNode::objectForKey(k); node && node->isFolder())
            folders.push_back(node);
    // postAction still runs when nothing is read, so callers can rely on it.
    if (folders.empty()) {
        if (postAction)
            postAction();
        return;
    }
    // The block ignores its node argument, so the group can call it with null.
    TarvoPerformBlock perform = [postAction](const TarvoTreeNodePtr &) {
        refresh();
        core().lastRecvRate().calc();
        if (postAction)
            postAction();
    };
    // A single folder needs no group: its own read owns the process and registers perform as its
    // final action.
    if (folders.size() == 1) {
        coreOparation_readContentOfFolder(folders[0], depth, reread, full, notification, std::nullopt, perform);
        return;
    }
    // All the folders share one receive-rate measurement, started here.
    resetRecvRate();
    // A fresh object ID serves as the group's key, so the group's process is distinct from every
    // node's.
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, std::nullopt, false,
        [=] {
            // The final action is set before any read starts, so it cannot miss the reads'
            // completion.
            TarvoDispatch::setFinalAction_forObject([perform](const auto &) { perform(nullptr); }, group);
            TarvoDispatch::setText_forObject("", group);
            const auto id = TarvoDispatch::processIDforObject(group);
            for (const auto &folder : folders)
                coreOparation_readContentOfFolder(folder, depth, reread, full, notification, id, {});
            // Only the group's start step is ended; the folder reads it started go on under its
            // process.
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {}, {});
}

// ---- deletes ---------------------------------------------------------------------------------

void TarvoCoreOparations::coreOparation_deletePath(const std::string &path, std::optional<int64_t> processID,
                                                   bool silent, TarvoPostAction postAction)
{
    // A path with no node in the tree is treated as already gone, and postAction runs.
    const auto node = TarvoTreeNode::objectForPath(path);
    if (!node) {
        if (postAction)
            postAction();
        return;
    }
    coreOparation_deleteNode(node, processID, silent, std::move(postAction));
}

// Deletes one file or folder, together with its subtree: the tree's sub-nodes are removed first,
// then the library removes the path, and on success the node leaves its parent and postAction
// runs. The root, a vault, and a node already in process are refused with a warning.
void TarvoCoreOparations::coreOparation_deleteNode(const TarvoTreeNodePtr &node, std::optional<int64_t> processID,
                                                   bool silent, TarvoPostAction postAction)
{
    if (!node) {
        if (postAction)
            postAction();
        return;
    }
    const std::string path = node->path();
    const bool isFolder = node->isFolder();
    const std::string text = (isFolder ? "folder: \"" : "file: \"") + path + "\"";
    const auto object = node->coreObject();
    // A node without a core object is also refused.
    if (!object || object->isRoot() || object->isVault() || object->isInProcess()) {
        TLogWarn("%s is not deletable!", text.c_str());
        return;
    }
    // A standalone delete starts its own rate measurement; one in a group keeps the group's.
    if (!processID)
        core().lastRecvRate().clear();
    const auto key = node->key();
    // Shared so that the failure block can report the library's code.
    auto result = std::make_shared<int32_t>(0);
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true,
        [=] {
            TLogNotice("Deleting %s", text.c_str());
            if (!silent)
                TarvoColorString::postMessageString_color("Deleting " + text, TarvoColorBlue);
            // If the sub-nodes cannot be removed, the node is marked failed and its process is
            // stopped before rm runs.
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
            // The node is detached from its parent only after the library confirms the removal.
            if (const auto parent = node->parentNode())
                parent->removeNode(node);
            refresh();
            // Within a group, or when silent, the result goes to the debug log rather than the
            // message line.
            if (processID || silent)
                TLogDebug("Deleted %s", text.c_str());
            else
                TarvoColorString::postMessageString_color("Deleted " + text, TarvoColorBlack);
            if (postAction)
                postAction();
            core().lastRecvRate().calc();
        },
        [=] {
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusFailed;
            refresh();
            TarvoColorString::postErrorString("can not delete \"" + path + "\" : " + lastErrorText(*result));
        });
}

// Deletes nodes by key. One key is deleted directly. Several keys share one group process, where
// each deletable node is deleted under the caller's process, or else the group's. Keys with no
// node are skipped.
void TarvoCoreOparations::coreOparation_deleteObjects(const std::vector<TarvoObjectKey> &keys,
                                                      std::optional<int64_t> processID, bool silent)
{
    if (keys.empty())
        return;
    // A single key is deleted with its own process, without the caller's processID.
    if (keys.size() == 1) {
        if (const auto node = TarvoTreeNode::objectForKey(keys[0]))
            coreOparation_deleteNode(node, std::nullopt, silent);
        return;
    }
    // A group started without a caller's process gets a fresh rate measurement.
    if (!processID)
        resetRecvRate();
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, processID, false,
        [=] {
            // With a caller's process, the deletes join it; otherwise they join the group just
            // started.
            const auto id = processID ? processID : TarvoDispatch::processIDforObject(group);
            if (!silent)
                TarvoDispatch::setText_forObject("Deleted " + std::to_string(keys.size()) + " object(s)", group);
            for (const TarvoObjectKey k : keys) {
                const auto node = TarvoTreeNode::objectForKey(k);
                const auto object = node ? node->coreObject() : nullptr;
                // Missing nodes, the root and nodes in process are skipped here. Vaults are not
                // checked here, but deleteNode refuses them.
                if (!object || object->isRoot() || object->isInProcess())
                    continue;
                coreOparation_deleteNode(node, id, silent);
            }
            core().lastRecvRate().calc();
            // Only the group's start step ends here; the deletes go on in its process.
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {}, {});
}

// Deletes silently, or not, every child whose pending code marks a placeholder file. Only direct
// children are examined, not deeper levels.
void TarvoCoreOparations::coreOparation_cleanupFolder(const TarvoTreeNodePtr &folder, bool silent)
{
    if (!folder || !folder->isFolder())
        return;
    std::vector<TarvoObjectKey> keys;
    for (const auto &child : folder->childNodes())
        if (const auto object = child->coreObject(); object && isPlaceholderFileCode(object->mimicOP))
            keys.push_back(object->key());
    if (!keys.empty())
        coreOparation_deleteObjects(keys, std::nullopt, silent);
}

// ---- creating ------------------------------------------------------------------------------------

namespace {

// The alert asker used by the path checks. While it is null, the checks only log their refusals
// and refresh.
TarvoAlertAsker *gAlertAsker = nullptr;

// The whole content of a placeholder file.
const TarvoData kPlaceholderContent = {'0', '1', '2', '3', '4', '5', '6', '7'};

// Shows the refusal as a critical alert when an asker is set, then refreshes in any case.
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
    if (!TarvoIsAcceptableStoredName(name)) {
        // A trailing "/", "." or ".." would name the parent or its parent.
        TLogWarn("Not a name for a new object: \"%s\"", path.c_str());
        return nullptr;
    }
    // parentNode itself alerts when the parent path is not in the tree.
    const auto parent = TarvoCoreOparations::parentNode(path);
    // A parent that is the root is refused, so new objects go only inside a vault or deeper. A
    // parent with an operation in process is refused as well.
    if (!parent || parent->isRoot() || parent->isInProcess())
        return nullptr;
    return parent;
}

}  // namespace

// The asker is held as a raw pointer and is not owned here; setting null turns alerts off.
void TarvoCoreOparations::setAlertAsker(TarvoAlertAsker *asker) { gAlertAsker = asker; }

TarvoAlertAsker *TarvoCoreOparations::alertAsker() { return gAlertAsker; }

// Checks the whole path, parent folders included, against the core's illegal filename characters.
// For example, with ":" set as illegal, "/v/a:b" is refused. An unset or empty set accepts every
// path.
bool TarvoCoreOparations::isIllegalPath(const std::string &path)
{
    const std::string illegal = core().illegalFilenameCharacters().value_or("");
    // find_first_of matches any single character of the set, not the set as a sequence.
    if (illegal.empty() || path.find_first_of(illegal) == std::string::npos)
        return false;
    TLogWarn("Illagal character in the filename");
    failCheck("Illagal character in the filename", "Characters '" + illegal + "' is not allowed in a filename");
    return true;
}

// Refuses a path that already names a node in the tree. Storage is not asked, so an entry not yet
// read is not seen.
bool TarvoCoreOparations::isPathAlreadyTaken(const std::string &path)
{
    const auto existing = TarvoTreeNode::objectForPath(path);
    if (!existing)
        return false;
    const auto object = existing->coreObject();
    // The object's stored name is preferred, and the path's last part is used only when there is
    // no object.
    const std::string message =
        "The name \"" + (object ? object->name() : tarvo_storage_path::lastName(path)) + "\" already taken";
    TLogWarn("%s", message.c_str());
    failCheck(message, "Please choose a different name");
    return true;
}

// Gives the node of the path's parent, or null after a warning and an alert asking for the folder
// to be created.
TarvoTreeNodePtr TarvoCoreOparations::parentNode(const std::string &path)
{
    const std::string parentPath = tarvo_storage_path::parent(path);
    if (auto parent = TarvoTreeNode::objectForPath(parentPath))
        return parent;
    TLogWarn("Target folder \"%s\" does not exist", parentPath.c_str());
    failCheck("Target folder does not exist", "Please create folder \"" + parentPath + "\"");
    return nullptr;
}

// Creates an empty placeholder file at the path. A child is added and shown at once, the library
// writes the placeholder content, and a failure removes the child. The path must be free, its last
// part an acceptable name, and its parent a creatable folder.
void TarvoCoreOparations::coreOparation_createFile(const std::string &path, std::optional<int64_t> processID,
                                                   TarvoPostAction postAction)
{
    // An empty path is ignored without an alert.
    if (path.empty() || isPathAlreadyTaken(path))
        return;
    const std::string name = tarvo_storage_path::lastName(path);
    const auto parent = creatableParent(path, name);
    if (!parent)
        return;
    TLogNotice("createFile \"%s\"", path.c_str());
    core().nextHistoryID();
    // Made as in-process with a create operation, so the view shows it as pending until the
    // library answers.
    auto node = TarvoTreeNode::tarvoTreeNodeWithType(3, name);
    const auto object = node->coreObject();
    object->lastOperation = TarvoOperationCreate;
    object->connectionStatus = TarvoStatusInProcess;
    // If the parent refuses the node, nothing is sent to the library.
    if (!parent->addNode(node))
        return;
    parent->fillIndexPath();
    // unmimicPath is applied after the node is placed under its parent.
    node->unmimicPath();
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, coreSender(), std::nullopt);

    auto result = std::make_shared<int32_t>(0);
    // The start block is a no-op that gives true, so the library step always runs.
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true, [] { return true; },
        libraryStep(result,
                    [path](TarvoLib &lib) { return lib.libtarvo_createfile(path, kPlaceholderContent, nullptr); }),
        [node, postAction] {
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusDone;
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

// The interactive form: it checks for illegal characters and a taken name, then creates the
// folder. Once the folder exists, its parent is expanded and its name put into editing in the
// sender's window, if that window still exists.
void TarvoCoreOparations::coreOparation_createFolder(const std::string &path,
                                                     const std::shared_ptr<TarvoCoreOperationsCallBacks> &sender)
{
    // A null sender stops the call before any check, so no alert is shown.
    if (!sender || path.empty() || isIllegalPath(path) || isPathAlreadyTaken(path))
        return;
    // The window may close before the storage answers.
    const std::weak_ptr<TarvoCoreOperationsCallBacks> weakSender = sender;
    // The callback holds only a weak reference, so a closed window is skipped rather than kept
    // alive.
    coreOparation_createFolder(path, sender, std::nullopt, [weakSender](const TarvoTreeNodePtr &node) {
        const auto s = weakSender.lock();
        if (!s || !node)
            return;
        // Expanding the parent first makes the new node visible before its name is edited.
        s->expandNode(node->parentNode());
        s->editNodeName(node);
    });
}

// Adds a folder node at once and runs mkdir asynchronously; a failure removes the node. It does no
// illegal-character or taken-name check of its own. Returns true once the mkdir is dispatched, and
// false when the parent is not creatable or refuses the node.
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
    auto node = TarvoTreeNode::tarvoTreeNodeWithType(2, name);
    const auto object = node->coreObject();
    object->lastOperation = TarvoOperationCreate;
    object->connectionStatus = TarvoStatusInProcess;
    // false here means that no mkdir was started.
    if (!parent->addNode(node))
        return false;
    parent->fillIndexPath();
    refresh();

    auto result = std::make_shared<int32_t>(0);
    // performBlock runs only after a successful mkdir, with the new node.
    TarvoDispatch::dispatch_asyncFor(
        node, processID, true, [] { return true; },
        libraryStep(result, [path](TarvoLib &lib) { return lib.libtarvo_mkdir(path); }),
        [node, performBlock] {
            if (const auto o = node->coreObject())
                o->connectionStatus = TarvoStatusDone;
            if (performBlock)
                performBlock(node);
            core().lastSendRate().calc();
        },
        [node, parent, result, path] {
            parent->removeNode(node);
            parent->fillIndexPath();
            refresh();
            TarvoColorString::postErrorString("can not create \"" + path + "\" : " + lastErrorText(*result));
        });
    // true means only that the mkdir was dispatched; its outcome arrives later in the blocks.
    return true;
}

// ---- locating ------------------------------------------------------------------------------------

void TarvoCoreOparations::coreOparation_locateNode(const std::optional<std::string> &path)
{
    // A locate started on its own, outside any process.
    coreOparation_locateNode(path, std::nullopt);
}

void TarvoCoreOparations::coreOparation_locateNode(const std::optional<std::string> &path,
                                                   std::optional<int64_t> processID)
{
    // Without a path there is nothing to locate or report.
    if (!path)
        return;
    // A node already in the tree is shown at once. Its parent becomes the right panel's root (or
    // no key when it has none), and the node is then selected.
    if (const auto found = TarvoTreeNode::objectForPath(*path)) {
        TarvoColorString::postHistoryMessage_color("Found: " + *path, TarvoColorBlack);
        const auto parent = found->parentNode();
        TarvoNotification::postNotification_object_key(TarvosetRightPanelRoot, coreSender(),
                                                       parent ? parent->key() : std::nullopt);
        const auto key = found->key();
        // Queued on the main queue, so the selection is posted after the panel-root notification
        // has been handled.
        dispatch::mainQueue()->async(
            [key] { TarvoNotification::postNotification_object_key(TarvoselectRightItem, coreSender(), key); });
        return;
    }
    // Copied, because the path must outlive this call inside the asynchronous blocks.
    const std::string wanted = *path;
    // A fresh object ID keys this locate pass's process, and each pass gets its own.
    const TarvoProcessKey group = core().nextObjectID();
    TarvoDispatch::dispatch_asyncFor(
        group, processID, false,
        [wanted, group, processID] {
            TarvoTreeNodePtr nearest;
            // Walks up from the wanted path's parent, stopping at the first ancestor in the tree.
            // "/" and the empty path end the walk without a match.
            for (std::string p = tarvo_storage_path::parent(wanted); !p.empty() && p != "/";
                 p = tarvo_storage_path::parent(p)) {
                nearest = TarvoTreeNode::objectForPath(p);
                if (nearest)
                    break;
            }
            // Returning false ends in the last block's not-found message. That happens when no
            // ancestor is known, or when the nearest is not isBlackFolder: a folder that is
            // already listed and still lacks the next part means the item does not exist.
            if (!nearest || !nearest->isBlackFolder())
                return false;
            const auto groupID = TarvoDispatch::processIDforObject(group);
            // Reads the nearest ancestor one level, then tries again; each pass reveals one more
            // level. For example, looking for /v/a/b/c with only /v/a known but unread: the first
            // pass reads /v/a, the next reads /v/a/b, and the third finds c.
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
                                                  // The next pass runs under this pass's process ID,
                                                  // so the chain of reads stays within one process.
                                                  coreOparation_locateNode(wanted, groupID);
                                              });
            TarvoDispatch::stopAsync(group);
            return true;
        },
        {}, {},
        [wanted] { TarvoColorString::postHistoryMessage_color("Item \"" + wanted + "\" not found", TarvoColorRed); });
}
