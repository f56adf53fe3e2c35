// What the windows ask of the core, as one interface: the application frame,
// the key wait and the access-code sheet its session (the application gives
// the real core, the tests a fake whose key, connection and answers they
// set); the panes, the commands and the footer the storage tree's shared
// state, which every window sees alike (the core's own unless a fake keeps
// its own). The storage operations go through `TarvoCommandOperations`.
#ifndef TARVO_WINDOWS_CORE_H
#define TARVO_WINDOWS_CORE_H

#include "TarvoCoreObject.h"
#include "TarvoCoreOperationStatus.h"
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
    // NO for the key-gone code (TARVO_ENOTOKEN) or when the key is not present.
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

    // The storage tree's shared state (main thread).
    // What a toolbar Delete or a context-menu item works on.
    virtual std::optional<std::vector<TarvoObjectKey>> selectedKeys();
    virtual void setSelectedKeys(std::optional<std::vector<TarvoObjectKey>> keys);
    // The keys of a drag of storage objects or of the storage pane's Copy.
    virtual std::vector<TarvoObjectKey> &draggedNodes();
    // The folder the storage pane shows, and the last one outside a trash.
    virtual TarvoTreeNodePtr rightRoot();
    virtual void setRightRoot(TarvoTreeNodePtr node);
    virtual std::optional<TarvoObjectKey> lastNonTrashRootKey();
    virtual void setLastNonTrashRootKey(std::optional<TarvoObjectKey> key);
    // The vault of the shown folder, its name and its trash folder.
    virtual TarvoTreeNodePtr currentVaultNode();
    virtual std::optional<std::string> currentVaultName();
    virtual TarvoTreeNodePtr currentVaultTrashNode();
    virtual std::optional<std::string> trashFolderName();
    virtual bool hasObjectTable();
    virtual std::optional<TarvoObjectKey> rootKey();
    virtual TarvoHashObject *objectForKey(std::optional<TarvoObjectKey> key);
    virtual TarvoTreeNodePtr objectForPath(const std::string &path);
    virtual bool trimFilename();
    virtual bool showUploadDownloadIcons();
    virtual bool confirmDelete();
    virtual void setConfirmDelete(bool confirm);
    // Bytes per second of the transfers, for the footer.
    virtual TarvoCoreTimeRate &lastSendRate();
    virtual TarvoCoreTimeRate &lastRecvRate();
    // The object table to the log.
    virtual void dump();
};

// The application's core.
TarvoWindowsCore &TarvoWindowsCoreShared();

#endif
