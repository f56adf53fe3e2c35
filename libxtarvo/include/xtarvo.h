/* The shared storage client library: an asynchronous interface to the
 * Xtarvo service, for C and C++ clients.
 *
 * How an operation runs. Every asynchronous operation takes, first, a
 * pointer through which it returns its session record (xtarvo_session) and,
 * second, a pointer of the caller's own that the library keeps in the
 * record's `user_data` and never touches. It returns at once: 0 when the
 * operation is under way, or a negative code when it could not start (then
 * the handle is NULL and no completion follows). A started operation
 * completes exactly once through the completion callback given to
 * xtarvo_init, called on the library's agent thread with the record:
 * `code` is the operation's success code (XTARVO_OK_..., below) or a
 * negative XTARVO_E_... code; on success `result` points to the
 * operation's result record (NULL where none is named), on failure to the
 * error text. Some operations report several records before they complete;
 * they say so below.
 *
 * Who frees what. The caller releases its reference to every record it was
 * handed with xtarvo_free, before or after completion. `result` and
 * everything it points to belong to the library and are valid only during
 * the completion callback, except what a result names as the caller's:
 * paths (xtarvo_path, released with xtarvo_path_free) and user or group
 * identifiers (xtarvo_puid_t, released with xtarvo_puid_free). */
#ifndef XTARVO_H
#define XTARVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(XTARVO_BUILDING)
#define XTARVO_EXPORT __attribute__((visibility("default")))
#else
#define XTARVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ codes */

/* Failure codes (negative) of the starts and of completed sessions. */
enum {
    XTARVO_E_STATE = -1,          /* not initialised, not logged in, or already */
    XTARVO_E_AUTH_START = -2,     /* the authentication could not be started */
    XTARVO_E_KEY = -3,            /* a command on the Tessivo key failed */
    XTARVO_E_PARAMS = -4,         /* bad arguments */
    XTARVO_E_AUTH = -6,           /* authentication refused or cancelled */
    XTARVO_E_INTERNAL = -7,       /* internal or protocol failure */
    XTARVO_E_TIMEOUT = -8,        /* no answer in time */
    XTARVO_E_PERMISSION = -11,    /* the server denies the operation */
    XTARVO_E_BUSY = -12,          /* object locked, session busy or file unavailable */
    XTARVO_E_LIMITS = -13,        /* a limit of the vault or the service reached */
    XTARVO_E_STORAGE_DATA = -14,  /* a storage refused a request as bad */
    XTARVO_E_REPLY = -15,         /* undecodable or unexpected reply */
    XTARVO_E_BUFFER = -16,        /* the caller's buffer is too small */
    XTARVO_E_CONNECTION = -17,    /* sending failed or connection dropped */
    XTARVO_E_READ_DIR = -18,      /* the server cannot read the directory */
    XTARVO_E_NOT_FOUND = -19,     /* no such object (or storage type) */
    XTARVO_E_EXISTS = -20,        /* the object exists already */
    XTARVO_E_DIR_NOT_EMPTY = -21, /* the directory cannot be removed */
    XTARVO_E_STREAM = -22,        /* the caller's stream callback failed, or a bad storage message */
    XTARVO_E_BROKEN_DATA = -23,   /* stored data or keys cannot be decoded */
    XTARVO_E_UNKNOWN_USER = -24,  /* the server knows no such user */
    XTARVO_E_STORAGE_BUSY = -25,  /* every storage connection carries a request */
    XTARVO_E_STORAGE = -26,       /* the server reports a storage failure */
    XTARVO_E_VAULT_FROZEN = -27,  /* the vault takes no changes */
    XTARVO_E_USER_DELETED = -28,  /* the user was deleted (or not created) */
    XTARVO_E_CODEC = -29,         /* incompatible storage accounts, or a codec chain that cannot be built */
    XTARVO_E_ORIGIN = -30,        /* the origin is not available */
    XTARVO_E_BAD_TICKET = -31,    /* the service ticket was refused */
    XTARVO_E_BAD_TARVO_TICKET = -32,
    XTARVO_E_KEY_REMOVED = -252, /* the Tessivo key was removed */
    XTARVO_E_ABORTED = -253,     /* xtarvo_abort */
    XTARVO_E_UNKNOWN = -255,     /* any other failure, an unknown server error */

    /* The same values as the storage layer names them. */
    XTARVO_E_STORAGE_TYPE = -19,    /* unknown storage type, or not found */
    XTARVO_E_STORAGE_MESSAGE = -22, /* a storage request or reply is no message */
    XTARVO_E_STORAGE_CHANNEL = -26  /* no storage connection, or it closed */
};

/* Success codes: `code` of a completed session, one per operation. */
enum {
    XTARVO_OK_LOGIN = 1,                /* login and registration: xtarvo_auth_result_t */
    XTARVO_OK_LISTDIR = 2,              /* xtarvo_dir_result_t */
    XTARVO_OK_MKDIR = 3,                /* xtarvo_mkdir_result_t */
    XTARVO_OK_CLEANUP = 4,              /* xtarvo_mkdir_result_t */
    XTARVO_OK_RENAME = 5,               /* xtarvo_rename_result_t */
    XTARVO_OK_REMOVE = 6,               /* no result */
    XTARVO_OK_CREATE_FILE = 7,          /* xtarvo_create_file_result_t */
    XTARVO_OK_SHARE = 8,                /* share with a user (xtarvo_share_result_t) or a group (none) */
    XTARVO_OK_ACCEPT_SHAREU = 9,        /* xtarvo_mkdir_result_t */
    XTARVO_OK_NEW_REVISION = 10,        /* xtarvo_new_revision_result_t */
    XTARVO_OK_WRITE_STREAM = 11,        /* xtarvo_write_result_t */
    XTARVO_OK_READ_STREAM = 12,         /* xtarvo_read_result_t */
    XTARVO_OK_FINISH_REVISION = 13,     /* no result */
    XTARVO_OK_CANCEL_REVISION = 14,     /* no result */
    XTARVO_OK_LOGOUT = 15,              /* no result */
    XTARVO_OK_CLEAN_ACL = 16,           /* no result */
    XTARVO_OK_MODIFY_ACL = 17,          /* no result */
    XTARVO_OK_FIND_USER = 20,           /* xtarvo_puid_t (the caller's) */
    XTARVO_OK_CREATE_GROUP = 21,        /* xtarvo_puid_t (the caller's) */
    XTARVO_OK_LIST_GROUPS = 22,         /* xtarvo_groups_list_t */
    XTARVO_OK_DELETE_GROUP = 23,        /* no result */
    XTARVO_OK_GROUP_INFO = 24,          /* xtarvo_group_info_t */
    XTARVO_OK_INVITE_TO_GROUP = 25,     /* no result */
    XTARVO_OK_ACCEPT_GROUP_INVITE = 26, /* no result */
    XTARVO_OK_REMOVE_FROM_GROUP = 27,   /* no result */
    XTARVO_OK_MODIFY_GROUP_ACCESS = 28, /* no result */
    XTARVO_OK_CLEAR_GROUP_ACCESS = 29,  /* no result */
    XTARVO_OK_LIST_USERS = 30,          /* xtarvo_groups_list_t */
    XTARVO_OK_ACCEPT_SHAREG = 31,       /* xtarvo_mkdir_result_t */
    XTARVO_OK_USER_INFO = 32,           /* xtarvo_user_info_t */
    XTARVO_OK_REJECT_SHARE = 33,        /* no result */
    XTARVO_OK_GETFILE = 34,             /* xtarvo_getfile_result_t */
    XTARVO_OK_MOVE = 35,                /* xtarvo_mkdir_result_t: the new path */
    XTARVO_OK_DIR_AUDIT = 36,           /* xtarvo_dir_audit_result_t */
    XTARVO_OK_GROUP_AUDIT = 37,         /* xtarvo_group_audit_result_t */
    XTARVO_OK_USER_AUDIT = 38,          /* xtarvo_user_audit_result_t */
    XTARVO_OK_CHANGE_OWNERSHIP = 39,    /* no result */
    XTARVO_OK_ACCEPT_OWNERSHIP = 40,    /* no result */
    XTARVO_OK_GETVAULT = 43,            /* xtarvo_vault_result_t */
    XTARVO_OK_REMOVE_FROM_ACL = 44,     /* no result */
    XTARVO_OK_REMOVE_REVISIONS = 45,    /* no result */
    XTARVO_OK_DESERIALIZE = 46,         /* xtarvo_deserialize_result_t */
    XTARVO_OK_SEARCH_USERS = 47,        /* xtarvo_groups_list_t */
    XTARVO_OK_CANCEL_TICKET = 48,       /* no result */
    XTARVO_OK_SHARING_STATUS = 254,     /* one xtarvo_share_state_t per report */
    XTARVO_OK_NOTIFICATIONS = 255       /* one xtarvo_notification_t per report */
};

/* Role bits of xtarvo_auth_result_t.roles. */
#define XTARVO_ROLE_SECURITY_ADMIN 0x80000u
#define XTARVO_ROLE_DOMAIN_ADMIN 0x100000u

/* Access flag words (access lists, shares, group members). */
#define XTARVO_ACCESS_READ_ACL 0x001u
#define XTARVO_ACCESS_WRITE_ACL 0x002u
#define XTARVO_ACCESS_READ_DATA 0x004u
#define XTARVO_ACCESS_WRITE_DATA 0x008u
#define XTARVO_ACCESS_READ_PREV_REV 0x010u
#define XTARVO_ACCESS_READ_AUDIT 0x020u
#define XTARVO_ACCESS_READ_NAMES 0x040u
#define XTARVO_ACCESS_WRITE_NAMES 0x080u
#define XTARVO_ACCESS_ADD_ENTRIES 0x100u
#define XTARVO_ACCESS_DEL_ENTRIES 0x200u

/* ---------------------------------------------------------------- sessions */

/* Session flag bits. */
#define XTARVO_SESSION_OWNED 0x1u /* owner is a request object */
#define XTARVO_SESSION_ABORT 0x2u /* abort requested */

typedef struct xtarvo_event xtarvo_event;

/* The public record of one asynchronous operation; its fields are read
 * directly, so order and widths are fixed. `result` is valid only during the
 * completion callback; `code` and `finished` stay readable while the caller
 * holds its reference. */
typedef struct xtarvo_session {
    uint8_t finished;   /* 1 once completed */
    int32_t code;       /* XTARVO_OK_... on success, XTARVO_E_... on failure */
    void *result;       /* the result record, or the error text */
    size_t result_size; /* bytes of `result` (the text's with its zero) */
    void *user_data;    /* the caller's pointer */
    size_t progress;    /* progress count of the operation */
    uint64_t flags;
    void *owner;
    xtarvo_event *event;
    int64_t refs;
} xtarvo_session;

/* Called on the agent thread once per completed operation (and for each
 * intermediate report). Two reports come with a record made for the call
 * alone (do not free, wait on or abort it): XTARVO_E_KEY_REMOVED "Tessivo
 * was removed." and XTARVO_E_CONNECTION "Server has dropped the
 * connection.", both ending the login. */
typedef void (*xtarvo_completion_fn)(xtarvo_session *session);
typedef int (*xtarvo_log_fn)(int level, const char *format, ...);

typedef struct xtarvo_option {
    char *name;
    char *value;
} xtarvo_option;

typedef struct xtarvo_options {
    xtarvo_option *options;
    uint64_t count;
} xtarvo_options;

/* Starts the library: the agent thread, the TLS channel to host:port (the
 * port a number or service name) and the protocol agreement, which it waits
 * for. 0; -1 when already initialised; 1 to 8 when the agent cannot start
 * (8: TLS credentials); XTARVO_E_TIMEOUT, XTARVO_E_REPLY, XTARVO_E_INTERNAL,
 * XTARVO_E_CONNECTION or a server error when the protocol is not agreed.
 * Every failure leaves the library uninitialised. */
XTARVO_EXPORT int xtarvo_init(const char *host, const char *port, xtarvo_completion_fn callback);
/* Stops the library: closes the channel and the storages; operations still
 * waiting complete with XTARVO_E_TIMEOUT. 0. */
XTARVO_EXPORT int xtarvo_deinit(void);
/* The server's and the user's options of the last login (either pointer may
 * be NULL). The arrays stay the library's and are replaced at the next
 * login. 0. */
XTARVO_EXPORT int xtarvo_get_options(xtarvo_options *serverOptions, xtarvo_options *userOptions);
/* Parent window and modality of the library's dialogs. 0, or -1 before
 * xtarvo_init. */
XTARVO_EXPORT int xtarvo_set_modal(int modal, void *parentWindow);
/* Waits until the session has completed. 0. */
XTARVO_EXPORT int xtarvo_wait_completion(xtarvo_session *session);
/* Asks the operation to stop; it completes with XTARVO_E_ABORTED unless it
 * completes first. 0, or XTARVO_E_PARAMS for NULL. */
XTARVO_EXPORT int xtarvo_abort(xtarvo_session *session);
/* Releases the caller's reference to a session record (the record goes once
 * the library is done with it as well). 0. */
XTARVO_EXPORT int xtarvo_free(xtarvo_session *session);
/* Ignored: the library writes to the suite's log (component "libxtarvo"). */
XTARVO_EXPORT void xtarvo_set_log_function(xtarvo_log_fn function);
/* Replaces the material of the two wrapping keys kept on the Tessivo key
 * (16 and 24 bytes; the defaults are the values every installation sharing
 * stored data uses). Keys wrapped under other material cannot be unwrapped.
 * 0, or -4 for other lengths. */
XTARVO_EXPORT int xtarvo_set_wrapping_keys(const unsigned char *first, size_t firstLength, const unsigned char *second,
                                           size_t secondLength);

/* ------------------------------------------------------------------- paths */

/* One object of the storage (the root, a vault, a directory or a file);
 * opaque, read through the xtarvo_path_ functions. */
typedef struct xtarvo_path xtarvo_path;

/* Path flag bits. */
#define XTARVO_PATH_ROOT 0x400u
#define XTARVO_PATH_VAULT 0x800u
#define XTARVO_PATH_DIR 0x1000u
#define XTARVO_PATH_FILE 0x2000u
#define XTARVO_PATH_SHARED 0x4000u
#define XTARVO_PATH_NOT_OWNED 0x8000u
#define XTARVO_PATH_NOT_AVAILABLE 0x10000u
#define XTARVO_PATH_AUDITED 0x20000u

typedef struct xtarvo_chunk_info_t {
    uint64_t size;
    char md5[24];
} xtarvo_chunk_info_t;

typedef struct xtarvo_part_info_t {
    char *storage;
    char *location;
    xtarvo_chunk_info_t *chunks;
    uint64_t chunk_count;
    long approved_chunk;
} xtarvo_part_info_t;

typedef struct xtarvo_revision_info_t {
    xtarvo_part_info_t *parts;
    uint64_t part_count;
    long revision;
    long created;
    int has_created;
    unsigned char *author;
    uint64_t author_size;
    uint64_t size;
    void *codec;
} xtarvo_revision_info_t;

typedef struct xtarvo_file_info_t {
    xtarvo_revision_info_t *revisions;
    uint64_t revision_count;
} xtarvo_file_info_t;

/* The root path; never freed. */
XTARVO_EXPORT extern xtarvo_path *const xtarvo_path_root;

/* The synchronous readers of a path. Texts and the file information belong
 * to the path. */
XTARVO_EXPORT const char *xtarvo_path_get_fullpath(const xtarvo_path *path);
XTARVO_EXPORT const char *xtarvo_path_get_name(const xtarvo_path *path);
/* A new path (the caller frees it); xtarvo_path_root for a vault, NULL for
 * the root. */
XTARVO_EXPORT xtarvo_path *xtarvo_path_get_parent(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_dir(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_file(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_vault(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_root(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_get_last_rev(const xtarvo_path *path);
XTARVO_EXPORT const xtarvo_file_info_t *xtarvo_path_get_fileinfo(const xtarvo_path *path);
XTARVO_EXPORT uint64_t xtarvo_path_get_flags(const xtarvo_path *path);
/* -1 for a NULL path. */
XTARVO_EXPORT long xtarvo_path_get_ctime(const xtarvo_path *path);
XTARVO_EXPORT long xtarvo_path_get_mtime(const xtarvo_path *path);
/* 1 when both name the same object. */
XTARVO_EXPORT int xtarvo_path_equal(const xtarvo_path *a, const xtarvo_path *b);
/* A copy the caller frees with xtarvo_path_free. */
XTARVO_EXPORT xtarvo_path *xtarvo_path_clone(const xtarvo_path *path);
/* Releases a path the caller was given; nothing for the root. */
XTARVO_EXPORT void xtarvo_path_free(xtarvo_path *path);
/* 4 bytes of count and 4 per component (ids below 2^32 only); a length of 0
 * asks for the size. 0, -4 or XTARVO_E_BUFFER. */
XTARVO_EXPORT int xtarvo_path_serialize(const xtarvo_path *path, void *buffer, size_t *length);

/* Result of xtarvo_path_deserialize (XTARVO_OK_DESERIALIZE): the restored
 * path, the caller's. */
typedef struct xtarvo_deserialize_result_t {
    xtarvo_path *path;
} xtarvo_deserialize_result_t;

/* Restores a path from its serialized form, asking the server for its names
 * and keys. Completes with XTARVO_OK_DESERIALIZE. Starts: 0, -1 not logged
 * in, -4 a bad buffer, or the send failure. */
XTARVO_EXPORT int xtarvo_path_deserialize(xtarvo_session **s, void *userData, const void *buffer, size_t length);

/* ----------------------------------------------------------- login, users */

/* A user or group identifier, passed by value; opaque bytes compared by size
 * and bytes. */
typedef struct xtarvo_puid_t {
    unsigned char *data;
    size_t size;
} xtarvo_puid_t;

/* Releases the bytes of an identifier the caller was given. 0. */
XTARVO_EXPORT int xtarvo_puid_free(xtarvo_puid_t puid);

/* Vault-type information (xtarvo_getvault, and per vault at login): the
 * vault's parts with their storages, locations, limits and use. */
typedef struct xtarvo_vault_result_t {
    long id;
    size_t part_count;
    char **storages;
    char **locations;
    uint64_t *limits;
    uint64_t *used;
    uint64_t flags; /* XTARVO_VAULT_FROZEN */
} xtarvo_vault_result_t;

#define XTARVO_VAULT_FROZEN 0x40000u

/* Result of a login or registration (XTARVO_OK_LOGIN). `puid` stays the
 * library's; the vault paths are the caller's (xtarvo_path_free each); the
 * arrays and texts are the library's. */
typedef struct xtarvo_auth_result_t {
    xtarvo_puid_t puid;
    xtarvo_path **vaults;
    size_t vault_count;
    char *user_name;
    char *domain;
    uint64_t roles;                    /* XTARVO_ROLE_... */
    xtarvo_vault_result_t *vault_info; /* per vault, in the order of vaults */
} xtarvo_auth_result_t;

/* Logs the key's user in: a service ticket through the dialogs of the key
 * (the key in a reader, the access code), then the server's login; loads the
 * user's keys onto the key and starts the storages the server names.
 * Completes with XTARVO_OK_LOGIN. Starts: 0; -1 already logged in; -2 the
 * authentication could not be started. */
XTARVO_EXPORT int xtarvo_login(xtarvo_session **s, void *userData);
/* The access code of a client without windows. By default a login asks
 * for the key and the access code through the dialogs library's windows.
 * With a function set here it makes no window: the library authenticates
 * the service ticket on a thread of its own with the first key found in a
 * smart-card reader, and calls the function once per authentication (the
 * login, and a later command whose ticket has expired) with the name of the
 * service the ticket names. The function writes the access code into
 * `code` (at most `size` - 1 bytes and a terminating zero; `size` is
 * XTARVO_ACCESS_CODE_SIZE) and returns 0, which also confirms the session
 * with that service; any other value declines, and the login completes
 * with XTARVO_E_AUTH. The function runs on the library's thread. The
 * library wipes its copy of the code once the key's authentication has it;
 * the client should wipe its own. A refused code fails the login with
 * XTARVO_E_AUTH and the key's message as its text; the code is not asked
 * again within that authentication. NULL returns to the dialogs. 0. */
#define XTARVO_ACCESS_CODE_SIZE 257
typedef int (*xtarvo_access_code_fn)(void *userData, const char *service, char *code, size_t size);
XTARVO_EXPORT int xtarvo_set_access_code_function(xtarvo_access_code_fn fn, void *userData);
/* Nonzero while a user is logged in. */
XTARVO_EXPORT int xtarvo_get_login_state(void);
/* Logs out and closes the storages. Completes with XTARVO_OK_LOGOUT. Starts:
 * 0; -1 when nobody is logged in or a logout is under way. */
XTARVO_EXPORT int xtarvo_logout(xtarvo_session **s, void *userData);
/* Gives a vault stored without a key of its own a new key (the login does
 * this by itself). Completes with XTARVO_OK_CLEANUP. Starts: 0; -1 not
 * logged in; -2; -4 no path or not a vault. */
XTARVO_EXPORT int xtarvo_cleanup(xtarvo_session **s, void *userData, xtarvo_path *path);

/* Registers the key's owner as a new user (the key makes the key pair) under
 * a directory-service name and password, or, with a NULL password, under a
 * user ticket; the registration is a login (XTARVO_OK_LOGIN). Starts: 0;
 * -2; -4 for a NULL text. */
XTARVO_EXPORT int xtarvo_create_user(xtarvo_session **s, void *userData, const char *name, const char *password);
XTARVO_EXPORT int xtarvo_create_user_by_ticket(xtarvo_session **s, void *userData, const char *ticket);
/* Deletes the key's user; completes with XTARVO_E_USER_DELETED "The user
 * was deleted" when done. Starts: 0; -1 while logged in; -2. */
XTARVO_EXPORT int xtarvo_destroy_user(xtarvo_session **s, void *userData);

/* Result of xtarvo_get_user_info (XTARVO_OK_USER_INFO), texts the
 * library's. */
#define XTARVO_KEY_FINGERPRINT_SIZE 65
typedef struct xtarvo_user_info_t {
    char *name;
    char *full_name;
    char *domain;
    /* SHA-256 of the public key the service holds for the user, upper-case
     * hex, so that a client can have it confirmed before sharing. */
    char public_key_sha256[XTARVO_KEY_FINGERPRINT_SIZE];
} xtarvo_user_info_t;

/* Users or groups (xtarvo_list_users, xtarvo_search_users,
 * xtarvo_list_groups): the `ids` entries are the caller's (xtarvo_puid_free
 * each), everything else the library's. With count 0 the arrays are NULL. */
typedef struct xtarvo_groups_list_t {
    size_t count;
    xtarvo_puid_t *ids;
    char **names;
    char **full_names;
    char **domains;
} xtarvo_groups_list_t;

/* The lookups of a logged-in user. Starts: 0; -1 not logged in; -4 for a
 * NULL text; or the send failure. */
/* By directory-service name: XTARVO_OK_FIND_USER with an xtarvo_puid_t (the
 * caller's). */
XTARVO_EXPORT int xtarvo_find_user(xtarvo_session **s, void *userData, const char *name);
/* XTARVO_OK_USER_INFO with an xtarvo_user_info_t. */
XTARVO_EXPORT int xtarvo_get_user_info(xtarvo_session **s, void *userData, xtarvo_puid_t puid);
/* XTARVO_OK_LIST_USERS with an xtarvo_groups_list_t. */
XTARVO_EXPORT int xtarvo_list_users(xtarvo_session **s, void *userData, int ownDomainOnly);
/* XTARVO_OK_SEARCH_USERS with an xtarvo_groups_list_t. */
XTARVO_EXPORT int xtarvo_search_users(xtarvo_session **s, void *userData, const char *text, int ownDomainOnly);

/* ------------------------------------------------- directories and files */

/* One entry of an access list: a user or group and its access flags. */
typedef struct xtarvo_acl_entry_t {
    xtarvo_puid_t puid;
    long access;
} xtarvo_acl_entry_t;

/* Result of xtarvo_listdir (XTARVO_OK_LISTDIR): the directory's entries (or
 * the vaults, for the root) as paths, its owner and access list. The
 * directory's own path `dir` and the entry paths are the caller's
 * (xtarvo_path_free each); the rest the library's. */
typedef struct xtarvo_dir_result_t {
    xtarvo_path *dir;
    xtarvo_path **entries;
    size_t entry_count;
    xtarvo_puid_t owner;
    xtarvo_acl_entry_t *users;
    size_t user_count;
    xtarvo_acl_entry_t *groups;
    size_t group_count;
} xtarvo_dir_result_t;

/* Results that name one new path, the caller's (xtarvo_path_free). */
typedef struct xtarvo_mkdir_result_t {
    xtarvo_path *path;
} xtarvo_mkdir_result_t;
typedef struct xtarvo_rename_result_t {
    xtarvo_path *path;
} xtarvo_rename_result_t;
typedef struct xtarvo_getfile_result_t {
    xtarvo_path *path;
} xtarvo_getfile_result_t;
typedef struct xtarvo_create_file_result_t {
    xtarvo_path *path;
} xtarvo_create_file_result_t;
typedef struct xtarvo_new_revision_result_t {
    xtarvo_path *path;
} xtarvo_new_revision_result_t;

/* Directory and file commands of a logged-in user. Starts: 0; -1 not logged
 * in; -4 bad arguments (a NULL path or name, the root where it cannot be
 * used); or the failure of the first request. */
/* Lists a directory, or the vaults for xtarvo_path_root (XTARVO_OK_LISTDIR,
 * xtarvo_dir_result_t). */
XTARVO_EXPORT int xtarvo_listdir(xtarvo_session **s, void *userData, xtarvo_path *dir);
/* Makes a directory (XTARVO_OK_MKDIR, xtarvo_mkdir_result_t). */
XTARVO_EXPORT int xtarvo_mkdir(xtarvo_session **s, void *userData, xtarvo_path *parent, const char *name);
/* Renames an object or a vault (XTARVO_OK_RENAME, xtarvo_rename_result_t). */
XTARVO_EXPORT int xtarvo_rename(xtarvo_session **s, void *userData, xtarvo_path *path, const char *newName);
/* Reads a file's revisions (XTARVO_OK_GETFILE, xtarvo_getfile_result_t). */
XTARVO_EXPORT int xtarvo_getfile(xtarvo_session **s, void *userData, xtarvo_path *file);
/* Reads a vault's type information (XTARVO_OK_GETVAULT,
 * xtarvo_vault_result_t). */
XTARVO_EXPORT int xtarvo_getvault(xtarvo_session **s, void *userData, xtarvo_path *vault);
/* Makes an empty file entry named `name` in `dir` (XTARVO_OK_CREATE_FILE,
 * xtarvo_create_file_result_t: the new file's path, the caller's to free
 * with xtarvo_path_free). It has no revision yet: xtarvo_new_revision opens
 * the first. */
XTARVO_EXPORT int xtarvo_create_file(xtarvo_session **s, void *userData, xtarvo_path *dir, const char *name);
/* Opens a new revision of a file (XTARVO_OK_NEW_REVISION,
 * xtarvo_new_revision_result_t; its last revision is the new one). */
XTARVO_EXPORT int xtarvo_new_revision(xtarvo_session **s, void *userData, xtarvo_path *file);
/* Closes an open revision whose data is stored, with its plain size
 * (XTARVO_OK_FINISH_REVISION). */
XTARVO_EXPORT int xtarvo_finish_revision(xtarvo_session **s, void *userData, xtarvo_path *file, int revision,
                                         unsigned long size);
/* Drops an open revision (XTARVO_OK_CANCEL_REVISION). */
XTARVO_EXPORT int xtarvo_cancel_revision(xtarvo_session **s, void *userData, xtarvo_path *file, int revision);
/* Removes `count` revisions of a file (XTARVO_OK_REMOVE_REVISIONS). */
XTARVO_EXPORT int xtarvo_remove_revisions(xtarvo_session **s, void *userData, xtarvo_path *file, unsigned long count,
                                          const int *revisions);
/* Moves an object into a directory (XTARVO_OK_MOVE, xtarvo_mkdir_result_t
 * naming the new path). */
XTARVO_EXPORT int xtarvo_move(xtarvo_session **s, void *userData, xtarvo_path *source, xtarvo_path *target);
/* Removes an object, a directory with its content when `recursive`
 * (XTARVO_OK_REMOVE). */
XTARVO_EXPORT int xtarvo_remove(xtarvo_session **s, void *userData, xtarvo_path *path, int recursive);

/* ----------------------------------------------------------------- streams */

/* The read callback of an upload: *length holds the most it may supply (at
 * most 8 MiB, the buffer's size) and receives the number supplied; 0 when
 * more data follows, -1 or a positive value after the last bytes, -2 or
 * below for an error. */
typedef int (*xtarvo_stream_read_fn)(void *userData, void *buffer, unsigned long *length);
/* The write callback of a download: the plain data in order; 0 accepts it. */
typedef int (*xtarvo_stream_write_fn)(void *userData, const void *data, unsigned long length);

typedef struct xtarvo_write_result_t {
    uint64_t bytes_read;   /* from the caller */
    uint64_t bytes_stored; /* over all parts */
} xtarvo_write_result_t;

typedef struct xtarvo_read_result_t {
    uint64_t bytes_fetched;   /* from the storages */
    uint64_t bytes_delivered; /* to the caller */
} xtarvo_read_result_t;

/* Stores the data of an open revision: compressed, encrypted, split into
 * parts with recovery parts and sent to the storages of the revision
 * (XTARVO_OK_WRITE_STREAM, xtarvo_write_result_t); then close it with
 * xtarvo_finish_revision. Starts: 0, -1, -4, or XTARVO_E_CODEC when the
 * revision's codec chain cannot be built. */
XTARVO_EXPORT int xtarvo_write_stream(xtarvo_session **s, void *userData, xtarvo_path *file, long revision,
                                      xtarvo_stream_read_fn read, void *readData);
/* Fetches a revision's data, recovering missing parts
 * (XTARVO_OK_READ_STREAM, xtarvo_read_result_t). Starts: 0, -1, -4 or
 * XTARVO_E_CODEC. */
XTARVO_EXPORT int xtarvo_read_stream(xtarvo_session **s, void *userData, xtarvo_path *file, long revision,
                                     xtarvo_stream_write_fn write, void *writeData);

/* ------------------------------------------- sharing and access lists */

/* Result of a share with a user (XTARVO_OK_SHARE): the fingerprint of the
 * receiver's public key the directory key was wrapped with (the service,
 * not the client, binds that key to the user; confirm it out of band). */
typedef struct xtarvo_share_result_t {
    char public_key_sha256[XTARVO_KEY_FINGERPRINT_SIZE];
} xtarvo_share_result_t;

/* Sharing commands of a logged-in user. Starts: 0; -1 not logged in; -4 bad
 * arguments (a NULL path, ticket or name, an empty identifier, the root or a
 * vault where a directory below them is needed). `ttl` is the offer's
 * lifetime in seconds, `access` an XTARVO_ACCESS_... word, `from` and `to`
 * limit the access in time (0: none). */
/* Offers a directory to a user (XTARVO_OK_SHARE, xtarvo_share_result_t). */
XTARVO_EXPORT int xtarvo_share_diru(xtarvo_session **s, void *userData, xtarvo_path *dir, unsigned long ttl,
                                    xtarvo_puid_t user, unsigned long access, long from, long to, const char *info);
/* Accepts a user's offer (the notification's ticket and wrapped key),
 * mounting the directory under `name` in `dir` (XTARVO_OK_ACCEPT_SHAREU,
 * xtarvo_mkdir_result_t). */
XTARVO_EXPORT int xtarvo_accept_shareu(xtarvo_session **s, void *userData, xtarvo_path *dir, const char *ticket,
                                       const void *key, size_t length, const char *name);
/* Offers a directory to a group (XTARVO_OK_SHARE, no result). */
XTARVO_EXPORT int xtarvo_share_dirg(xtarvo_session **s, void *userData, xtarvo_path *dir, unsigned long ttl,
                                    xtarvo_puid_t group, unsigned long access, long from, long to, const char *info);
/* Accepts a group's offer (XTARVO_OK_ACCEPT_SHAREG, xtarvo_mkdir_result_t). */
XTARVO_EXPORT int xtarvo_accept_shareg(xtarvo_session **s, void *userData, xtarvo_path *dir, const char *ticket,
                                       const char *name);
/* Offers the ownership of a directory (XTARVO_OK_CHANGE_OWNERSHIP). */
XTARVO_EXPORT int xtarvo_change_ownership(xtarvo_session **s, void *userData, xtarvo_path *dir, unsigned long ttl,
                                          xtarvo_puid_t user, const char *info);
/* Accepts an offered ownership (XTARVO_OK_ACCEPT_OWNERSHIP). */
XTARVO_EXPORT int xtarvo_accept_change_ownership(xtarvo_session **s, void *userData, const char *ticket,
                                                 const void *key, size_t length);
/* Rejects an offer (XTARVO_OK_REJECT_SHARE). */
XTARVO_EXPORT int xtarvo_reject_share(xtarvo_session **s, void *userData, const char *ticket);
/* Withdraws an offer the user made (XTARVO_OK_CANCEL_TICKET). */
XTARVO_EXPORT int xtarvo_cancel_ticket(xtarvo_session **s, void *userData, const char *ticket);
/* Empties a directory's access list (XTARVO_OK_CLEAN_ACL). */
XTARVO_EXPORT int xtarvo_clean_acl(xtarvo_session **s, void *userData, xtarvo_path *dir);
/* Sets the access of a user or group in the list (XTARVO_OK_MODIFY_ACL). */
XTARVO_EXPORT int xtarvo_modify_acl(xtarvo_session **s, void *userData, xtarvo_path *dir, xtarvo_puid_t user,
                                    unsigned long access);
/* Takes a user or group off the list (XTARVO_OK_REMOVE_FROM_ACL). */
XTARVO_EXPORT int xtarvo_remove_from_acl(xtarvo_session **s, void *userData, xtarvo_path *dir, xtarvo_puid_t user);

/* ---------------------------------------- notifications and offers made */

/* Notification states and types (xtarvo_notification_t; 255 for a value the
 * library does not know). */
enum {
    XTARVO_NOTIFY_NEW = 0,
    XTARVO_NOTIFY_OUTDATED = 1,
    XTARVO_NOTIFY_ACCEPTED = 2,
    XTARVO_NOTIFY_REJECTED = 3,
    XTARVO_NOTIFY_CANCELLED = 4,
    XTARVO_NOTIFY_OTHER = 255
};
enum {
    XTARVO_NOTIFICATION_SHARE = 0,
    XTARVO_NOTIFICATION_SHAREGROUP = 1,
    XTARVO_NOTIFICATION_CHOWN = 2,
    XTARVO_NOTIFICATION_GROUPADD = 3,
    XTARVO_NOTIFICATION_GROUPDIR = 4,
    XTARVO_NOTIFICATION_NEWUSER = 5,
    XTARVO_NOTIFICATION_USERACCEPTED = 6
};

/* One notification for the user: an offer to accept (its ticket and wrapped
 * key) or news; the fields of `u` by `type` (`group` serves sharegroup and
 * groupadd). All of it the library's. */
typedef struct xtarvo_notification_t {
    const void *id;
    size_t id_size;
    long datetime;
    long ttl;
    int state;
    int type;
    const void *ticket;
    size_t ticket_size;
    union {
        struct {
            const void *key;
            size_t key_size;
            xtarvo_puid_t source;
            long access;
            long access_to;
            long access_from;
            char *info;
        } share;
        struct {
            const void *key;
            size_t key_size;
            xtarvo_puid_t source;
            xtarvo_puid_t group;
            long access;
            long access_to;
            long access_from;
            char *info;
        } group;
        struct {
            const void *key;
            size_t key_size;
            xtarvo_puid_t source;
            char *info;
        } chown;
        struct {
            xtarvo_puid_t group;
            char *info;
        } groupdir;
        struct {
            xtarvo_puid_t source;
        } newuser;
        struct {
            const void *key;
            size_t key_size;
            xtarvo_puid_t source;
        } useraccepted;
    } u;
} xtarvo_notification_t;

/* The state of one offer the user made; `type` 0 share, 1 chown, 2
 * groupadd, 3 newuser, 4 useraccepted, 5 groupdir, 255 other. */
typedef struct xtarvo_share_state_t {
    const void *id;
    size_t id_size;
    long datetime;
    long ttl;
    int state;
    int type;
    xtarvo_puid_t target;
    xtarvo_puid_t target_group;
    char *ticket;
    char *info;
} xtarvo_share_state_t;

/* The user's notifications in a time range (0: open): one intermediate
 * report XTARVO_OK_NOTIFICATIONS per xtarvo_notification_t, then the
 * completion XTARVO_OK_NOTIFICATIONS without a result. Starts: 0, -1. */
XTARVO_EXPORT int xtarvo_get_notifications(xtarvo_session **s, void *userData, int onlyNew, long from, long to);
/* The offers the user made, all of them, of one directory or of one group:
 * one report XTARVO_OK_SHARING_STATUS per xtarvo_share_state_t, then the
 * completion without a result. Starts: 0, -1, -4 (a path that is no
 * directory). */
XTARVO_EXPORT int xtarvo_get_sharing_status(xtarvo_session **s, void *userData, long from, long to, int onlyNew);
XTARVO_EXPORT int xtarvo_get_path_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                 xtarvo_path *dir, int onlyNew);
XTARVO_EXPORT int xtarvo_get_group_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                  xtarvo_puid_t group, int onlyNew);

/* ------------------------------------------------------------------ groups */

/* Result of xtarvo_get_group_info (XTARVO_OK_GROUP_INFO), the library's but
 * for the `members` copies, which are the caller's (xtarvo_puid_free each). */
typedef struct xtarvo_group_info_t {
    size_t acl_count;
    xtarvo_acl_entry_t *acl;
    xtarvo_puid_t owner;
    size_t member_count;
    xtarvo_puid_t *members;
    char *name;
} xtarvo_group_info_t;

/* Group commands of a logged-in user. Starts: 0; -1 not logged in; -4 bad
 * arguments; or the send failure. */
/* XTARVO_OK_CREATE_GROUP with the new group's xtarvo_puid_t (the caller's). */
XTARVO_EXPORT int xtarvo_create_group(xtarvo_session **s, void *userData, const char *name);
/* XTARVO_OK_LIST_GROUPS with an xtarvo_groups_list_t. */
XTARVO_EXPORT int xtarvo_list_groups(xtarvo_session **s, void *userData, int ownOnly);
/* XTARVO_OK_DELETE_GROUP. */
XTARVO_EXPORT int xtarvo_delete_group(xtarvo_session **s, void *userData, xtarvo_puid_t group);
/* XTARVO_OK_GROUP_INFO with an xtarvo_group_info_t. */
XTARVO_EXPORT int xtarvo_get_group_info(xtarvo_session **s, void *userData, xtarvo_puid_t group);
/* Invites a user with an access word and an offer lifetime
 * (XTARVO_OK_INVITE_TO_GROUP). */
XTARVO_EXPORT int xtarvo_invite_user_to_group(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                              xtarvo_puid_t user, long access, unsigned long ttl, long accessFrom,
                                              long accessTo, const char *info);
/* Accepts an invitation (XTARVO_OK_ACCEPT_GROUP_INVITE). */
XTARVO_EXPORT int xtarvo_accept_group_invite(xtarvo_session **s, void *userData, const char *ticket, const void *key,
                                             size_t length);
/* XTARVO_OK_REMOVE_FROM_GROUP. */
XTARVO_EXPORT int xtarvo_remove_user_from_group(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                                xtarvo_puid_t user);
/* XTARVO_OK_MODIFY_GROUP_ACCESS. */
XTARVO_EXPORT int xtarvo_modify_group_access(xtarvo_session **s, void *userData, xtarvo_puid_t group,
                                             xtarvo_puid_t user, long access);
/* XTARVO_OK_CLEAR_GROUP_ACCESS. */
XTARVO_EXPORT int xtarvo_clear_group_access(xtarvo_session **s, void *userData, xtarvo_puid_t group);

/* ------------------------------------------------------------------- audit */

typedef struct xtarvo_dir_audit_entry_t {
    long time;
    char *operation;
    char *target_name;
    char *info;
    xtarvo_puid_t user;
    int is_file;
    int result;
} xtarvo_dir_audit_entry_t;

typedef struct xtarvo_group_audit_entry_t {
    long time;
    char *operation;
    char *info;
    xtarvo_puid_t user;
    const void *target_name;
    size_t target_name_size;
    int result;
} xtarvo_group_audit_entry_t;

typedef struct xtarvo_user_audit_entry_t {
    long time;
    char *operation;
    char *info;
    int result;
} xtarvo_user_audit_entry_t;

/* The audit results, all of them the library's. */
typedef struct xtarvo_dir_audit_result_t {
    xtarvo_dir_audit_entry_t *entries;
    size_t count;
} xtarvo_dir_audit_result_t;
typedef struct xtarvo_group_audit_result_t {
    xtarvo_group_audit_entry_t *entries;
    size_t count;
} xtarvo_group_audit_result_t;
typedef struct xtarvo_user_audit_result_t {
    xtarvo_user_audit_entry_t *entries;
    size_t count;
} xtarvo_user_audit_result_t;

/* The audit trail in a time range of a directory (XTARVO_OK_DIR_AUDIT), a
 * group (XTARVO_OK_GROUP_AUDIT) or the user (XTARVO_OK_USER_AUDIT). Starts:
 * 0; -1 not logged in; -4 bad arguments. */
XTARVO_EXPORT int xtarvo_get_dir_audit(xtarvo_session **s, void *userData, xtarvo_path *dir, long from, long to);
XTARVO_EXPORT int xtarvo_get_group_audit(xtarvo_session **s, void *userData, xtarvo_puid_t group, long from, long to);
XTARVO_EXPORT int xtarvo_get_user_audit(xtarvo_session **s, void *userData, long from, long to);

/* ---------------------------------------------------------------- storages */

/* One known storage type, as xtarvo_get_storage_types lists them. */
typedef struct xtarvo_storage_type {
    const char *name;
    const char *description;
    const char *plugin_name;
    const char *const (*config)[2];
    int flag;
    const void *info;
} xtarvo_storage_type;

/* The known storage types, ending with an all-zero entry. The array belongs
 * to the library and is replaced by the next call. */
XTARVO_EXPORT const xtarvo_storage_type *xtarvo_get_storage_types(void);
/* Only the built-in plug-ins exist: both do nothing and return 0. */
XTARVO_EXPORT int xtarvo_load_plugin(const char *path);
XTARVO_EXPORT int xtarvo_load_all_plugins(const char *folder);
/* Storage hosts the library connects to. By default it trusts the name of
 * the server given to xtarvo_init (whose certificate the channel checked)
 * and any name under it, so a client that sets nothing stores and fetches
 * through its own server's storage front end. Cloud storages elsewhere need
 * their domains here: names separated by commas or blanks, each trusted
 * with the names under it (an address stands only for itself), besides the
 * server's name; each call replaces the previous list. Storage locations
 * the server names outside them are refused. 0, or -4 for NULL. */
XTARVO_EXPORT int xtarvo_set_storage_domains(const char *domains);
/* A PEM file of certificates trusted for storage hosts besides the system's
 * trust store (NULL or empty: the system's store alone). 0. */
XTARVO_EXPORT int xtarvo_set_storage_ca_file(const char *pemFile);
/* How long one storage request may wait for its reply (milliseconds, above
 * 0) before it fails with XTARVO_E_TIMEOUT. 0, or -4. */
XTARVO_EXPORT int xtarvo_set_storage_timeout(unsigned milliseconds);

#ifdef __cplusplus
}
#endif

#endif
