// Login, logout and vault clean-up.
#include "keys/login.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "protocol/private_codes.h"
#include "storage/storage.h"

extern "C" {
#include "AuthCommand.h"
#include "CleanupCommand.h"
#include "ErrorCode.h"
#include "GetRootDirCommandV3.h"
#include "Option.h"
#include "OptionsResult.h"
#include "RootDirResultV3.h"
#include "RootVaultEntryV3.h"
}

char *Xtarvo_Auth::spname = nullptr;
bool Xtarvo_Auth::passcode = false;

namespace {

const char _auth_ttl_option_name[] = "auth ttl";
const char _sp_name_option_name[] = "sp name";
const char _passcode_option_name[] = "passcode";
const char kBrokenVaultName[] = "Broken Cabinet";

constexpr int kRootDirKind = ReplyTarvoV3_PR_rootdir;

// The login under way: a second one is refused until it ends, since both
// would share the process's login state.
std::atomic<Xtarvo_Auth *> loginRunning{nullptr};

// Clears the login mark only while it still points at this object, so a login that ends late
// cannot clear the mark of a newer login that took its place.
void endLogin(Xtarvo_Auth *object)
{
    Xtarvo_Auth *expected = object;
    loginRunning.compare_exchange_strong(expected, nullptr);
}

// The length must match exactly and the bytes are compared without a terminator, so a server name
// with extra trailing bytes does not match.
bool sameName(const OCTET_STRING_t &name, const char *text)
{
    size_t n = std::strlen(text);
    return static_cast<size_t>(name.size) == n && std::memcmp(name.buf, text, n) == 0;
}

// Option values carry no terminator; the copy gives sscanf and strcasecmp one. Text after an
// embedded zero byte is then ignored by those calls.
std::string textOf(const OCTET_STRING_t &octets)
{
    return std::string(reinterpret_cast<const char *>(octets.buf), static_cast<size_t>(octets.size));
}

// Returns a malloc'd, zero-terminated copy that the caller frees with free; an empty value gives a
// one-byte empty string.
char *copyOf(const OCTET_STRING_t &octets)
{
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(octets.size) + 1));
    if (octets.size)
        std::memcpy(text, octets.buf, static_cast<size_t>(octets.size));
    text[octets.size] = '\0';
    return text;
}

// The whole copy is built before the target is cleared, so the target goes straight from its old
// list to the new one. The array gets at least one slot, so options is never NULL even for an
// empty list. For example, three server options give three entries with their own name and value
// strings and a count of 3.
void copyOptions(xtarvo_options &target, const OptionsResult_t &source)
{
    xtarvo_options copy{nullptr, 0};
    const int count = source.opts.list.count;
    copy.options = static_cast<xtarvo_option *>(std::calloc(count ? count : 1, sizeof(xtarvo_option)));
    for (int i = 0; i < count; ++i) {
        copy.options[i].name = copyOf(source.opts.list.array[i]->name);
        copy.options[i].value = copyOf(source.opts.list.array[i]->value);
    }
    copy.count = static_cast<uint64_t>(count);
    xtarvo_options_clear(target);
    target = copy;
}

// Wall-clock seconds, the same scale as ticket_expires, which start_auth compares against.
long nowSeconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

// A start refused after the object was made and before anything was sent:
// the handle is NULL again and no callback comes.
int failStart(xtarvo_session **s, XtarvoBasicSession *object, int code)
{
    // Read before refuse, which puts the caller's handle back to NULL; the saved pointer is then
    // freed to drop the object made for this start.
    xtarvo_session *session = object->session;
    const int rc = xtarvo_ops::refuse(s, code);
    xtarvo_free(session);
    return rc;
}

}  // namespace

// ------------------------------------------------------------ Xtarvo_Auth

Xtarvo_Auth::Xtarvo_Auth(xtarvo_session **s, void *userData, XtarvoBasicSession *parentObject, bool forDirectoryCommand)
    : XtarvoBasicSession(s, userData, parentObject), use_passcode(forDirectoryCommand ? 0 : 1)
{}

// The vault paths are still held here only when the login never reached report_success, which
// hands them to the caller.
Xtarvo_Auth::~Xtarvo_Auth()
{
    std::free(auth_result.user_name);
    std::free(auth_result.domain);
    releaseVaults();
}

// Frees each path and the array and zeroes the count, so a second call does nothing; used before a
// list is rebuilt and when a broken key stops the list.
void Xtarvo_Auth::releaseVaults()
{
    for (size_t i = 0; i < auth_result.vault_count; ++i)
        xtarvo_path_free(auth_result.vaults[i]);
    std::free(auth_result.vaults);
    auth_result.vaults = nullptr;
    auth_result.vault_count = 0;
}

// Before login completes, every error drops the cached ticket so the next attempt asks for a new
// one. Only the listed codes stop there; any other code also marks the state for reconnection and
// reconnects the channel. Once authorized, the ticket and the connection are left alone.
void Xtarvo_Auth::report_error(int code, const char *format, ...)
{
    XtarvoState &state = xtarvo_state();
    if (!state.authorized) {
        ticket_expires = 0;
        if (code == XTARVO_E_ABORTED || code == XTARVO_E_USER_DELETED || code == XTARVO_E_UNKNOWN_USER ||
            code == XTARVO_E_READ_DIR || code == XTARVO_E_UNASSIGNED_5) {
            XTLOG(XLOG_WARNING, "Error in authentication process. Cleaning cached ticket.");
        } else {
            state.reconnect = true;
            XTLOG(XLOG_WARNING, "Error in authentication process. Reconnecting.");
            vexlora_reconnect(state.channel);
        }
    }
    endLogin(this);
    destroyPending();
    va_list args;
    va_start(args, format);
    xtarvo_session_report_errorv(session, code, format, args, completionCallback());
    va_end(args);
}

// The argument is ignored and the static spname is used. The first call only asks for the server
// options; onOptions sets have_options and calls back in, and the ticket step runs then.
int Xtarvo_Auth::start_auth(const char *)
{
    if (!have_options) {
        NULL_t none = 0;
        return send_request(RequestTarvoV3_PR_getsrvoptions, &none, sizeof none, ReplyTarvoV3_PR_options, &options_sid);
    }
    if (spname == nullptr)
        return XTARVO_E_INTERNAL;
    // A fresh ticket is needed only when this object is not for a directory command (use_passcode)
    // and the server announced passcode support.
    const bool fresh = use_passcode && passcode;
    // While the old ticket is still within its lifetime and no passcode ticket is required, a
    // blank ticket is queued instead of a new authentication round.
    if (nowSeconds() < ticket_expires && !fresh) {
        XTLOG(XLOG_DEBUG, "Old ticket is still valid. Sending blank ticket.");
        queue_blank_ticket();
        return 0;
    }
    XTLOG(XLOG_DEBUG, "Old ticket has expired, requesting new one.");
    if (!fresh)
        return XtarvoBasicSession::start_auth(spname);
    // The passcode round uses the SP name with ":p" appended; for example, a name of "sp1" becomes
    // "sp1:p".
    std::string name = std::string(spname) + ":p";
    return XtarvoBasicSession::start_auth(name.c_str());
}

// An options reply counts only when its sid matches the one start_auth stored. A stale options
// reply matches none of the branches and is reported as an error.
long Xtarvo_Auth::onReply(long sid, ReplyTarvoV3_t *reply)
{
    if (reply->present == ReplyTarvoV3_PR_options && sid == options_sid)
        return onOptions(reply);
    if (reply->present == ReplyTarvoV3_PR_auth)
        return onAuthReply(reply);
    if (reply->present == ReplyTarvoV3_PR_rootdir)
        return onVaultList(reply->choice.rootdir);
    report_error(XTARVO_E_INTERNAL, "Invalid reply information %d, expected %d", static_cast<int>(reply->present),
                 kRootDirKind);
    return 1;
}

long Xtarvo_Auth::onOptions(ReplyTarvoV3_t *reply)
{
    // Cleared before the restart below, so start_auth moves on to the ticket step instead of
    // asking for options again.
    options_sid = 0;
    have_options = true;
    const auto &list = reply->choice.options.opts.list;
    for (int i = 0; i < list.count; ++i) {
        const Option_t &option = *list.array[i];
        if (sameName(option.name, _auth_ttl_option_name)) {
            long ttl = 0;
            // "%ld" reads a leading number, so "300s" gives 300. Text that does not start with a
            // number gives a TTL of 0.
            if (std::sscanf(textOf(option.value).c_str(), "%ld", &ttl) != 1)
                ttl = 0;
            ticket_ttl = ttl;
            XTLOG(XLOG_INFO, "Server reported ticket TTL as %d seconds", static_cast<int>(ttl));
        } else if (sameName(option.name, _sp_name_option_name)) {
            // Each options reply replaces the process-wide name, which every login and clean-up
            // object shares.
            std::free(spname);
            spname = copyOf(option.value);
        } else if (sameName(option.name, _passcode_option_name)) {
            passcode = strcasecmp(textOf(option.value).c_str(), "True") == 0;
        }
    }
    // Because spname is static, a name left from an earlier options reply also satisfies this
    // check.
    if (spname == nullptr) {
        report_error(XTARVO_E_INTERNAL, "Server did not return SP name");
        return 1;
    }
    XTLOG(XLOG_INFO, "Server reported SP name as '%s'", xtarvo_log_text(spname).c_str());
    // The result of the restart is reported here, and the reply counts as handled in either case.
    int rc = start_auth(spname);
    if (rc != 0)
        report_error(XTARVO_E_INTERNAL, "Error restarting auth after getting options (%d)", rc);
    return 1;
}

long Xtarvo_Auth::onServerError(long sid, Error_t *error)
{
    // Mapped to XTARVO_E_UNKNOWN_USER, which report_error treats as a ticket drop without a
    // reconnect.
    if (error->code == ErrorCode_unknownUser) {
        report_error(XTARVO_E_UNKNOWN_USER, "This user is unknown to the server. Use xtarvo_create_user to register.");
        return 1;
    }
    return XtarvoBasicSession::onServerError(sid, error);
}

void Xtarvo_Auth::onAuth(const char *ticket)
{
    // A puid is present only after an auth reply has been handled, for example on the second round
    // after a vault clean-up. Then only the vault list is requested.
    if (auth_result.puid.data != nullptr) {
        XTLOG(XLOG_DEBUG, "Proceeding with auth. Requesting root dir.");
        GetRootDirCommandV3_t empty{};
        int rc = send_request(RequestTarvoV3_PR_getrootdir, &empty, sizeof empty, ReplyTarvoV3_PR_rootdir, nullptr);
        if (rc != 0)
            report_error(rc, "Sending request failed");
        return;
    }
    AuthCommand_t command{};
    // The ticket text is pointed to, not copied, so it must stay valid while send_request runs.
    command.ticket.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(ticket));
    command.ticket.size = static_cast<int>(std::strlen(ticket));
    int rc = send_request(RequestTarvoV3_PR_auth, &command, sizeof command, ReplyTarvoV3_PR_auth, nullptr);
    if (rc != 0) {
        report_error(rc, "Sending request failed");
        return;
    }
    // The wrapping keys are made only after the request is sent, while the server checks the
    // ticket. onAuthReply then checks kn and kn2.
    makeTokenKeys();
}

void Xtarvo_Auth::makeTokenKeys()
{
    // The two wrapping keys go on the key while the server checks the
    // ticket; the key finds them again when it holds them already.
    ScopedVXTokenLock lock(xtarvo_state().ctx, XTARVO_KEY_NONE);
    // A value of 255 means no slot yet (xtarvo_login sets it). Any result above 255 is an error
    // code from the token library, not a slot.
    if (kn == 255) {
        uint32_t result = xtarvo_make_token_key(XTARVO_KEY_TOKEN1);
        if (result > 255) {
            report_error(XTARVO_E_KEY, "vxtoken_createKey error %08x", result);
            return;
        }
        kn = result;
        XTLOG(XLOG_DEBUG, "Created token key N: %d", static_cast<int>(kn));
    }
    if (kn2 == 255) {
        uint32_t result = xtarvo_make_token_key(XTARVO_KEY_TOKEN2);
        if (result > 255) {
            report_error(XTARVO_E_KEY, "vxtoken_createKey error %08x", result);
            return;
        }
        kn2 = result;
        XTLOG(XLOG_DEBUG, "Created token key2 N: %d", static_cast<int>(kn2));
    }
}

long Xtarvo_Auth::onAuthReply(ReplyTarvoV3_t *reply)
{
    const AuthResultV3_t &result = reply->choice.auth;
    // The slots reach the process-wide key book only after both lie in 0..255.
    if (kn < 0 || kn > 255) {
        report_error(XTARVO_E_KEY, "Error creating key on token: %08x", static_cast<unsigned>(kn));
        return 1;
    }
    if (kn2 < 0 || kn2 > 255) {
        report_error(XTARVO_E_KEY, "Error creating key on token: %08x", static_cast<unsigned>(kn2));
        return 1;
    }
    _xtarvo_kn = static_cast<int>(kn);
    _xtarvo_kn2 = static_cast<int>(kn2);

    const size_t puidSize = static_cast<size_t>(result.selfuid.size);
    // Allocates at least one byte, so the stored puid is non-NULL even when selfuid is empty.
    // onAuth relies on that to tell that login already happened.
    auto *puid = static_cast<unsigned char *>(std::malloc(puidSize ? puidSize : 1));
    if (puidSize)
        std::memcpy(puid, result.selfuid.buf, puidSize);
    std::free(_xtarvo_puid);
    _xtarvo_puid = puid;
    _xtarvo_puid_size = puidSize;
    // Shares the buffer owned by _xtarvo_puid; the destructor frees neither it nor this field.
    auth_result.puid = {puid, puidSize};
    std::string hex;
    char digits[3];
    // Each byte becomes two upper-case hex digits; for example, bytes 0A FF log as "0AFF".
    for (size_t i = 0; i < puidSize; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", puid[i]);
        hex += digits;
    }
    XTLOG(XLOG_INFO, "User puid is: %s", hex.c_str());

    std::free(auth_result.domain);
    auth_result.domain = copyOf(result.domain);
    // Roles are rebuilt from zero on every auth reply; unknown roles are logged and skipped.
    auth_result.roles = 0;
    for (int i = 0; i < result.adminroles.list.count; ++i) {
        long role = *result.adminroles.list.array[i];
        if (role == AdminRoles_domainadmin)
            auth_result.roles |= kRoleDomainAdmin;
        else if (role == AdminRoles_securityadmin)
            auth_result.roles |= kRoleSecurityAdmin;
        else
            XTLOG(XLOG_WARNING, "Unknown role encountered: %ld", role);
    }
    std::free(auth_result.user_name);
    // Stays NULL when the credential kind is none of the three handled ones.
    auth_result.user_name = nullptr;
    switch (result.extcred.present) {
    case ExtCredential_PR_openid:
        auth_result.user_name = copyOf(result.extcred.choice.openid.openid);
        break;
    case ExtCredential_PR_ldap:
        auth_result.user_name = copyOf(result.extcred.choice.ldap.user);
        break;
    case ExtCredential_PR_saml:
        auth_result.user_name = copyOf(result.extcred.choice.saml.fedid);
        break;
    default:
        XTLOG(XLOG_WARNING, "Unknown ExtCred encountered: %ld", static_cast<long>(result.extcred.present));
        break;
    }
    // Who logged in stays at the debugging level.
    XTLOG(XLOG_DEBUG, "Logged in as %s@%s Roles:%08x", xtarvo_log_text(auth_result.user_name).c_str(),
          xtarvo_log_text(auth_result.domain).c_str(), static_cast<unsigned>(auth_result.roles));

    // The returned slot must lie in 0..255; any other value is an error code, and the private key
    // slot is then marked empty with 255.
    int slot = xtarvo_load_private_key(result.privatekey.buf, static_cast<unsigned long>(result.privatekey.size),
                                       result.selfuid.buf, puidSize);
    if (slot < 0 || slot > 255) {
        _xtarvo_pk_kn = 255;
        report_error(XTARVO_E_KEY, "Error setting private key on token: %08x", static_cast<unsigned>(slot));
        return 1;
    }
    _xtarvo_pk_kn = slot;

    // The previous option lists are replaced, and storages are set up from the server options
    // only.
    copyOptions(xtarvo_state().serverOptions, result.serveroptions);
    copyOptions(xtarvo_state().userOptions, result.useroptions);
    xtarvo_init_server_storages(xtarvo_state().serverOptions);
    // The vault list that comes with the auth reply goes through the same handler as a later
    // root-directory reply.
    return onVaultList(result.root);
}

// Any entry whose key is shorter than 16 bytes stops the whole list and starts a clean-up of that
// vault; login then finishes only after readVaultsAgain. Paths that fail to build are skipped, so
// vault_count can be smaller than the server's count.
long Xtarvo_Auth::onVaultList(const RootDirResultV3_t &root)
{
    releaseVaults();
    const auto &list = root.vaults.list;
    auth_result.vaults = static_cast<xtarvo_path **>(std::calloc(list.count ? list.count : 1, sizeof(xtarvo_path *)));
    for (int i = 0; i < list.count; ++i) {
        const RootVaultEntryV3_t &entry = *list.array[i];
        if (entry.key.size < static_cast<int>(kSecretKeySize)) {
            releaseVaults();
            startVaultCleanup(entry);
            return 1;
        }
        bool readable = false;
        xtarvo_path *path = vaultPath(entry, i, readable);
        if (path == nullptr)
            continue;
        auth_result.vaults[auth_result.vault_count++] = path;
    }
    // Authorized is set before the login mark clears and before the caller hears of success.
    xtarvo_state().authorized = 1;
    endLogin(this);
    report_success(XTARVO_OK_LOGIN, &auth_result);
    // The paths belong to the caller now; only the arrays are ours.
    std::free(auth_result.vaults);
    auth_result.vaults = nullptr;
    auth_result.vault_count = 0;
    return 1;
}

xtarvo_path *Xtarvo_Auth::vaultPath(const RootVaultEntryV3_t &entry, int index, bool &readable)
{
    // On success the path holds the unwrapped key; the local reference is dropped right after.
    xtarvo_path *path = xtarvo_path_alloc();
    SecretKey *key = nullptr;
    int rc = SecretKey::decrypt_key(entry.key, &key, nullptr);
    readable = rc == 0;
    if (rc == 0) {
        int made = xtarvo_path_create(path, xtarvo_path_root, key, &entry.encname, static_cast<unsigned long>(entry.id),
                                      1, 0, nullptr);
        key->Release();
        return made == 0 ? path : nullptr;  // a half-made path is released already
    }
    XTLOG(XLOG_ERROR, "Key decryption failed for vault No.%d . Code: %08x", index, static_cast<unsigned>(rc));
    // A vault whose key does not unwrap is still listed, under a fixed name, with no key and with
    // the not-available flag.
    OCTET_STRING_t name{};
    name.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(kBrokenVaultName));
    name.size = sizeof kBrokenVaultName - 1;
    if (xtarvo_path_create(path, xtarvo_path_root, nullptr, &name, static_cast<unsigned long>(entry.id), 1, 0,
                           nullptr) != 0)
        return nullptr;
    path->flags |= XTARVO_PATH_NOT_AVAILABLE | XTARVO_PATH_VAULT;
    // A depth-1 path has a single component, and its flags mirror the path's flags.
    if (path->component_flags)
        path->component_flags[0] = path->flags;
    return path;
}

void Xtarvo_Auth::startVaultCleanup(const RootVaultEntryV3_t &entry)
{
    XTLOG(XLOG_INFO, "Unencrypted vOrare found. Generating new key.");
    // init clones this path, so the local one is freed after init in every case.
    xtarvo_path *vault = xtarvo_path_alloc();
    int rc = xtarvo_path_create(vault, xtarvo_path_root, nullptr, &entry.encname, static_cast<unsigned long>(entry.id),
                                1, 0, nullptr);
    auto *child = new Xtarvo_Cleanup(nullptr, nullptr, this);
    child->add_ref();  // the completion's
    if (rc == 0) {
        rc = child->init(vault);
        xtarvo_path_free(vault);
    }
    if (rc == 0)
        return;
    {
        // On a failed start the child is taken out of this object's children so it is no longer
        // tracked here.
        std::lock_guard<std::recursive_mutex> guard(lock);
        children.erase(std::remove(children.begin(), children.end(), child->session), children.end());
    }
    xtarvo_session *childSession = child->session;
    xtarvo_free(childSession);
    xtarvo_free(childSession);
    report_error(rc, "Error starting vOrare cleanup.");
}

void Xtarvo_Auth::onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long)
{
    // The clean-up hands over the vault's path; the list is read again.
    if (code == XTARVO_OK_CLEANUP && result != nullptr)
        xtarvo_path_free(static_cast<xtarvo_mkdir_result_t *>(result)->path);
    if (child)
        xtarvo_free(child->session);  // the handle this object held
    if (code != XTARVO_OK_CLEANUP) {
        report_error(code, "Cleanup vOrare finished with error.");
        return;
    }
    readVaultsAgain();
}

void Xtarvo_Auth::readVaultsAgain()
{
    // With the puid already set, this round's onAuth asks only for the vault list; a still-valid
    // ticket is sent blank.
    if (start_auth(spname) != 0)
        report_error(XTARVO_E_AUTH_START, "Error starting authentication gui");
}

// ------------------------------------------------------------ Xtarvo_Cleanup

Xtarvo_Cleanup::~Xtarvo_Cleanup()
{
    std::free(vault_name);
    // Still set only when the ok reply never came, since onReply moves it into the result.
    if (vault_path)
        xtarvo_path_free(vault_path);
}

int Xtarvo_Cleanup::init(xtarvo_path *path)
{
    // Without a login, a clean-up is allowed only as the child of a login in progress.
    if (!xtarvo_state().authorized && parent == nullptr)
        return XTARVO_E_STATE;
    if (path == nullptr)
        return XTARVO_E_PARAMS;
    // Only vaults, which are paths of depth 1, can be cleaned up.
    if (path->depth != 1) {
        XTLOG(XLOG_ERROR, "Cannot cleanup non-vault path");
        return XTARVO_E_PARAMS;
    }
    vault_path = xtarvo_path_clone(path);
    vault_id = static_cast<unsigned long>(path->ids[0]);
    // A vault with no name gets an empty one, which is encrypted as-is.
    vault_name = strdup(path->names && path->names[0] ? path->names[0] : "");
    // An authentication round gets a ticket; onAuth then builds and sends the clean-up command.
    if (start_auth(spname) != 0) {
        XTLOG(XLOG_ERROR, "Error starting authentication gui");
        return XTARVO_E_AUTH_START;
    }
    return 0;
}

// Makes a new key, wraps it on the Tessivo key for the command, and encrypts the vault name under
// it. The key also goes into the cloned path, so the path returned on success opens with the new
// key.
void Xtarvo_Cleanup::onAuth(const char *ticket)
{
    SecretKey *fresh = nullptr;
    if (SecretKey::create_key(&fresh) != 0) {
        report_error(XTARVO_E_KEY, "Key creation failed");
        return;
    }
    CleanupCommand_t command{};
    if (fresh->encrypt_key(command.newkey) != 0) {
        fresh->Release();
        std::free(command.newkey.buf);
        report_error(XTARVO_E_KEY, "Key creation failed");
        return;
    }
    // The list owns this element, and freeCommand frees it with the rest of the command.
    auto *id = static_cast<long *>(std::malloc(sizeof(long)));
    *id = static_cast<long>(vault_id);
    ASN_SEQUENCE_ADD(&command.path.list, id);
    auto freeCommand = [&command] {
        std::free(command.newkey.buf);
        std::free(command.newname.buf);
        for (int i = 0; i < command.path.list.count; ++i)
            std::free(command.path.list.array[i]);
        std::free(command.path.list.array);
    };
    if (fresh->encrypt_data_pc(command.newname, reinterpret_cast<const unsigned char *>(vault_name),
                               std::strlen(vault_name)) != 0) {
        fresh->Release();
        freeCommand();
        report_error(XTARVO_E_BROKEN_DATA, "New vault name encryption failed");
        return;
    }
    if (vault_path->keys) {
        if (vault_path->keys[0])
            vault_path->keys[0]->Release();
        fresh->AddRef();
        vault_path->keys[0] = fresh;
    }
    // Drops the local reference; the path keeps its own from AddRef.
    fresh->Release();
    command.ticket.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(ticket));
    command.ticket.size = static_cast<int>(std::strlen(ticket));
    int rc = send_request(RequestTarvoV3_PR_cleanup, &command, sizeof command, ReplyTarvoV3_PR_ok, nullptr);
    command.ticket.buf = nullptr;
    freeCommand();
    if (rc != 0)
        report_error(rc, "Sending request failed");
}

long Xtarvo_Cleanup::onReply(long sid, ReplyTarvoV3_t *reply)
{
    // Any reply other than ok goes through login handling, for example the auth round's options.
    if (reply->present != ReplyTarvoV3_PR_ok)
        return Xtarvo_Auth::onReply(sid, reply);
    // Ownership of the path moves into the result, so the destructor no longer frees it.
    result_.path = vault_path;
    vault_path = nullptr;
    report_success(XTARVO_OK_CLEANUP, &result_);
    return 1;
}

// ------------------------------------------------------------ Xtarvo_Logout

long Xtarvo_Logout::onReply(long, ReplyTarvoV3_t *)
{
    // Only the logout registered in the state acts. The compare-exchange clears the registration,
    // so a later reply finds nothing and returns 0.
    XtarvoState &state = xtarvo_state();
    XtarvoBasicSession *expected = this;
    if (!state.logoutSession.compare_exchange_strong(expected, nullptr))
        return 0;
    _xtarvo_do_logout();
    xtarvo_session_complete(session, XTARVO_OK_LOGOUT, nullptr, 0, completionCallback());
    return 1;
}

// ------------------------------------------------------------ exports

void xtarvo_login_reset()
{
    // Clears both marks without ending the objects they point at.
    loginRunning = nullptr;
    xtarvo_state().logoutSession = nullptr;
}

extern "C" XTARVO_EXPORT int xtarvo_get_login_state(void) { return xtarvo_state().authorized.load(); }

extern "C" XTARVO_EXPORT int xtarvo_login(xtarvo_session **s, void *userData)
{
    XtarvoState &state = xtarvo_state();
    if (!state.initialized)
        return xtarvo_ops::refuse(s, XTARVO_E_STATE);
    auto *object = new Xtarvo_Auth(s, userData, nullptr, false);
    // The object already exists, so refusals from here go through failStart to release it.
    if (state.authorized)
        return failStart(s, object, XTARVO_E_STATE);
    Xtarvo_Auth *none = nullptr;
    // Registers this login as the running one, or refuses when another is already running.
    if (!loginRunning.compare_exchange_strong(none, object))
        return failStart(s, object, XTARVO_E_STATE);
    return xtarvo_ops::start(s, object, [](Xtarvo_Auth *o) -> int {
        // Marks both wrapping key slots as not yet made; makeTokenKeys looks for this value.
        o->kn = 255;
        o->kn2 = 255;
        if (o->start_auth(Xtarvo_Auth::spname) != 0) {
            XTLOG(XLOG_ERROR, "Error starting authentication gui");
            // Clears the mark on a failed start so a later login is not refused.
            endLogin(o);
            return XTARVO_E_AUTH_START;
        }
        return 0;
    });
}

extern "C" XTARVO_EXPORT int xtarvo_logout(xtarvo_session **s, void *userData)
{
    XtarvoState &state = xtarvo_state();
    if (!state.initialized)
        return xtarvo_ops::refuse(s, XTARVO_E_STATE);
    auto *object = new Xtarvo_Logout(s, userData);
    XtarvoBasicSession *none = nullptr;
    // Refused when no one is logged in or when a logout is already pending. Completion comes only
    // through Xtarvo_Logout::onReply.
    if (!state.authorized || !state.logoutSession.compare_exchange_strong(none, object))
        return failStart(s, object, XTARVO_E_STATE);
    object->add_ref();  // the completion's
    // The server ends the user's session with the connection.
    vexlora_reconnect(state.channel);
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_cleanup(xtarvo_session **s, void *userData, xtarvo_path *path)
{
    XtarvoState &state = xtarvo_state();
    if (!state.initialized)
        return xtarvo_ops::refuse(s, XTARVO_E_STATE);
    auto *object = new Xtarvo_Cleanup(s, userData, nullptr);
    // Only initialisation is checked here; init refuses the clean-up when not logged in, because
    // it has no parent.
    return xtarvo_ops::start(s, object, [path](Xtarvo_Cleanup *o) { return o->init(path); });
}
