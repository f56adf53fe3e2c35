// Directories and vaults: listing, making and renaming them, and reading a
// vault's record; and the keys a path holds.
#include "requests/directories/dir_command.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/codec_spec.h"

extern "C" {
#include "ACLEntry.h"
#include "DateRange.h"
#include "DirectoryEntry.h"
#include "GetDirCommand.h"
#include "GetVaultCommand.h"
#include "MakeDirCommand.h"
#include "RenameCommand.h"
#include "RenameVaultCommand.h"
#include "RootVaultEntryV3.h"
#include "VaultPartLimit.h"
}

using namespace xtarvo_ops;

namespace {

int sendGetDir(XtarvoBasicSession *object, const xtarvo_path *path, bool shortForm, ReplyTarvoV3_PR expected, long *sid)
{
    // shortForm marks the request by allocating its Short member. expected and sid go straight to
    // send_request, so callers choose the reply type and can store the sid to recognise the reply.
    GetDirCommand_t command{};
    int rc = xtarvo_path_to_asn(&command.path, path);
    if (rc != 0)
        return rc;
    if (shortForm)
        command.Short = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    rc = object->send_request(RequestTarvoV3_PR_getdir, &command, sizeof command, expected, sid);
    // The command is reset after the send whether or not sending succeeded.
    resetCommand(asn_DEF_GetDirCommand, &command);
    return rc;
}

// Asks for the vault list; a request that cannot go out fails the listing.
void sendGetRootDir(XtarvoBasicSession *object)
{
    XTLOG(XLOG_DEBUG, "GetRootDir");
    GetRootDirCommandV3_t command{};
    int rc =
        object->send_request(RequestTarvoV3_PR_getrootdir, &command, sizeof command, ReplyTarvoV3_PR_rootdir, nullptr);
    // A send failure completes the session with the send error; the caller gets no return code.
    if (rc != 0)
        object->report_error(rc, "Sending request failed");
}

void setFlags(xtarvo_path *p, uint64_t flags)
{
    // Keeps the path's own flags and the last entry of component_flags equal. For the root, or a
    // path without that array, only flags changes.
    p->flags = flags;
    if (p->component_flags && p->depth)
        p->component_flags[p->depth - 1] = flags;
}

}  // namespace

// ------------------------------------------------------------ path keys

namespace xtarvo_ops {

SecretKey *lastKey(const xtarvo_path *path)
{
    // The key of the deepest component, which for a directory path is that directory's key. Null
    // for the root, for a path with no keys array, or when that key is not yet known.
    if (path == nullptr || path->depth == 0 || path->keys == nullptr)
        return nullptr;
    return path->keys[path->depth - 1];
}

void setKey(xtarvo_path *path, uint64_t index, SecretKey *key)
{
    // An index at or beyond depth, or a path without keys, is ignored.
    if (path == nullptr || path->keys == nullptr || index >= path->depth)
        return;
    // The new reference is taken before the old one is dropped, so storing the key a slot already
    // holds is harmless. A count of 1 goes to 2 and back to 1, instead of reaching 0 and freeing
    // the key.
    if (key)
        key->AddRef();
    if (path->keys[index])
        path->keys[index]->Release();
    path->keys[index] = key;
}

}  // namespace xtarvo_ops

// ------------------------------------------------------------ Xtarvo_DirCommand

Xtarvo_DirCommand::~Xtarvo_DirCommand()
{
    // Releases the reference taken in assure_dir_key or in onReply.
    if (dir_key)
        dir_key->Release();
}

int Xtarvo_DirCommand::assure_dir_key(xtarvo_path *path)
{
    if (path == nullptr)
        return XTARVO_E_PARAMS;
    if (path->depth == 0) {
        XTLOG(XLOG_WARNING, "Attempt to retrieve the key of root directory");
        return XTARVO_E_PARAMS;
    }
    // If the key is not known, a short getdir goes out with its sid stored in key_sid, and onReply
    // picks up the answer. If it is known, the request is built on the next idle pass instead of
    // inside this call.
    SecretKey *known = lastKey(path);
    if (known == nullptr) {
        XTLOG(XLOG_DEBUG, "Getting dir for keys: %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str());
        int rc = sendGetDir(this, path, true, ReplyTarvoV3_PR_NOTHING, &key_sid);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    }
    known->AddRef();
    dir_key = known;
    have_key = true;
    // The session reference taken here keeps the object alive until makeRequest_s calls
    // free_session.
    add_ref();
    vexlora_add_idle_handler(makeRequest_s, this);
    return 0;
}

void Xtarvo_DirCommand::makeRequest_s(void *object)
{
    auto *self = static_cast<Xtarvo_DirCommand *>(object);
    // Removed first, so each registration runs the body once.
    vexlora_remove_idle_handler(makeRequest_s, object);
    if (!self->aborted()) {
        int rc = self->makeRequest();
        // A send failure completes the session with the error, and the ABORT bit is then set in
        // its flags.
        if (rc != 0) {
            self->report_error(rc, "Cannot send request.");
            __atomic_fetch_or(&self->session->flags, XTARVO_SESSION_ABORT, __ATOMIC_ACQ_REL);
        }
    }
    // Balances add_ref in assure_dir_key, whether or not the request was sent.
    self->free_session();
}

long Xtarvo_DirCommand::onReply(long sid, ReplyTarvoV3_t *reply)
{
    // The key reply is recognised by three checks: its sid equals key_sid, it is a shortdir, and
    // no key is held yet. Every other reply, including a second shortdir, goes to onFinalReply.
    if (sid == key_sid && reply->present == ReplyTarvoV3_PR_shortdir && !have_key) {
        SecretKey *key = nullptr;
        if (SecretKey::resolve_key_chain(reply->choice.shortdir.keychain, &key, nullptr) != 0) {
            report_error(XTARVO_E_BROKEN_DATA, "Key chain cannot be decrypted.");
            return 1;
        }
        // The reference from resolve_key_chain becomes dir_key and is released by the destructor.
        dir_key = key;
        have_key = true;
        XTLOG(XLOG_DEBUG, "Acquired directory key");
        int rc = makeRequest();
        if (rc != 0)
            report_error(rc, "Cannot send mkdir request.");
        return 1;
    }
    return onFinalReply(sid, reply);
}

// ------------------------------------------------------------ Xtarvo_GetDir

Xtarvo_GetDir::~Xtarvo_GetDir()
{
    if (path)
        xtarvo_path_free(path);
}

long Xtarvo_GetDir::onReply(long sid, ReplyTarvoV3_t *reply)
{
    // Root listings and directory listings arrive as different reply types. Replies that are
    // neither, or that come when path is null, go to Xtarvo_Auth.
    if (reply->present == ReplyTarvoV3_PR_rootdir)
        return onRootReply(sid, reply);
    if (reply->present != ReplyTarvoV3_PR_directory || path == nullptr)
        return Xtarvo_Auth::onReply(sid, reply);
    const FullDirectoryResult_t &dir = reply->choice.directory;
    const ACList_t &acl = dir.acl;

    // Flags start as not owned. Shared is added when the parent component is shared or the ACL
    // lists any user or group. For example, a depth-3 path under a shared parent is shared even
    // with an empty ACL.
    uint64_t flags = XTARVO_PATH_NOT_OWNED;
    const bool parentShared =
        path->depth >= 2 && path->component_flags && (path->component_flags[path->depth - 2] & XTARVO_PATH_SHARED);
    if (parentShared || acl.entries.list.count > 0 || acl.groups.list.count > 0)
        flags |= XTARVO_PATH_SHARED;
    // The not-owned bit is cleared when samePuid accepts the ACL's owner.
    if (samePuid(acl.ownerpuid))
        flags &= ~static_cast<uint64_t>(XTARVO_PATH_NOT_OWNED);
    // A depth-1 directory is also flagged as a vault.
    setFlags(path, flags | XTARVO_PATH_DIR | (path->depth == 1 ? XTARVO_PATH_VAULT : 0));
    path->ctime = dir.attributes.created;
    path->mtime = dir.attributes.modified;

    SecretKey *key = nullptr;
    // If the key chain cannot be resolved, the session fails with XTARVO_E_BROKEN_DATA before any
    // entry is built.
    if (SecretKey::resolve_key_chain(dir.keychain, &key, nullptr) != 0) {
        report_error(XTARVO_E_BROKEN_DATA, "Key chain cannot be decrypted.");
        return 1;
    }
    // setKey takes its own reference. The one from resolve_key_chain is dropped below, after every
    // entry has been created under this key.
    setKey(path, path->depth - 1, key);

    const auto &list = dir.entries.list;
    // At least one slot is allocated. made counts the filled slots, which can be fewer than
    // list.count because entries that fail creation or have an unknown kind are skipped.
    auto **entries = static_cast<xtarvo_path **>(std::calloc(list.count ? list.count : 1, sizeof(xtarvo_path *)));
    size_t made = 0;
    auto dropEntries = [&] {
        for (size_t i = 0; i < made; ++i)
            xtarvo_path_free(entries[i]);
        std::free(entries);
    };
    for (int i = 0; i < list.count; ++i) {
        const DirectoryEntry_t &entry = *list.array[i];
        xtarvo_path *p = xtarvo_path_alloc();
        if (entry.present == DirectoryEntry_PR_file) {
            const FileInfo_t &file = entry.choice.file;
            if (xtarvo_path_create(p, path, key, &file.entry.encname, static_cast<unsigned long>(file.entry.id), 0, 1,
                                   nullptr) != 0)
                continue;  // released already
            // A file whose attributes cannot be decoded ends the whole listing: the entry, every
            // entry made so far and the key reference are released before the error.
            int rc = xtarvo_path_make_file_path(&file, p, key);
            if (rc != 0) {
                xtarvo_path_free(p);
                dropEntries();
                key->Release();
                report_error(rc, "Error decoding file attributes");
                return 1;
            }
        } else if (entry.present == DirectoryEntry_PR_dir) {
            const DirInfo_t &info = entry.choice.dir;
            if (xtarvo_path_create(p, path, key, &info.entry.encname, static_cast<unsigned long>(info.entry.id), 1, 0,
                                   nullptr) != 0)
                continue;
            // The server's unavailable, not-owned and shared bits are added to the flags that
            // xtarvo_path_create set.
            uint64_t f = p->flags;
            if (info.flags.notavail)
                f |= XTARVO_PATH_NOT_AVAILABLE;
            if (info.flags.notowned)
                f |= XTARVO_PATH_NOT_OWNED;
            if (info.flags.shared)
                f |= XTARVO_PATH_SHARED;
            setFlags(p, f);
            p->ctime = info.attributes.created;
            p->mtime = info.attributes.modified;
        } else {
            XTLOG(XLOG_ERROR, "Unknown directory entry (%d)", static_cast<int>(entry.present));
            std::free(p);
            continue;
        }
        entries[made++] = p;
    }
    key->Release();

    // count comes from the ASN list. puid points into the reply's buffer without a copy, and
    // access becomes flag bits through xtarvo_ac2flags.
    auto fillAcl = [](const auto &from, size_t &count) {
        count = static_cast<size_t>(from.list.count);
        auto *out = static_cast<xtarvo_acl_entry_t *>(std::calloc(count ? count : 1, sizeof(xtarvo_acl_entry_t)));
        for (size_t i = 0; i < count; ++i) {
            out[i].puid = {from.list.array[i]->puid.buf, static_cast<size_t>(from.list.array[i]->puid.size)};
            out[i].access = xtarvo_ac2flags(&from.list.array[i]->access);
        }
        return out;
    };
    xtarvo_dir_result_t result{};
    result.dir = path;
    // Nulling the member moves the path into the result, so the destructor does not free it.
    path = nullptr;  // the caller's now
    result.entries = entries;
    result.entry_count = made;
    result.owner = {acl.ownerpuid.buf, static_cast<size_t>(acl.ownerpuid.size)};
    result.users = fillAcl(acl.entries, result.user_count);
    result.groups = fillAcl(acl.groups, result.group_count);
    report_success(XTARVO_OK_LISTDIR, &result);
    // Only the arrays are freed after the report. The path objects in entries and in result.dir
    // are not freed here.
    std::free(result.entries);
    std::free(result.users);
    std::free(result.groups);
    return 1;
}

long Xtarvo_GetDir::onRootReply(long, ReplyTarvoV3_t *reply)
{
    const auto &list = reply->choice.rootdir.vaults.list;
    auto **entries = static_cast<xtarvo_path **>(std::calloc(list.count ? list.count : 1, sizeof(xtarvo_path *)));
    size_t made = 0;
    for (int i = 0; i < list.count; ++i) {
        const RootVaultEntryV3_t &entry = *list.array[i];
        // A vault key shorter than kSecretKeySize ends this listing. Entries made so far are
        // freed, cleanup starts for that vault and nothing is reported from here.
        if (entry.key.size < static_cast<int>(kSecretKeySize)) {
            for (size_t k = 0; k < made; ++k)
                xtarvo_path_free(entries[k]);
            std::free(entries);
            startVaultCleanup(entry);
            return 1;
        }
        bool readable = false;
        // Vaults for which vaultPath returns null are skipped. ctime is filled only when readable
        // comes back true.
        xtarvo_path *p = vaultPath(entry, i, readable);
        if (p == nullptr)
            continue;
        if (readable)
            p->ctime = entry.created;
        entries[made++] = p;
    }
    xtarvo_dir_result_t result{};
    // The root listing uses the root path and the current user as its owner. Only the entries
    // array is freed after the report.
    result.dir = xtarvo_path_root;
    result.entries = entries;
    result.entry_count = made;
    result.owner = {_xtarvo_puid, _xtarvo_puid_size};
    report_success(XTARVO_OK_LISTDIR, &result);
    std::free(entries);
    return 1;
}

// Sends the vault-list request again; a send failure completes the session through sendGetRootDir.
void Xtarvo_GetDir::readVaultsAgain() { sendGetRootDir(this); }

extern "C" XTARVO_EXPORT int xtarvo_listdir(xtarvo_session **s, void *userData, xtarvo_path *dir)
{
    // The login check comes before the argument check, so a missing login is reported even when
    // dir is null.
    if (int rc = needLogin(s))
        return rc;
    if (dir == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_GetDir(s, userData), [dir](Xtarvo_GetDir *o) {
        // The root is listed from the vault list. path stays null, so a directory reply would be
        // passed to Xtarvo_Auth.
        if (dir->depth == 0) {
            sendGetRootDir(o);
            return 0;
        }
        // The reader owns this copy: onReply moves it into the result, and otherwise the
        // destructor frees it.
        o->path = xtarvo_path_clone(dir);
        // Names stay at the debug level: they are the user's own.
        XTLOG(XLOG_DEBUG, "Getdir: %s", xtarvo_log_text(xtarvo_path_get_fullpath(dir)).c_str());
        int rc = sendGetDir(o, o->path, false, ReplyTarvoV3_PR_directory, nullptr);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}

// ------------------------------------------------------------ Xtarvo_MakeDir

Xtarvo_NewEntry::~Xtarvo_NewEntry()
{
    if (parent_path)
        xtarvo_path_free(parent_path);
    std::free(name);
}

int Xtarvo_NewEntry::encryptName(OCTET_STRING_t &out)
{
    // Encrypted under dir_key, which assure_dir_key or onReply must have set before makeRequest
    // calls this.
    return dir_key->encrypt_data_pc(out, reinterpret_cast<const unsigned char *>(name), std::strlen(name));
}

xtarvo_path *Xtarvo_NewEntry::madeEntry(const ReplyTarvoV3_t *reply, SecretKey *&key)
{
    if (reply->present != ReplyTarvoV3_PR_entry) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return nullptr;
    }
    xtarvo_path *p = xtarvo_path_alloc();
    // The path is built from the plain name and the id the server returned, with no key passed in.
    OCTET_STRING_t plain = plainOctets(name);
    if (xtarvo_path_create(p, parent_path, nullptr, &plain, static_cast<unsigned long>(reply->choice.entry.id), 1, 0,
                           nullptr) != 0) {
        report_error(XTARVO_E_INTERNAL, "Path object creation failed");
        return nullptr;
    }
    if (key == nullptr)
        return p;
    setKey(p, p->depth - 1, key);
    // The caller's reference is dropped and its pointer nulled, so the field it came from
    // (new_key) is not released again by its destructor.
    key->Release();
    key = nullptr;
    // The parent's key came with this command when the path lacked it.
    if (p->depth >= 2 && p->keys && p->keys[p->depth - 2] == nullptr)
        setKey(p, p->depth - 2, dir_key);
    return p;
}

Xtarvo_MakeDir::~Xtarvo_MakeDir()
{
    if (new_key)
        new_key->Release();
}

int Xtarvo_MakeDir::makeRequest()
{
    // A fresh key is made for every directory. If that fails, nothing is built or sent.
    int rc = SecretKey::create_key(&new_key);
    if (rc != 0)
        return rc;
    MakeDirCommand_t command{};
    rc = xtarvo_path_to_asn(&command.path, parent_path);
    // Each step runs only if every earlier one returned 0. The new key is wrapped on its own and
    // also under the parent's dir_key, and the name is encrypted under the parent key.
    if (rc == 0)
        rc = new_key->encrypt_key(command.newkey);
    if (rc == 0)
        rc = encryptName(command.encname);
    if (rc == 0)
        rc = new_key->encrypt_key_pc(dir_key, command.parentkey);
    if (rc == 0) {
        rc = send_request(RequestTarvoV3_PR_mkdir, &command, sizeof command, ReplyTarvoV3_PR_entry, nullptr);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
    }
    // The command is reset on every outcome once it exists.
    resetCommand(asn_DEF_MakeDirCommand, &command);
    return rc;
}

long Xtarvo_MakeDir::onFinalReply(long, ReplyTarvoV3_t *reply)
{
    // madeEntry takes over the new_key reference and nulls new_key.
    xtarvo_path *p = madeEntry(reply, new_key);
    if (p == nullptr)
        return 1;
    // Both times are set locally to now.
    p->ctime = p->mtime = now();
    xtarvo_mkdir_result_t result{p};
    report_success(XTARVO_OK_MKDIR, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_mkdir(xtarvo_session **s, void *userData, xtarvo_path *parent, const char *name)
{
    if (int rc = needLogin(s))
        return rc;
    // A null or root parent, a null name or a name that xtarvo_plain_name rejects is refused;
    // directories at depth 0 are not made here.
    if (parent == nullptr || name == nullptr || parent->depth == 0 || !xtarvo_plain_name(name))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_MakeDir(s, userData), [parent, name](Xtarvo_MakeDir *o) {
        o->parent_path = xtarvo_path_clone(parent);
        o->name = strdup(name);
        // The mkdir request itself is sent later, from makeRequest, once the parent's key is
        // known.
        return o->assure_dir_key(o->parent_path);
    });
}

// ------------------------------------------------------------ Xtarvo_Rename

Xtarvo_Rename::~Xtarvo_Rename()
{
    if (path)
        xtarvo_path_free(path);
    std::free(new_name);
    if (key)
        key->Release();
}

int Xtarvo_Rename::makeRequest()
{
    RenameCommand_t command{};
    // key is the parent's key, set before this runs. A failure to encrypt the name becomes
    // XTARVO_E_KEY and nothing is sent.
    int rc = xtarvo_path_to_asn(&command.path, path);
    if (rc == 0 &&
        key->encrypt_data_pc(command.newencname, reinterpret_cast<const unsigned char *>(new_name),
                             std::strlen(new_name)) != 0) {
        XTLOG(XLOG_ERROR, "Pathname encryption failed");
        rc = XTARVO_E_KEY;
    }
    if (rc == 0) {
        rc = send_request(RequestTarvoV3_PR_rename, &command, sizeof command, ReplyTarvoV3_PR_NOTHING, nullptr);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
    }
    resetCommand(asn_DEF_RenameCommand, &command);
    return rc;
}

void Xtarvo_Rename::onAuth(const char *ticket)
{
    // A vault rename gets a fresh key. The new name is encrypted under that key and sent with the
    // ticket from authorisation.
    if (SecretKey::create_key(&key) != 0) {
        report_error(XTARVO_E_KEY, "Key creation failed");
        return;
    }
    RenameVaultCommand_t command{};
    // Every failure before the send goes through fail, which resets the command and then reports.
    auto fail = [&](int code, const char *text) {
        resetCommand(asn_DEF_RenameVaultCommand, &command);
        report_error(code, "%s", text);
    };
    if (key->encrypt_key(command.newkey) != 0)
        return fail(XTARVO_E_KEY, "Key encryption failed");
    if (key->encrypt_data_pc(command.newname, reinterpret_cast<const unsigned char *>(new_name),
                             std::strlen(new_name)) != 0)
        return fail(XTARVO_E_INTERNAL, "Name encryption failed");
    putText(command.ticket, ticket);
    xtarvo_path_to_asn(&command.path, path);
    int rc = send_request(RequestTarvoV3_PR_renamevault, &command, sizeof command, ReplyTarvoV3_PR_NOTHING, nullptr);
    resetCommand(asn_DEF_RenameVaultCommand, &command);
    if (rc != 0)
        report_error(rc, "Sending request failed");
}

long Xtarvo_Rename::onReply(long sid, ReplyTarvoV3_t *reply)
{
    // The options reply of the authorisation, matched by options_sid, is handled by Xtarvo_Auth.
    if (reply->present == ReplyTarvoV3_PR_options && sid == options_sid)
        return Xtarvo_Auth::onReply(sid, reply);
    // The parent's key reply is used only while no key is held. The rename request goes out as
    // soon as the key is resolved.
    if (reply->present == ReplyTarvoV3_PR_shortdir && sid == key_sid && key == nullptr) {
        if (SecretKey::resolve_key_chain(reply->choice.shortdir.keychain, &key, nullptr) != 0) {
            report_error(XTARVO_E_BROKEN_DATA, "Key chain cannot be decrypted.");
            return 1;
        }
        int rc = makeRequest();
        if (rc != 0)
            report_error(rc, "Cannot send rename request.");
        return 1;
    }
    // Both an ok and an entry reply count as success; any other reply type fails with
    // XTARVO_E_REPLY.
    if (reply->present != ReplyTarvoV3_PR_ok && reply->present != ReplyTarvoV3_PR_entry) {
        report_error(XTARVO_E_REPLY, "Unexpected server reply");
        return 1;
    }
    xtarvo_path *renamed = xtarvo_path_clone(path);
    // The last name is replaced by new_name, whose ownership moves into the result. Nulling it
    // keeps the destructor from freeing it. Without a names array, new_name stays with the object.
    if (renamed->names) {
        std::free(renamed->names[renamed->depth - 1]);
        renamed->names[renamed->depth - 1] = new_name;
        new_name = nullptr;
    }
    // For paths of depth 2 or more, the parent's key slot gets the key used for the rename. A
    // vault rename stores no key here.
    if (renamed->depth >= 2)
        setKey(renamed, renamed->depth - 2, key);
    // The full path is rebuilt from the updated names.
    xtarvo_make_fullpath(renamed);
    xtarvo_rename_result_t result{renamed};
    report_success(XTARVO_OK_RENAME, &result);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_rename(xtarvo_session **s, void *userData, xtarvo_path *path, const char *newName)
{
    if (int rc = needLogin(s))
        return rc;
    if (path == nullptr || newName == nullptr || path->depth == 0 || !xtarvo_plain_name(newName)) {
        if (path && path->depth == 0)
            XTLOG(XLOG_ERROR, "Cannot rename root path");
        return refuse(s, XTARVO_E_PARAMS);
    }
    return start(s, new Xtarvo_Rename(s, userData), [path, newName](Xtarvo_Rename *o) {
        o->path = xtarvo_path_clone(path);
        o->new_name = strdup(newName);
        XTLOG(XLOG_DEBUG, "Rename: %s to %s", xtarvo_log_text(xtarvo_path_get_fullpath(path)).c_str(),
              xtarvo_log_text(newName).c_str());
        // A vault (depth 1) is renamed through authorisation. Any deeper path needs its parent's
        // key.
        if (path->depth == 1) {
            o->vault = true;
            return o->start_auth(Xtarvo_Auth::spname);
        }
        xtarvo_path *parent = xtarvo_path_get_parent(path);
        int rc;
        // With the parent key already known, the request goes out at once. Otherwise a short
        // getdir expecting a shortdir is sent, with its sid kept in key_sid. The temporary parent
        // path is freed either way.
        if (SecretKey *known = lastKey(parent)) {
            known->AddRef();
            o->key = known;
            rc = o->makeRequest();
        } else {
            XTLOG(XLOG_DEBUG, "Getting dir for keys: %s", xtarvo_log_text(xtarvo_path_get_fullpath(parent)).c_str());
            rc = sendGetDir(o, parent, true, ReplyTarvoV3_PR_shortdir, &o->key_sid);
            if (rc != 0)
                XTLOG(XLOG_ERROR, "Sending request failed");
        }
        xtarvo_path_free(parent);
        return rc;
    });
}

// ------------------------------------------------------------ Xtarvo_GetVault

namespace {

bool sameOctets(const OCTET_STRING_t &a, const OCTET_STRING_t &b)
{
    // Sizes must match. Two zero-size strings compare equal without memcmp, even with null
    // buffers.
    return a.size == b.size && (a.size == 0 || std::memcmp(a.buf, b.buf, static_cast<size_t>(a.size)) == 0);
}

}  // namespace

void Xtarvo_GetVault::parseVaultType(xtarvo_vault_result_t *record, const VaultType &type)
{
    const auto &parts = type.limits.parts.list;
    // A negative count is treated as 0. Each array gets at least one slot.
    const size_t n = parts.count > 0 ? static_cast<size_t>(parts.count) : 0;
    record->part_count = n;
    record->storages = static_cast<char **>(std::calloc(n ? n : 1, sizeof(char *)));
    record->locations = static_cast<char **>(std::calloc(n ? n : 1, sizeof(char *)));
    record->limits = static_cast<uint64_t *>(std::calloc(n ? n : 1, sizeof(uint64_t)));
    for (size_t i = 0; i < n; ++i) {
        // Each part's limit is its size, and the storage and location texts are copied.
        record->limits[i] = static_cast<uint64_t>(parts.array[i]->size);
        record->storages[i] = copyOctets(parts.array[i]->part.storage);
        record->locations[i] = copyOctets(parts.array[i]->part.location);
    }
}

void Xtarvo_GetVault::freeVaultResult(xtarvo_vault_result_t *record)
{
    // Frees the copied texts and then the three arrays, and nulls those pointers. part_count and
    // used are left as they are; the caller frees used itself.
    for (size_t i = 0; i < record->part_count; ++i) {
        std::free(record->storages[i]);
        std::free(record->locations[i]);
    }
    std::free(record->storages);
    std::free(record->locations);
    std::free(record->limits);
    record->storages = record->locations = nullptr;
    record->limits = nullptr;
}

long Xtarvo_GetVault::onReply(long, ReplyTarvoV3_t *reply)
{
    const VaultDescription_t &vault = reply->choice.vault.vault;
    xtarvo_vault_result_t result{};
    parseVaultType(&result, vault.type);
    result.flags = vault.frozen ? kVaultFrozen : 0;
    const size_t n = result.part_count;
    result.used = static_cast<uint64_t *>(std::malloc((n ? n : 1) * sizeof(uint64_t)));
    for (size_t i = 0; i < n; ++i) {
        // ~0ull marks an allowed part with no matching usage record. For example, if parts A and B
        // are allowed and usage lists only B at 500, used is {~0ull, 500}. Parts match on both
        // storage and location, and the last match wins.
        result.used[i] = ~0ull;
        const VaultPartLimit_t &allowed = *vault.type.limits.parts.list.array[i];
        for (int j = 0; j < vault.value.parts.list.count; ++j) {
            const VaultPartLimit_t &current = *vault.value.parts.list.array[j];
            if (sameOctets(current.part.storage, allowed.part.storage) &&
                sameOctets(current.part.location, allowed.part.location))
                result.used[i] = static_cast<uint64_t>(current.size);
        }
    }
    result.id = vault.id;
    // Everything is freed right after the report, so the receiver must copy what it needs.
    report_success(XTARVO_OK_GETVAULT, &result);
    freeVaultResult(&result);
    std::free(result.used);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_getvault(xtarvo_session **s, void *userData, xtarvo_path *vault)
{
    if (int rc = needLogin(s))
        return rc;
    // Only a vault path (depth 1) is accepted.
    if (vault == nullptr || vault->depth != 1)
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_GetVault(s, userData), [vault](Xtarvo_GetVault *o) {
        GetVaultCommand_t command{};
        xtarvo_path_to_asn(&command.path, vault);
        int rc = o->send_request(RequestTarvoV3_PR_getvault, &command, sizeof command, ReplyTarvoV3_PR_vault, nullptr);
        resetCommand(asn_DEF_GetVaultCommand, &command);
        if (rc != 0)
            XTLOG(XLOG_ERROR, "Sending request failed");
        return rc;
    });
}
