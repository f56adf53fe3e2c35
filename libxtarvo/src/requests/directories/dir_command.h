// Directory commands: listing, naming, moving and restoring. Every name on
// the server is encrypted, so a command first makes sure it holds the key
// of the directory it works in (the directory-command frame), then builds
// its request on the agent thread.
#pragma once

#include "keys/login.h"
#include "protocol/octets.h"
#include "requests/request_helpers.h"

extern "C" {
#include "AccessList.h"
#include "GetRootDirCommandV3.h"
#include "TarvoPath.h"
}

inline constexpr uint64_t kVaultFrozen = XTARVO_VAULT_FROZEN;

// The frame: fetches the directory's key when the path lacks it, then runs
// the subclass's makeRequest on the agent thread.
class Xtarvo_DirCommand : public XtarvoBasicSession {
public:
    Xtarvo_DirCommand(xtarvo_session **s, void *userData, XtarvoBasicSession *parent = nullptr)
        : XtarvoBasicSession(s, userData, parent)
    {}
    ~Xtarvo_DirCommand() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    virtual int assure_dir_key(xtarvo_path *path);
    virtual int makeRequest() = 0;
    virtual long onFinalReply(long sid, ReplyTarvoV3_t *reply) = 0;

    static void makeRequest_s(void *object);

    SecretKey *dir_key = nullptr;
    long key_sid = 0;
    bool have_key = false;
};

class Xtarvo_GetDir : public Xtarvo_Auth {
public:
    Xtarvo_GetDir(xtarvo_session **s, void *userData) : Xtarvo_Auth(s, userData, nullptr, true) {}
    ~Xtarvo_GetDir() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    virtual long onRootReply(long sid, ReplyTarvoV3_t *reply);

protected:
    void readVaultsAgain() override;

public:
    xtarvo_path *path = nullptr;
};

// The frame of the commands that add a named entry to a directory (a new
// directory, an accepted share): the name goes encrypted with the
// directory's key, and the entry's path is made from the `entry` reply.
class Xtarvo_NewEntry : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_NewEntry() override;

    xtarvo_path *parent_path = nullptr;
    char *name = nullptr;

protected:
    // The name encrypted with the directory's key.
    int encryptName(OCTET_STRING_t &out);
    // The new entry's path, or NULL with the error reported. A given `key`
    // becomes the entry's own (the reference moves into the path, `key` is
    // NULL after) and fills in the parent's key when the path lacked it.
    xtarvo_path *madeEntry(const ReplyTarvoV3_t *reply, SecretKey *&key);
};

class Xtarvo_MakeDir : public Xtarvo_NewEntry {
public:
    using Xtarvo_NewEntry::Xtarvo_NewEntry;
    ~Xtarvo_MakeDir() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    SecretKey *new_key = nullptr;
};

class Xtarvo_Rename : public Xtarvo_Auth {
public:
    Xtarvo_Rename(xtarvo_session **s, void *userData) : Xtarvo_Auth(s, userData, nullptr, true) {}
    ~Xtarvo_Rename() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    void onAuth(const char *ticket) override;
    virtual int makeRequest();

    xtarvo_path *path = nullptr;
    char *new_name = nullptr;
    SecretKey *key = nullptr;
    long key_sid = 0;
    bool vault = false;
};

struct VaultType;
class Xtarvo_GetVault : public XtarvoBasicSession {
public:
    Xtarvo_GetVault(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
    static void parseVaultType(xtarvo_vault_result_t *record, const VaultType &type);
    static void freeVaultResult(xtarvo_vault_result_t *record);
};

class Xtarvo_Move : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_Move() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *source = nullptr;
    xtarvo_path *target = nullptr;
    bool have_source_key = false;
    SecretKey *source_key = nullptr;
};

using Xtarvo_Remove = Xtarvo_OkCommand;

struct FullPathResult;
class Xtarvo_Deserialize : public XtarvoBasicSession {
public:
    Xtarvo_Deserialize(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_Deserialize() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *path = nullptr;

private:
    // 0, or the failure's code with its text in `why`.
    int restore(const FullPathResult &result, xtarvo_path *out, const char *&why);
};

// The keys a path holds, as the commands on directories and files read and
// fill them.
namespace xtarvo_ops {
// The path's last key, or NULL.
SecretKey *lastKey(const xtarvo_path *path);
void setKey(xtarvo_path *path, uint64_t index, SecretKey *key);  // takes a new reference
}  // namespace xtarvo_ops
