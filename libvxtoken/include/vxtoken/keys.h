/* Key-management commands: the key's own store of 16 numbered key slots, each
 * with a name, and its scratch file (the blob) for values too long for one
 * command. Keys are created, imported, exported, named, found and deleted in
 * the slots, cipher and signature operations run with them, and the key hands
 * out random bytes.
 *
 * Every command exists twice under one name:
 *  - the context form (C linkage), whose first argument is a VXTokenContext:
 *    it runs the command on the context's current key under the context
 *    mutex, so it can be batched with vxtoken_lockContext/unlockContext;
 *  - the handle form (C++ only), an overload whose first argument is an open
 *    key (_TokenHandle *); it takes no lock of the library.
 *
 * Results are 32-bit unsigned: 0 for success; for the commands that place or
 * find a key, the slot (below 256); otherwise the key's status word (e.g.
 * VXTOKEN_KM_KEY_FULL) or a PC/SC-style code (0x801000xx). A result below 256
 * therefore always means success.
 *
 * A full key: a command given VXTOKEN_KEY_SLOT_ANY when no slot is free
 * answers VXTOKEN_KM_KEY_FULL, and no key is removed to make room; only
 * vxtoken_deriveKey may take the slot of an earlier derivation's key (a
 * 128-bit key of type 1 named by a 20-byte digest), which is made again from
 * its caller's data whenever it is needed. */
#ifndef VXTOKEN_KEYS_H
#define VXTOKEN_KEYS_H

#include <stdint.h>

#include "vxtoken/context.h"
#include "vxtoken/export.h"
#include "vxtoken/tokeninfo.h"

/* Enumerations have int's size in both languages; in C++ every int value of
 * them is valid, since callers pass numbers the key knows and we do not. */
#ifdef __cplusplus
#define VXTOKEN_KM_ENUM(name) enum name : int
#else
#define VXTOKEN_KM_ENUM(name) enum name
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Slots 0 to 15; commands that place a key also take VXTOKEN_KEY_SLOT_ANY,
 * which lets the key choose a free slot. */
#define VXTOKEN_KEY_SLOT_COUNT 16
#define VXTOKEN_KEY_SLOT_ANY 255
/* Longest slot name, longest value of a single-command import or upload. */
#define VXTOKEN_KEY_NAME_MAX 251
#define VXTOKEN_KEY_VALUE_MAX 251

/* Status words the key answers that callers act on. */
#define VXTOKEN_KM_NOT_FOUND 0x6A82u
#define VXTOKEN_KM_KEY_FULL 0x6A84u
#define VXTOKEN_KM_KEY_MUST_BE_REIMPORTED 0x9101u
#define VXTOKEN_KM_KEY_UNUSABLE 0x9105u
/* Library codes (PC/SC numbering). */
#define VXTOKEN_KM_INVALID_HANDLE 0x80100003u
#define VXTOKEN_KM_INVALID_PARAMETER 0x80100004u
#define VXTOKEN_KM_NO_MEMORY 0x80100006u
#define VXTOKEN_KM_INSUFFICIENT_BUFFER 0x80100008u
#define VXTOKEN_KM_INVALID_VALUE 0x80100011u
#define VXTOKEN_KM_NOT_TRANSACTED 0x80100016u

/* Each sent to the key as one byte; other values the key knows may be passed. */
typedef VXTOKEN_KM_ENUM(KeyType){
    VXTOKEN_KEY_TYPE_SECRET_128 = 1, /* a 128-bit key made from 16 bytes */
    VXTOKEN_KEY_TYPE_SECRET_192 = 3, /* a 192-bit key */
    VXTOKEN_KEY_TYPE_RSA_CRT = 6     /* an RSA private key in CRT form */
} KeyType;

typedef VXTOKEN_KM_ENUM(KeyPair){VXTOKEN_KEY_PAIR_RSA = 2} KeyPair;

typedef VXTOKEN_KM_ENUM(CipherAlgorithm){
    VXTOKEN_CIPHER_DES3_CBC = 1,                              /* IV of 8 bytes, no padding */
    VXTOKEN_CIPHER_DES3_CBC_PAD = 3,                          /* IV of 8 bytes (or none), PKCS #7 padding */
    VXTOKEN_CIPHER_DES3_ECB = 5, VXTOKEN_CIPHER_RSA_PKCS = 10 /* RSA private-key operation, PKCS #1 v1.5 */
} CipherAlgorithm;

typedef VXTOKEN_KM_ENUM(SignatureAlgorithm){VXTOKEN_SIGNATURE_SHA1_RSA_PKCS = 11} SignatureAlgorithm;

/* Values 0 to 3 are accepted. */
typedef VXTOKEN_KM_ENUM(JobType){VXTOKEN_JOB_ENCRYPT = 0, VXTOKEN_JOB_DECRYPT = 1, VXTOKEN_JOB_SIGN = 2} JobType;

typedef struct KeyInfo {
    uint8_t type;   /* key type */
    uint16_t size;  /* key size in bits */
    char name[256]; /* at most 255 name bytes, zero-terminated */
} KeyInfo;

/* ---- context forms: on the context's current key, under the context mutex.
 * An invalid or dead context, a context without a key, or a key that is no
 * longer present gives VXTOKEN_KM_INVALID_HANDLE. */

/* A random key of the type and size in the slot; the slot or an error. */
VXTOKEN_EXPORT uint32_t vxtoken_generateKey(VXTokenContext ctx, unsigned char slot, KeyType type, unsigned short bits);
/* Imports a value (at most 251 bytes) under the name made of its SHA-1
 * digest; a value already on the key is found by that name and its slot
 * returned without importing again. The slot or an error. */
VXTOKEN_EXPORT uint32_t vxtoken_createKey(VXTokenContext ctx, unsigned char slot, KeyType type, unsigned short bits,
                                          const unsigned char *value, unsigned char valueLength);
/* Puts a key in the key's own wrapped form (as downloadKey gave it) back
 * into a slot; long values travel through the blob. The slot or an error. */
VXTOKEN_EXPORT uint32_t vxtoken_uploadKey(VXTokenContext ctx, unsigned char slot, const unsigned char *value,
                                          unsigned short length);
/* The slot's key in the key's wrapped form; *length is the capacity on entry
 * and the value's length on return. */
VXTOKEN_EXPORT uint32_t vxtoken_downloadKey(VXTokenContext ctx, unsigned char slot, unsigned char *buffer,
                                            unsigned short *length);
/* Blanks the slot's name, then deletes its key. */
VXTOKEN_EXPORT uint32_t vxtoken_deleteKey(VXTokenContext ctx, unsigned char slot);
VXTOKEN_EXPORT uint32_t vxtoken_getKeyInfo(VXTokenContext ctx, unsigned char slot, KeyInfo *info);
/* Copies the key's slot list (a bitmap: bit i mod 8 of byte i div 8 is set
 * when slot i holds a key) and returns the number of slots it covers. */
VXTOKEN_EXPORT uint32_t vxtoken_getKeysList(VXTokenContext ctx, unsigned char *buffer, unsigned char capacity);
/* The slot holding a key of that name, VXTOKEN_KM_NOT_FOUND, or an error. */
VXTOKEN_EXPORT uint32_t vxtoken_getHandleByName(VXTokenContext ctx, const unsigned char *name,
                                                unsigned char nameLength);
/* Names a slot (at most 251 bytes; NULL with length 0: the empty name). */
VXTOKEN_EXPORT uint32_t vxtoken_setName(VXTokenContext ctx, unsigned char slot, const unsigned char *name,
                                        unsigned char nameLength);
/* Generates a pair in the slot and reads its public key (04, bits(2), L1, e,
 * L2, modulus) into publicKey; *publicKeyLength is the capacity on entry and
 * the length on return. The slot or an error. */
VXTOKEN_EXPORT uint32_t vxtoken_generateKeyPair(VXTokenContext ctx, unsigned char slot, KeyPair type,
                                                unsigned short bits, unsigned char *publicKey,
                                                unsigned short *publicKeyLength);
/* Loads an RSA private key from its CRT components; q, dP, dQ and qInv may
 * not be longer than p. The slot or an error. */
VXTOKEN_EXPORT uint32_t vxtoken_setPrivateKeyCrt(VXTokenContext ctx, unsigned char slot, KeyType type,
                                                 unsigned short bits, const unsigned char *p, unsigned short pLength,
                                                 const unsigned char *q, unsigned short qLength,
                                                 const unsigned char *dP, unsigned short dPLength,
                                                 const unsigned char *dQ, unsigned short dQLength,
                                                 const unsigned char *qInv, unsigned short qInvLength);
/* Select the slot's key and an algorithm for the following process calls. */
VXTOKEN_EXPORT uint32_t vxtoken_cipherSelect(VXTokenContext ctx, unsigned char slot, CipherAlgorithm algorithm,
                                             const unsigned char *iv, unsigned char ivLength);
VXTOKEN_EXPORT uint32_t vxtoken_signSelect(VXTokenContext ctx, unsigned char slot, SignatureAlgorithm algorithm,
                                           const unsigned char *data, unsigned char dataLength);
/* One piece of input for the selected operation; the output (if any) must
 * fit *outputLength, which receives its length. */
VXTOKEN_EXPORT uint32_t vxtoken_cipherProcess(VXTokenContext ctx, JobType job, const unsigned char *input,
                                              unsigned char inputLength, unsigned char *output,
                                              unsigned long *outputLength, short final);
/* Derives outLength bytes from data (at least 16 bytes) with a key made on
 * the key from the data's first 16 bytes. */
VXTOKEN_EXPORT uint32_t vxtoken_deriveKey(VXTokenContext ctx, const unsigned char *data, unsigned char dataLength,
                                          unsigned char *out, unsigned short outLength);
/* At most 255 random bytes from the key. */
VXTOKEN_EXPORT uint32_t vxtoken_getRandom(VXTokenContext ctx, unsigned char *buffer, unsigned int length);
VXTOKEN_EXPORT uint32_t vxtoken_createBlob(VXTokenContext ctx, unsigned short size);
VXTOKEN_EXPORT uint32_t vxtoken_writeBlob(VXTokenContext ctx, const unsigned char *data, unsigned short length);
/* *length is the capacity on entry and the blob's length on return. */
VXTOKEN_EXPORT uint32_t vxtoken_readBlob(VXTokenContext ctx, unsigned char *buffer, unsigned short *length);
VXTOKEN_EXPORT uint32_t vxtoken_deleteBlob(VXTokenContext ctx);

#ifdef __cplusplus
} /* extern "C" */

/* ---- handle forms: on an open key (vxtoken_openToken), without a lock.
 * A NULL handle gives VXTOKEN_KM_INVALID_HANDLE. */
VXTOKEN_EXPORT uint32_t vxtoken_generateKey(_TokenHandle *handle, unsigned char slot, KeyType type,
                                            unsigned short bits);
VXTOKEN_EXPORT uint32_t vxtoken_createKey(_TokenHandle *handle, unsigned char slot, KeyType type, unsigned short bits,
                                          const unsigned char *value, unsigned char valueLength);
VXTOKEN_EXPORT uint32_t vxtoken_uploadKey(_TokenHandle *handle, unsigned char slot, const unsigned char *value,
                                          unsigned short length);
VXTOKEN_EXPORT uint32_t vxtoken_downloadKey(_TokenHandle *handle, unsigned char slot, unsigned char *buffer,
                                            unsigned short *length);
VXTOKEN_EXPORT uint32_t vxtoken_deleteKey(_TokenHandle *handle, unsigned char slot);
VXTOKEN_EXPORT uint32_t vxtoken_getKeyInfo(_TokenHandle *handle, unsigned char slot, KeyInfo *info);
VXTOKEN_EXPORT uint32_t vxtoken_getKeysList(_TokenHandle *handle, unsigned char *buffer, unsigned char capacity);
VXTOKEN_EXPORT uint32_t vxtoken_getHandleByName(_TokenHandle *handle, const unsigned char *name,
                                                unsigned char nameLength);
VXTOKEN_EXPORT uint32_t vxtoken_setName(_TokenHandle *handle, unsigned char slot, const unsigned char *name,
                                        unsigned char nameLength);
VXTOKEN_EXPORT uint32_t vxtoken_generateKeyPair(_TokenHandle *handle, unsigned char slot, KeyPair type,
                                                unsigned short bits, unsigned char *publicKey,
                                                unsigned short *publicKeyLength);
VXTOKEN_EXPORT uint32_t vxtoken_setPrivateKeyCrt(_TokenHandle *handle, unsigned char slot, KeyType type,
                                                 unsigned short bits, const unsigned char *p, unsigned short pLength,
                                                 const unsigned char *q, unsigned short qLength,
                                                 const unsigned char *dP, unsigned short dPLength,
                                                 const unsigned char *dQ, unsigned short dQLength,
                                                 const unsigned char *qInv, unsigned short qInvLength);
VXTOKEN_EXPORT uint32_t vxtoken_cipherSelect(_TokenHandle *handle, unsigned char slot, CipherAlgorithm algorithm,
                                             const unsigned char *iv, unsigned char ivLength);
VXTOKEN_EXPORT uint32_t vxtoken_signSelect(_TokenHandle *handle, unsigned char slot, SignatureAlgorithm algorithm,
                                           const unsigned char *data, unsigned char dataLength);
VXTOKEN_EXPORT uint32_t vxtoken_cipherProcess(_TokenHandle *handle, JobType job, const unsigned char *input,
                                              unsigned char inputLength, unsigned char *output,
                                              unsigned long *outputLength, short final);
VXTOKEN_EXPORT uint32_t vxtoken_deriveKey(_TokenHandle *handle, const unsigned char *data, unsigned char dataLength,
                                          unsigned char *out, unsigned short outLength);
VXTOKEN_EXPORT uint32_t vxtoken_getRandom(_TokenHandle *handle, unsigned char *buffer, unsigned int length);
VXTOKEN_EXPORT uint32_t vxtoken_createBlob(_TokenHandle *handle, unsigned short size);
VXTOKEN_EXPORT uint32_t vxtoken_writeBlob(_TokenHandle *handle, const unsigned char *data, unsigned short length);
VXTOKEN_EXPORT uint32_t vxtoken_readBlob(_TokenHandle *handle, unsigned char *buffer, unsigned short *length);
VXTOKEN_EXPORT uint32_t vxtoken_deleteBlob(_TokenHandle *handle);
#endif

#undef VXTOKEN_KM_ENUM

#endif
