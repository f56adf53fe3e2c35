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
    TARVO_EGENERAL = -1,          /* no context, no address or socket, empty reply, server unknownError,
                                     fileSizeError or an unknown server code: the server's text */
    TARVO_EBADARG = -2,           /* bad argument or state; server badParameters */
    TARVO_ENOTCONN = -3,          /* "Not connected", "Not connected. Sending is impossible.",
                                     "Not connected. Receiving is impossible.",
                                     "Not connected. Closing is impossible.", "Disconnected." */
    TARVO_ERESOLVE = -4,          /* server name not resolved: the resolver's text */
    TARVO_ECONNECT = -5,          /* no address accepted the connection: the system's text */
    TARVO_ETIMEOUT = -6,          /* send or receive time-out; server vexlorTimeout */
    TARVO_ENOTOKEN = -7,          /* no key, or the key was removed */
    TARVO_ETOKEN = -8,            /* a key operation failed */
    TARVO_EIO = -9,               /* socket or TLS failure, connection lost, no reply */
    TARVO_EUNAUTHORIZED = -10,    /* server unauthorizedCommand, adminAuthorizationReqired */
    TARVO_ENOTFOUND = -11,        /* server fileNotFound */
    TARVO_EEXISTS = -12,          /* server fileExists */
    TARVO_EBROKENDATA = -13,      /* stored data does not check out; server brokenData */
    TARVO_EALREADYAUTH = -16,     /* server alreadyAuthorized */
    TARVO_EVEXLOR = -17,          /* server vexlorError */
    TARVO_EBADTICKET = -18,       /* server badTicket */
    TARVO_EFILETYPE = -19,        /* server wrongFileType; a file without key */
    TARVO_ENOTEMPTYDIR = -20,     /* server cannotRemoveDir */
    TARVO_ELOCKED = -21,          /* server objectLocked */
    TARVO_ERANGE = -22,           /* read or write outside the file; server fileRangeError */
    TARVO_ELIMITS = -23,          /* server limitsError */
    TARVO_EFROZEN = -24,          /* server evaultFrozen */
    TARVO_EPROTOCOL = -26,        /* "Error encoding request.", "Error encoding message.",
                                     "Message decoding failed.", "Reply decoding failed.",
                                     "Incorrect tarvo reply.", "Invalid TARVO reply.",
                                     "Reply is too large." */
    TARVO_EBUSY = -27,            /* server sessionBusy */
    TARVO_EPERMISSION = -28,      /* server permissionDenied */
    TARVO_EBADTARVOTICKET = -29,  /* server badTarvoTicket */
    TARVO_EALREADYOPEN = -30,     /* file already open */
    TARVO_ETLS = -31,             /* TLS set-up, handshake or certificate check */
    TARVO_EBLOCKSIZE = -32,       /* size not a multiple of the block size; server dataSizeError */
    TARVO_EVERSION = -33,         /* server wrongVersion */
    TARVO_EAUTH403 = -34,         /* ticket authentication refused (403) */
    TARVO_EAUTH402 = -35,         /* ticket authentication refused (402) */
    TARVO_EAUTH = -36,            /* ticket authentication refused; no path key */
    TARVO_EPASSWORD = -37         /* the password callback refused */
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
#include <string>
#include <vector>

/* One entry of a listing: a vault or a folder's child. */
struct tarvo_DirInfo {
    int32_t type = 0;      /* 0 file, 1 folder */
    std::string name;      /* the name's bytes as stored */
    uint64_t size = 0;     /* bytes; 0 when the server sent none */
    int64_t created = 0;   /* seconds since 1970; 0 when the server sent none */
    int64_t modified = 0;  /* seconds since 1970; 0 when the server sent none */
    int64_t reserved = 0;  /* not used by the listings of this library: 0 */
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
#endif

#endif
