#include "TarvoWindowsCore.h"

#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoStoredAccessCode.h"

namespace {
class LiveCore final : public TarvoWindowsCore {
public:
    TarvoCore &core() { return TarvoCore::sharedInstance(); }
    void inittarvo() override { core().inittarvo(); }
    void cleanup() override { core().cleanup(); }
    bool tokenStatus() override { return core().tokenStatus(); }
    bool tokenStatusFor(int32_t code) override { return core().tokenStatus(code); }
    bool isConnected() override { return core().isConnected(); }
    bool connect() override { return core().connect(); }
    int32_t authStatus() override { return core().authStatus(); }
    void setAuthStatus(int32_t status) override { core().setAuthStatus(status); }
    void setPassword(const char *code) override { core().setPassword(code); }
    void clearPassword() override { core().clearPassword(); }
    int32_t auth(const std::optional<std::string> &code, std::vector<TarvoDirInfo> *vaults) override
    {
        return TarvoCoreOparations::coreOparation_auth(code, vaults);
    }
    bool createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults) override
    {
        return TarvoCoreOparations::coreOparation_createRootFromVaultsArray(vaults);
    }
    void prepareVaults() override
    {
        const auto root = core().tarvoRoot();
        if (!root)
            return;
        const auto vaults = root->childNodes();
        for (const auto &vault : vaults) {
            TarvoCoreOparations::coreOparation_fileInfoForNode(vault);
            TarvoCoreOparations::coreOparation_createTrashFolderForOldVault(vault);
        }
    }
    std::optional<std::string> errorText(int32_t code) override { return TarvoCore::tarvoErrorText(code); }
    void loadStoredAccessCode(halvane::SecretText &out) override { TarvoStoredAccessCode().load(out); }
    TarvoTreeNodePtr tarvoRoot() override { return core().tarvoRoot(); }
};
}  // namespace

TarvoWindowsCore &TarvoWindowsCoreShared()
{
    static LiveCore core;
    return core;
}
