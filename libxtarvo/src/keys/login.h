// Login, logout and vault clean-up: the request classes that authenticate
// the user through the dialogs library and the service ticket.
#pragma once

#include <atomic>

#include "protocol/basic_session.h"
#include "keys/keys.h"
#include "protocol/operation.h"
#include "protocol/paths.h"

struct xtarvo_vault_result_t;
struct RootVaultEntryV3;

inline constexpr uint64_t kRoleSecurityAdmin = XTARVO_ROLE_SECURITY_ADMIN;
inline constexpr uint64_t kRoleDomainAdmin = XTARVO_ROLE_DOMAIN_ADMIN;

// The request that authenticates before its first request: the login, and
// the base of the vault clean-up (and of later user and directory commands).
class Xtarvo_Auth : public XtarvoBasicSession {
public:
    // forDirectoryCommand: a valid cached ticket is always reused.
    Xtarvo_Auth(xtarvo_session **s, void *userData, XtarvoBasicSession *parent, bool forDirectoryCommand);
    ~Xtarvo_Auth() override;

    void report_error(int code, const char *format, ...) override __attribute__((format(printf, 3, 4)));
    int start_auth(const char *name) override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    long onServerError(long sid, Error_t *error) override;
    void onAuth(const char *ticket) override;
    void onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long size) override;

    static char *spname;
    static bool passcode;

    long kn = 255;
    long kn2 = 255;
    long options_sid = 0;
    xtarvo_auth_result_t auth_result{};
    unsigned char use_passcode;

protected:
    // The end of this request's share of the login state (success or not).
    virtual void finished() {}
    // Puts the two token-held wrapping keys on the key (kn, kn2).
    void makeTokenKeys();
    // The path of a vault of the root list, with its decrypted name, or
    // one named as broken when its key does not decrypt; NULL when no path
    // could be made. `index` is the vault's place in the list; `readable`
    // tells whether its key decrypted.
    static xtarvo_path *vaultPath(const RootVaultEntryV3 &entry, int index, bool &readable);
    // Starts the clean-up of a vault stored without a key, as a child whose
    // end comes to onChildFinished (errors are reported at once).
    void startVaultCleanup(const RootVaultEntryV3 &entry);
    // After a finished clean-up: the vault list is read again.
    virtual void readVaultsAgain();

private:
    long onOptions(ReplyTarvoV3_t *reply);
    long onAuthReply(ReplyTarvoV3_t *reply);
    long onVaultList(const RootDirResultV3_t &root);
    void releaseVaults();
};

class Xtarvo_Logout : public XtarvoBasicSession {
public:
    Xtarvo_Logout(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

class Xtarvo_Cleanup : public Xtarvo_Auth {
public:
    Xtarvo_Cleanup(xtarvo_session **s, void *userData, XtarvoBasicSession *parent)
        : Xtarvo_Auth(s, userData, parent, true)
    {}
    ~Xtarvo_Cleanup() override;
    int init(xtarvo_path *path);
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    void onAuth(const char *ticket) override;

    unsigned long vault_id = 0;
    char *vault_name = nullptr;
    xtarvo_path *vault_path = nullptr;

private:
    xtarvo_mkdir_result_t result_{};
};

// Forgets a login or logout that a new start of the library outlives.
void xtarvo_login_reset();
