/* The storage client library: the `tarvo_` interface to Tarvo Storage.
 *
 * One connection per process to the storage server (TCP over IPv4, TLS by
 * default, the server's certificate checked against the root compiled into
 * the library). The library takes no lock: its caller serialises all calls.
 *
 * Every function returns 0 on success or one of the negative result codes
 * below; after a failure tarvo_get_last_error() tells what went wrong. */
#ifndef TARVO_H
#define TARVO_H

#if defined(TARVO_BUILDING)
#define TARVO_EXPORT __attribute__((visibility("default")))
#else
#define TARVO_EXPORT
#endif

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. The text left as the last error is given beside each. */
enum {
    TARVO_OK = 0,
    TARVO_EGENERAL = -1,         /* no context, no address or socket, empty reply, server unknownError,
                                     fileSizeError or an unknown server code: the server's text */
    TARVO_EBADARG = -2,          /* bad argument or state; server badParameters */
    TARVO_ENOTCONN = -3,         /* "Not connected", "Not connected. Sending is impossible.",
                                     "Not connected. Receiving is impossible.",
                                     "Not connected. Closing is impossible.", "Disconnected." */
    TARVO_ERESOLVE = -4,         /* server name not resolved: the resolver's text */
    TARVO_ECONNECT = -5,         /* no address accepted the connection: the system's text */
    TARVO_ETIMEOUT = -6,         /* send or receive time-out; server vexlorTimeout */
    TARVO_ENOTOKEN = -7,         /* no key, or the key was removed */
    TARVO_ETOKEN = -8,           /* a key operation failed */
    TARVO_EIO = -9,              /* socket or TLS failure, connection lost, no reply */
    TARVO_EUNAUTHORIZED = -10,   /* server unauthorizedCommand, adminAuthorizationReqired */
    TARVO_ENOTFOUND = -11,       /* server fileNotFound */
    TARVO_EEXISTS = -12,         /* server fileExists */
    TARVO_EBROKENDATA = -13,     /* stored data does not check out; server brokenData */
    TARVO_EALREADYAUTH = -16,    /* server alreadyAuthorized */
    TARVO_EVEXLOR = -17,         /* server vexlorError */
    TARVO_EBADTICKET = -18,      /* server badTicket */
    TARVO_EFILETYPE = -19,       /* server wrongFileType; a file without key */
    TARVO_ENOTEMPTYDIR = -20,    /* server cannotRemoveDir */
    TARVO_ELOCKED = -21,         /* server objectLocked */
    TARVO_ERANGE = -22,          /* read or write outside the file; server fileRangeError */
    TARVO_ELIMITS = -23,         /* server limitsError */
    TARVO_EFROZEN = -24,         /* server evaultFrozen */
    TARVO_EPROTOCOL = -26,       /* "Error encoding request.", "Error encoding message.",
                                     "Message decoding failed.", "Reply decoding failed.",
                                     "Incorrect tarvo reply.", "Invalid TARVO reply.",
                                     "Reply is too large." */
    TARVO_EBUSY = -27,           /* server sessionBusy */
    TARVO_EPERMISSION = -28,     /* server permissionDenied */
    TARVO_EBADTARVOTICKET = -29, /* server badTarvoTicket */
    TARVO_EALREADYOPEN = -30,    /* file already open */
    TARVO_ETLS = -31,            /* TLS set-up, handshake or certificate check */
    TARVO_EBLOCKSIZE = -32,      /* size not a multiple of the block size; server dataSizeError */
    TARVO_EVERSION = -33,        /* server wrongVersion */
    TARVO_EAUTH403 = -34,        /* ticket authentication refused (403) */
    TARVO_EAUTH402 = -35,        /* ticket authentication refused (402) */
    TARVO_EAUTH = -36,           /* ticket authentication refused; no path key */
    TARVO_EPASSWORD = -37        /* the password callback refused */
};

/* Largest reply the library accepts, envelope included. A larger one fails
 * with TARVO_EPROTOCOL ("Reply is too large.") and closes the connection. */
#define TARVO_MAX_REPLY_SIZE (64u * 1024u * 1024u)

/* The application's access-code function: the library passes kind 0 (the
 * key's access code), a buffer of 257 bytes and *length 257; the function
 * writes the code, sets *length (0 to 256) and returns nonzero, or returns 0
 * to refuse. */
typedef int (*tarvo_password_fn)(int kind, char *buffer, int *length, void *userData);
/* Called once, on the library's watch thread, when the authenticated key goes away. */
typedef void (*tarvo_removal_fn)(const void *userData);

/* Starts the library (again: a running connection is closed first) with or
 * without TLS: 0, -1 "Cannot get vxtoken context.", or -31. */
TARVO_EXPORT int tarvo_inittarvo(bool useTls);
/* Stores the access-code function and its user data; NULL removes it. */
TARVO_EXPORT void tarvo_set_password_function(tarvo_password_fn fn, void *userData);
/* Closes the connection and ends the library's start; always 0. */
TARVO_EXPORT int tarvo_cleanup(void);
/* 1 when a key is present in a reader (one search of up to 200 ms), else 0. */
TARVO_EXPORT int tarvo_gettokenstatus(void);
/* The cipher block size of stored files: 16. */
TARVO_EXPORT size_t tarvo_blocksize(void);
/* Address of the library's token-library context (a VXTokenContext). */
TARVO_EXPORT void *tarvo_get_vxtoken_ctx(void);

/* Connects to host:service (address, when not NULL, is resolved in place of
 * host). With TLS the server's certificate is always checked against host.
 * 0, -1, -4, -5 or -31. */
TARVO_EXPORT int tarvo_connect(const char *host, const char *service, const char *address);
/* 0; without TLS -3 when not connected, -9 when closing fails. */
TARVO_EXPORT int tarvo_close(void);
/* 1 while connected, else 0. */
TARVO_EXPORT int tarvo_connected(void);
/* Send and receive time-out in milliseconds: 0, or -9 when the socket refuses it. */
TARVO_EXPORT int tarvo_set_timeout(int milliseconds);
/* Text of the last failure, NULL when there is none. Valid until the next call. */
TARVO_EXPORT const char *tarvo_get_last_error(void);
/* Closes the connection; with TLS also ends the TLS library's global state. */
TARVO_EXPORT void tarvo_pcleanup(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstdint>
#include <map>
#include <string>
#include <vector>

/* One entry of a listing: a vault or a folder's child. */
struct tarvo_DirInfo {
    int32_t type = 0;     /* 0 file, 1 folder */
    std::string name;     /* the name's bytes as stored */
    uint64_t size = 0;    /* bytes; 0 when the server sent none */
    int64_t created = 0;  /* seconds since 1970; 0 when the server sent none */
    int64_t modified = 0; /* seconds since 1970; 0 when the server sent none */
    int64_t reserved = 0; /* tarvo_getdir: a copy of size; the other listings: 0 */
};

/* Settings (preferences domain "com.vexlor.tarvo", see platform/prefs):
 * "keyWrappingValue" and "pathKeyInput", 40 hex digits each: the value the
 * key-held wrapping key of file keys is imported from, and the input the
 * path key is derived from on the key. Without them the library's built-in
 * values apply (those every earlier installation used); every installation
 * sharing a storage account must use the same values, or stored files cannot
 * be decrypted. A value that is not 40 hex digits fails the key operation. */

/* Authenticates the connection with the key: a service ticket from the
 * server goes through the key to the front end (the access code comes from
 * the password function), then the server is told so and answers with the
 * user's vaults, which replace the content of roots (when not NULL). token
 * is the TokenInfo * of the key to use, NULL to search the readers for one
 * for up to timeoutMs. onRemoval is called once, on a watch thread of the
 * library, when that key goes away. 0 or a negative result code. */
TARVO_EXPORT int tarvo_auth(std::vector<tarvo_DirInfo> *roots, unsigned timeoutMs, tarvo_removal_fn onRemoval,
                            const void *removalData, void *token);

/* Path names encrypted under the path key that the key derived at the last
 * successful authentication (AES-ECB, PKCS #7 padding): 0, -36 "Not
 * authorized" before any authentication, -13 "Crypto operation failed". */
TARVO_EXPORT int tarvo_encryptpath(const std::string &path, std::string &out);
TARVO_EXPORT int tarvo_decryptpath(const std::string &in, std::string &path);

/* ---- Folders, file objects, vaults and their administration ----
 *
 * Each call sends one request and waits for its answer: 0 on success, -3
 * "Not connected" before anything is sent, -9 when no answer comes, the
 * server's refusal mapped onto the codes above (its text as the last error),
 * -26 "Invalid TARVO reply." for an answer of the wrong kind. A call that
 * fails leaves the caller's containers as they were. */

/* Attributes of one stored file. */
struct tarvo_FileInfo {
    int64_t created = 0;  /* seconds since 1970 */
    int64_t modified = 0; /* seconds since 1970 */
    uint64_t size = 0;    /* plaintext bytes when the server knows them, else the stored size */
};

/* Listing of a folder ("/" for the vaults; one trailing "/" of a longer path
 * is dropped). The quick form gives kind, name and size; the full form also
 * the times, and the plaintext size where the server knows it. The vector
 * (when not NULL) is replaced. */
TARVO_EXPORT int tarvo_getdir_quick(const std::string &path, std::vector<tarvo_DirInfo> *entries);
TARVO_EXPORT int tarvo_getdir(const std::string &path, std::vector<tarvo_DirInfo> *entries);
/* Attributes of a file (asked in the file's own session when it is open). */
TARVO_EXPORT int tarvo_getfileinfo(const std::string &path, tarvo_FileInfo *info);
TARVO_EXPORT int tarvo_mkdir(const std::string &path);
/* Removes a file or a folder; a folder with content only when recursive. */
TARVO_EXPORT int tarvo_rm(const std::string &path, bool recursive);
/* Renames or moves a file or a folder. */
TARVO_EXPORT int tarvo_rename(const std::string &oldPath, const std::string &newPath);
/* The server's options by name (the map, when not NULL, is replaced). */
TARVO_EXPORT int tarvo_getoptions(std::map<std::string, std::string> *options);

/* One vault as its owner sees it. */
struct tarvo_eVaultInfo {
    std::string vendor;
    std::string id;
    int64_t limitCount = 0;
    int64_t limitSize = 0;
    int64_t usedCount = 0;
    int64_t usedSize = 0;
    bool frozen = false;
};

/* Access statistics of a vault over a time range. */
struct tarvo_eVaultStats {
    int64_t logins = 0;
    int64_t readops = 0;
    int64_t readbytes = 0;
    int64_t writeops = 0;
    int64_t writebytes = 0;
};

/* The operations of a vault's history. */
enum {
    TARVO_HISTORY_LOGIN = 0,
    TARVO_HISTORY_CREATE = 1,
    TARVO_HISTORY_MKDIR = 2,
    TARVO_HISTORY_READ = 3,
    TARVO_HISTORY_WRITE = 4,
    TARVO_HISTORY_APPEND = 5,
    TARVO_HISTORY_RM = 6,
    TARVO_HISTORY_MOVE = 7,
};

/* One operation in a vault's history. */
struct tarvo_HistoryRecord {
    int64_t time = 0;  /* seconds since 1970 */
    int operation = 0; /* one of TARVO_HISTORY_... */
    std::string path;  /* "" when the server gave none */
    int64_t size = 0;  /* 0 when the server gave none */
};

/* Time ranges: from 0 asks for everything (to is then ignored); to 0 leaves
 * the range without an end. Seconds since 1970. */
TARVO_EXPORT int tarvo_getevaultinfo(const std::string &evault, tarvo_eVaultInfo *info);
TARVO_EXPORT int tarvo_getevaultstats(const std::string &evault, tarvo_eVaultStats *stats, long from, long to);
/* The vector (when not NULL) gets exactly one element per record, in the
 * server's order. */
TARVO_EXPORT int tarvo_getevaulthistory(const std::string &evault, std::vector<tarvo_HistoryRecord> *records, long from,
                                        long to);
/* Both confirm with the key first (a fresh service ticket through the key,
 * the access code from the password function; the key already open is
 * used, else one is searched for up to timeoutMs) and so also give the
 * results of tarvo_auth's key exchange (-7, -34 to -37). */
/* Registers, under name, the vault a vendor's vault ticket stands for. */
TARVO_EXPORT int tarvo_newevault(const std::string &name, const std::string &ticket, unsigned timeoutMs);
/* Empties a vault. */
TARVO_EXPORT int tarvo_cleanupevault(const std::string &evault, unsigned timeoutMs);

/* One vault as its vendor sees it. */
struct tarvo_eVaultAdminInfo {
    std::string user;
    std::string id;
    int64_t limitCount = 0;
    int64_t limitSize = 0;
    int64_t usedCount = 0; /* 0 when the server gave no values in use */
    int64_t usedSize = 0;
    bool frozen = false;
    bool isused = false; /* a user has registered the vault */
};

/* One vault of the vendor's list: the ticket is "" once it has been used. */
struct tarvo_eVaultID {
    std::string id;
    std::string user;
    std::string ticket;
};

/* Vendor administration. Every call but tarvo_createvendor,
 * tarvo_getevaultinfoA and tarvo_getevaultsinfoA first confirms with the
 * key as tarvo_newevault does; tarvo_adminauth closes the key of an earlier
 * authentication, searches for a key and watches it for removal (onRemoval,
 * as in tarvo_auth), then enters the vendor's administration: vendor and
 * evaults (each when not NULL) receive the vendor's name and vaults. */
TARVO_EXPORT int tarvo_adminauth(std::string *vendor, std::vector<tarvo_eVaultID> *evaults, unsigned timeoutMs,
                                 tarvo_removal_fn onRemoval, const void *removalData);
/* Makes the key's owner a vendor named name; ticket (when not NULL) gets the
 * server's vendor ticket. The key is asked for its access code through the
 * password function; timeoutMs is not used. */
TARVO_EXPORT int tarvo_createvendor(std::string *ticket, const std::string &name, unsigned timeoutMs);
TARVO_EXPORT int tarvo_renamevendor(const std::string &name, unsigned timeoutMs);
/* Creates a vault from info (id, user, limits, frozen, isused) whose
 * ticket, valid for ttl seconds, a user registers it with: -2 "ttl range
 * error" for a ttl below 1. */
TARVO_EXPORT int tarvo_createevault(const tarvo_eVaultAdminInfo &info, long ttl, std::string *ticket,
                                    unsigned timeoutMs);
/* The vault whose id is given: exactly one answer, else -26. */
TARVO_EXPORT int tarvo_getevaultinfoA(tarvo_eVaultAdminInfo *info, const std::string &id);
/* The vendor's vaults of user, or all of them when user is "". */
TARVO_EXPORT int tarvo_getevaultsinfoA(std::vector<tarvo_eVaultAdminInfo> *infos, const std::string &user);
/* Changes the vault id to the user, limits, frozen flag and id of info (the
 * vault named by id takes info.id when they differ). */
TARVO_EXPORT int tarvo_setevaultinfoA(const std::string &id, const tarvo_eVaultAdminInfo &info, unsigned timeoutMs);

/* ---- Open files, reading, storing, writing at an offset ----
 *
 * Stored data is AES-ECB under the file's own key with PKCS #7 padding, so
 * a file of P plaintext bytes takes P - P mod 16 + 16 bytes on the server.
 * Sizes and offsets given here are plaintext bytes. The reading calls
 * return the number of stored (encrypted) bytes the server sent, 0 or more;
 * the others 0; every call a negative result code on failure. */

/* How tarvo_openfile opens a file. */
enum tarvo_FileMode {
    TARVO_MODE_NORMAL = 0,   /* an existing file, to be extended */
    TARVO_MODE_CREATE = 1,   /* a new file with a new file key */
    TARVO_MODE_OVERWRITE = 2 /* an existing file, written again from offset 0 with its key */
};

/* Stores len bytes as the file path in one request (a new file key made
 * and wrapped on the key); overwrite replaces an existing file. */
TARVO_EXPORT int tarvo_createfile(const std::string &path, uint8_t *data, size_t len, bool overwrite);
/* Opens path on the server; later requests for it travel in the open
 * request's session until tarvo_closefile. -30 "Already opened" when this
 * client has it open. forgetOnError: a server error on a request for the
 * file forgets it here (the server is not told). In mode normal a stored
 * size that is not whole blocks gives -13 "Incorrect file size.". */
TARVO_EXPORT int tarvo_openfile(const std::string &path, tarvo_FileMode mode, bool forgetOnError);
/* Writes the closing block of an unfinished file, then closes it: -2 "Not
 * opened". A refused close keeps the file open here, so it can be repeated. */
TARVO_EXPORT int tarvo_closefile(const std::string &path);
/* Appends len bytes (whole 16-byte blocks) to an open file whose size is
 * whole blocks; final ends the file with its padding block, else the file
 * stays unfinished until the next final store, read or close. -32 "Data size
 * is not multiple of block size." or "File size is not multiple of block
 * size.", -2 "Not opened". */
TARVO_EXPORT int tarvo_store(const std::string &path, const uint8_t *data, size_t len, bool final);
/* The whole plaintext of path into out (when not NULL; untouched for an
 * empty reply). -13 "Data is corrupted" when the stored data is not whole
 * blocks or its padding does not check out. */
TARVO_EXPORT int tarvo_getentirefile(const std::string &path, std::string *out);
/* size plaintext bytes from offset into out (size 0: to the end; size and
 * offset 0: as tarvo_getentirefile). -22 "File range error" for an offset
 * beyond the stored size; a range past the plaintext end gives fewer bytes. */
TARVO_EXPORT int tarvo_read(const std::string &path, std::string *out, size_t size, size_t offset);
/* Writes len bytes at plaintext offset (at most the plaintext size: the
 * file grows when the data runs past its end). Open file: -22 "File range
 * error" beyond its end; closed file: -22 "fileRangeError". */
TARVO_EXPORT int tarvo_write(const std::string &path, const uint8_t *data, size_t len, size_t offset);
/* Appends len bytes at the plaintext end. On an unfinished open file the
 * data ends the file and must be whole blocks (-32). */
TARVO_EXPORT int tarvo_append(const std::string &path, const uint8_t *data, size_t len);
#endif

#endif
