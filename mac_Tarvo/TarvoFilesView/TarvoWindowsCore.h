// What the application frame, the key wait and the access-code sheet ask of
// the core, as one interface: the application gives the real core, the
// tests a fake whose key, connection and answers they set.
#ifndef TARVO_WINDOWS_CORE_H
#define TARVO_WINDOWS_CORE_H

#include "TarvoCoreObject.h"
#include "platform/secret_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TarvoWindowsCore {
public:
    virtual ~TarvoWindowsCore() = default;

    // Library session (caller's thread).
    virtual void inittarvo() = 0;
    virtual void cleanup() = 0;
    // The key is present; any thread.
    virtual bool tokenStatus() = 0;
    // NO for the key-gone code (-7) or when the key is not present.
    virtual bool tokenStatusFor(int32_t code) = 0;
    virtual bool isConnected() = 0;
    // Blocks until the connect ran on the communication queue.
    virtual bool connect() = 0;

    virtual int32_t authStatus() = 0;
    virtual void setAuthStatus(int32_t status) = 0;
    virtual void setPassword(const char *code) = 0;
    virtual void clearPassword() = 0;

    // The authentication with a code (none: the kept one); sets authStatus.
    virtual int32_t auth(const std::optional<std::string> &code, std::vector<TarvoDirInfo> *vaults) = 0;
    // Main thread: the storage root from the vault list, then each vault's
    // information and trash folder.
    virtual bool createRootFromVaultsArray(const std::vector<TarvoDirInfo> &vaults) = 0;
    virtual void prepareVaults() = 0;
    virtual std::optional<std::string> errorText(int32_t code) = 0;

    // The access code the user chose to keep in the desktop keyring (none
    // when there is none); never a setting.
    virtual void loadStoredAccessCode(halvane::SecretText &out) = 0;

    // Storage tree for the views.
    virtual TarvoTreeNodePtr tarvoRoot() = 0;
};

// The application's core.
TarvoWindowsCore &TarvoWindowsCoreShared();

#endif
