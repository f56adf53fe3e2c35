/*
 * Binds the windows' core interface to the process-wide TarvoCore. LiveCore forwards each session
 * call to TarvoCore::sharedInstance or to TarvoCoreOparations. The base class's non-pure
 * tree-state methods forward to the same shared core, so a subclass that overrides only the pure
 * session calls still reads and writes the real tree state. TarvoWindowsCoreShared hands out one
 * LiveCore made on first call.
 */
#include "TarvoWindowsCore.h"

#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoStoredAccessCode.h"

namespace {
class LiveCore final : public TarvoWindowsCore {
public:
    // The singleton is looked up on each call rather than held in a member.
    TarvoCore &core() { return TarvoCore::sharedInstance(); }
    void inittarvo() override { core().inittarvo(); }
    void cleanup() override { core().cleanup(); }
    bool tokenStatus() override { return core().tokenStatus(); }
    // Forwards the code to the core's tokenStatus overload.
    bool tokenStatusFor(int32_t code) override { return core().tokenStatus(code); }
    bool isConnected() override { return core().isConnected(); }
    bool connect() override { return core().connect(); }
    int32_t authStatus() override { return core().authStatus(); }
    void setAuthStatus(int32_t status) override { core().setAuthStatus(status); }
    void setPassword(const char *code) override { core().setPassword(code); }
    void clearPassword() override { core().clearPassword(); }
    // Authentication goes through the operations layer, not the core object.
    int32_t auth(const std::optional<std::string> &code, std::vector<TarvoDirInfo> *vaults) override
    {
        return TarvoCoreOparations::coreOparation_auth(code, vaults);
    }
    bool createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults) override
    {
        return TarvoCoreOparations::coreOparation_createRootFromVaultsArray(vaults);
    }
    // Before any root exists, for instance before authentication, this does nothing.
    void prepareVaults() override
    {
        const auto root = core().tarvoRoot();
        if (!root)
            return;
        const auto vaults = root->childNodes();
        // For each vault its file information is fetched before its trash folder is created.
        for (const auto &vault : vaults) {
            TarvoCoreOparations::coreOparation_fileInfoForNode(vault);
            TarvoCoreOparations::coreOparation_createTrashFolderForOldVault(vault);
        }
    }
    std::optional<std::string> errorText(int32_t code) override { return TarvoCore::tarvoErrorText(code); }
    // A fresh TarvoStoredAccessCode is made for each load.
    void loadStoredAccessCode(halvane::SecretText &out) override { TarvoStoredAccessCode().load(out); }
    TarvoTreeNodePtr tarvoRoot() override { return core().tarvoRoot(); }
};
}  // namespace

// The storage tree's state is the core's, whichever session the windows run
// over.
namespace {
// Kept apart from LiveCore::core so the base-class defaults reach the shared core whatever
// subclass is in use.
TarvoCore &treeCore() { return TarvoCore::sharedInstance(); }
}  // namespace

std::optional<std::vector<TarvoObjectKey>> TarvoWindowsCore::selectedKeys() { return treeCore().selectedKeys(); }
void TarvoWindowsCore::setSelectedKeys(std::optional<std::vector<TarvoObjectKey>> keys)
{
    treeCore().setSelectedKeys(std::move(keys));
}
// Returns a reference into the core, so callers change the shared list itself; the rate accessors
// below work the same way.
std::vector<TarvoObjectKey> &TarvoWindowsCore::draggedNodes() { return treeCore().draggedNodes(); }
TarvoTreeNodePtr TarvoWindowsCore::rightRoot() { return treeCore().rightRoot(); }
void TarvoWindowsCore::setRightRoot(TarvoTreeNodePtr node) { treeCore().setRightRoot(std::move(node)); }
std::optional<TarvoObjectKey> TarvoWindowsCore::lastNonTrashRootKey() { return treeCore().lastNonTrashRootKey(); }
void TarvoWindowsCore::setLastNonTrashRootKey(std::optional<TarvoObjectKey> key)
{
    treeCore().setLastNonTrashRootKey(key);
}
TarvoTreeNodePtr TarvoWindowsCore::currentVaultNode() { return treeCore().currentVaultNode(); }
std::optional<std::string> TarvoWindowsCore::currentVaultName() { return treeCore().currentVaultName(); }
TarvoTreeNodePtr TarvoWindowsCore::currentVaultTrashNode() { return treeCore().currentVaultTrashNode(); }
std::optional<std::string> TarvoWindowsCore::trashFolderName() { return treeCore().trashFolderName(); }
bool TarvoWindowsCore::hasObjectTable() { return treeCore().hasObjectTable(); }
std::optional<TarvoObjectKey> TarvoWindowsCore::rootKey() { return treeCore().rootKey(); }
TarvoHashObject *TarvoWindowsCore::objectForKey(std::optional<TarvoObjectKey> key)
{
    return treeCore().objectForKey(key);
}
TarvoTreeNodePtr TarvoWindowsCore::objectForPath(const std::string &path) { return treeCore().objectForPath(path); }
bool TarvoWindowsCore::trimFilename() { return treeCore().trimFilename(); }
bool TarvoWindowsCore::showUploadDownloadIcons() { return treeCore().showUploadDownloadIcons(); }
bool TarvoWindowsCore::confirmDelete() { return treeCore().confirmDelete(); }
void TarvoWindowsCore::setConfirmDelete(bool confirm) { treeCore().setConfirmDelete(confirm); }
TarvoCoreTimeRate &TarvoWindowsCore::lastSendRate() { return treeCore().lastSendRate(); }
TarvoCoreTimeRate &TarvoWindowsCore::lastRecvRate() { return treeCore().lastRecvRate(); }
void TarvoWindowsCore::dump() { treeCore().dump(); }

// A function-local static is built once, with thread-safe initialisation, on the first call and
// lives until the program exits.
TarvoWindowsCore &TarvoWindowsCoreShared()
{
    static LiveCore core;
    return core;
}
