// Authentication and the storage root: the sign-in with the access code,
// the root and its vaults made from the sign-in's answer, the file
// information of one node, and the trash folder of each vault.
#include "TarvoCoreOparations.h"

#include "TarvoConfig.h"
#include "TarvoCoreOparationsInternal.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "tarvo.h"

#include "platform/secret_text.h"

namespace {

using tarvo_ops::core;
using tarvo_ops::coreSender;
using tarvo_ops::lastErrorText;
using tarvo_ops::libraryStep;
using tarvo_ops::rateFieldColours;
using tarvo_ops::refresh;

}  // namespace

// Blocks until the call has run on the communication queue, then answers the status the core kept;
// 0 means signed in, and on success the vault folders are left in `vaults`.
int32_t TarvoCoreOparations::coreOparation_auth(const std::optional<std::string> &code,
                                                std::vector<TarvoDirInfo> *vaults)
{
    core().tarvoCommunicationQueue()->sync([&] {
        // The library asks the core for the code through its callback, so
        // the call runs with a wiped copy and without the core's lock.
        halvane::SecretText kept;
        // A given code replaces the stored one; without a code, the one stored from an earlier
        // sign-in is used again.
        if (code)
            core().setPassword(code->c_str());
        core().withPassword([&](const char *stored) { kept.assign(stored); });
        TarvoLib *lib = core().tarvoLib();
        // Without a library the status becomes TARVO_EAUTH402, as for a rejected code.
        core().setAuthStatus(lib ? lib->libtarvo_auth(kept.get(), vaults) : TARVO_EAUTH402);
    });
    // Any failure wipes the stored code. This includes a kept code that no longer works, so a
    // later call without a code has none to use.
    if (core().authStatus() != 0)
        core().clearPassword();
    return core().authStatus();
}

// Rebuilds the whole tree on the main thread: the files view is told to clean up, the object table
// is made anew, and a root "/" gets one vault per acceptable folder entry. Answers false when the
// root has no object, when no vault was added, or when anything throws.
bool TarvoCoreOparations::coreOparation_createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults)
{
    try {
        TarvoNotification::postNotification_object_key(TarvocleanupFilesView, coreSender(), std::nullopt);
        core().removeAllObjects();
        core().createObjectTable();
        auto root = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Root, "/");
        core().setTarvoRoot(root);
        const auto rootObject = root->coreObject();
        if (!rootObject) {
            TLogError("Internal error: unable to initialize root object");
            return false;
        }
        // The root is never read from the storage, so it is shown as done from the start.
        rootObject->connectionStatus = TarvoStatusDone;
        rootObject->connectionProgress = 100.0;
        core().nextHistoryID();
        int64_t count = 0;
        for (const auto &entry : vaults) {
            // Entries that are not folders, or whose names fail TarvoIsAcceptableStoredName, are
            // logged and never become vaults.
            if (entry.objectType() != TarvoObjectType::Folder || !TarvoIsAcceptableStoredName(entry.name)) {
                TLogError("Bad type of evault dir: %s", entry.name.c_str());
                continue;
            }
            auto vault = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Vault, entry.name);
            const auto object = vault->coreObject();
            object->sizeEncrypted = entry.size;
            if (entry.timeCreated)
                object->timeCreated = *entry.timeCreated;
            if (entry.timeModified)
                object->timeModified = *entry.timeModified;
            // A vault the root refuses is skipped and left out of the count.
            if (!root->addNode(vault))
                continue;
            TLogInfo("vOrare: /%s", entry.name.c_str());
            ++count;
        }
        root->fillIndexPath();
        // The root is already installed at this point. With zero vaults it stays empty and the
        // caller is still told false.
        if (count == 0) {
            TLogError("Internal error: no vaults information");
            return false;
        }
        // Many vaults are left unread: with the limit set to 3 and 5 vaults, none is read here and
        // the answer is still true.
        if (count > TarvoConfig::sharedInstance().intForKey("readVaultsOnStartup"))
            return true;
        core().lastSendRate().clear();
        core().lastRecvRate().clear();
        for (const auto &vault : root->childNodes()) {
            TarvoColorString::postMessageString_color("Please wait...", TarvoColorBlue);
            // Depth 0 reads each vault's own children only. The expand notification opens it once
            // the listing has arrived.
            coreOparation_readContentOfFolder(vault, 0, false, false, std::string(TarvoexpandItem));
        }
        rateFieldColours();
        core().lastRecvRate().calc();
        return true;
    } catch (const std::exception &e) {
        TLogError("Internal error: %s: %s", typeid(e).name(), e.what());
        return false;
    }
}

// Fetches size and times of one node synchronously on the communication queue. The object is
// changed only when the library answers 0; a missing node, object or library gives TARVO_EGENERAL.
int32_t TarvoCoreOparations::coreOparation_fileInfoForNode(const TarvoTreeNodePtr &node)
{
    const auto object = node ? node->coreObject() : nullptr;
    if (!object)
        return TARVO_EGENERAL;
    const std::string path = node->path();
    TLogDebug("fileInfoForNode: %s", path.c_str());
    tarvo_FileInfo info;
    int32_t result = TARVO_EGENERAL;
    core().tarvoCommunicationQueue()->sync([&] {
        if (TarvoLib *lib = core().tarvoLib())
            result = lib->libtarvo_getfileinfo_forPath(path, &info);
    });
    if (result == 0) {
        object->timeCreated = TarvoDateFromSeconds(info.created);
        object->timeModified = TarvoDateFromSeconds(info.modified);
        object->sizeEncrypted = info.size;
    }
    return result;
}

// Only vaults whose children were already read are handled. A vault without a child of the trash
// name gets a new trash folder; one whose trash is a black folder has that trash read; any other
// vault is left alone.
void TarvoCoreOparations::coreOparation_createTrashFolderForOldVault(const TarvoTreeNodePtr &vault)
{
    const auto trashName = core().trashFolderName();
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
    if (!trash)
        coreOparation_createTrashFolder_forVault(nullptr, vault);
    else if (trash->isBlackFolder())
        coreOparation_createTrashFolder_forVault(trash, vault);
}

void TarvoCoreOparations::coreOparation_createTrashFolderForNewVault(const TarvoTreeNodePtr &vault)
{
    if (vault && vault->isVault() && core().trashFolderName())
        coreOparation_createTrashFolder_forVault(nullptr, vault);
}

// With no `given` node a trash folder is created; with one, it is read, and only when
// trashReadOnStart is nonzero. Without a trash name configured nothing happens.
void TarvoCoreOparations::coreOparation_createTrashFolder_forVault(const TarvoTreeNodePtr &given,
                                                                   const TarvoTreeNodePtr &vault)
{
    const auto trashName = core().trashFolderName();
    if (!vault || !trashName)
        return;
    const std::string trashPath = vault->path() + "/" + *trashName;
    core().nextHistoryID();
    // The library step stores its code here, so the failure block can report the library's error
    // text.
    auto result = std::make_shared<int32_t>(0);
    if (!given) {
        auto trash = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Folder, *trashName);
        const auto object = trash->coreObject();
        object->lastOperation = TarvoOperationCreate;
        object->connectionStatus = TarvoStatusDone;
        // When the vault refuses the node, nothing was dispatched, so the function returns without
        // the final refresh.
        if (!vault->addNode(trash))
            return;
        vault->fillIndexPath();
        // The node is in the tree before mkdir runs, so it shows at once; if mkdir fails the last
        // block takes it out again and posts the error.
        TarvoDispatch::dispatch_asyncFor(
            trash, std::nullopt, false, {},
            libraryStep(result, [trashPath](TarvoLib &lib) { return lib.libtarvo_mkdir(trashPath); }), {},
            [result, trash, vault, trashPath] {
                vault->removeNode(trash);
                vault->fillIndexPath();
                refresh();
                TarvoColorString::postErrorString("can not create \"" + trashPath + "\" : " + lastErrorText(*result));
            });
    } else if (TarvoConfig::sharedInstance().intForKey("trashReadOnStart") != 0) {
        auto listing = std::make_shared<std::vector<TarvoDirInfo>>();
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
                            // Cleared before each call so that an earlier attempt's entries never
                            // reach the merge.
                            listing->clear();
                            return lib.libtarvo_getdir(trashPath, false, listing.get());
                        }),
            [given, listing] {
                TarvoMergeListing(given, std::move(*listing));
                const auto object = given->coreObject();
                object->connectionProgress = 100.0;
                object->connectionStatus = TarvoStatusDone;
                refresh();
            },
            [result, given, vault, trashPath] {
                vault->removeNode(given);
                vault->fillIndexPath();
                refresh();
                TarvoColorString::postErrorString("can not read \"" + trashPath + "\" : " + lastErrorText(*result));
            });
    }
    refresh();
}
