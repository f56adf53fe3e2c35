// The user container of the PKCS#11 module and its stored form.
//
// Everything the module keeps for a user (certificates, RSA key pairs with
// their token-wrapped private keys, labels, data objects) is one
// UserContainer value. It is stored as two user-data records on the key
// service, the full container and its public copy, each as
//
//   AES-128-CBC (PKCS #7 padding) of gzip (deflate level 6) of DER
//
// under the container key: 16 bytes that the Tessivo key derives from the
// 64-byte container key seed (vxtoken_deriveKey inside one key
// transaction). The IV is the first 16 bytes of the seed. Every write and
// every read derives the key again, one derive command per record.
//
// The decoded value is held in the structures generated from
// cryptoki/src/asn1/container.asn1 (UserContainer_t and the types it
// refers to). The dashboard reads the public copy in exactly this layout,
// so it is part of the module's interface. A caller owns a UserContainer_t
// it embeds or allocates; its contents are released with
// freeContainerContents.
//
// Results are PKCS#11 result codes (CK_RV values): 0 success, 2 out of
// memory, 5 general error, 7 bad arguments, 0x20 data invalid, 0x30 device
// error. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vxtoken/context.h>

extern "C" {
#include "Directory.h"
#include "File.h"
#include "RSAPair.h"
#include "StorageContainer.h"
#include "StorageItem.h"
#include "UserContainer.h"
#include "X509Pair.h"
}

namespace cryptoki {

// Names of the two user-data records (without a terminating zero in the
// record name the key service stores).
inline constexpr char kFullRecordName[] = "__user_certs__";
inline constexpr char kPublicRecordName[] = "UNSECURE_READ__user_certs__";

// The opaque certificate bundle a new container carries in msroots: an
// empty PKCS #7 SignedData.
inline constexpr unsigned char kDefaultMsroots[37] = {
    0x30, 0x23, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02, 0xa0, 0x16, 0x30, 0x14, 0x02, 0x01,
    0x01, 0x31, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01, 0x31, 0x00};

}  // namespace cryptoki

// ---- the stored form --------------------------------------------------------

// DER-encodes *container, compresses and encrypts it under the container key
// derived on the context's key. On success *out is a new malloc'd buffer
// (the caller frees it) whose length, a positive multiple of 16, goes to
// *outLength. container null: 0x20; out or outLength null: 7; DER encoding
// fails: 5; the container key cannot be derived: 0x30; out of memory: 2;
// any other failure (an unusable key seed setting among them): 5. On failure
// the outputs are left unchanged.
unsigned long encodeContainer(char **out, unsigned long *outLength, VXTokenContext context, UserContainer_t *container);

// Decrypts and decodes a stored record into *container, which the caller
// passes zeroed (and frees with freeContainerContents when done). A record
// whose plaintext is DER without gzip framing is read as well. 0 with
// *container filled; 7 when container is null; 5 for every other failure
// (key derivation, decryption, decompression, length, decoding), and then
// *container is left zeroed. A failure changes nothing on the key beyond the
// derivation itself: no key slot is created or deleted.
unsigned long decodeContainer(const char *data, unsigned long length, VXTokenContext context,
                              UserContainer_t *container);

// ---- the ASN.1 codec ---------------------------------------------------------

// DER-encodes *value of the given type into a new malloc'd buffer (the
// caller frees it). type, value, out or outLength null: 7; the value cannot
// be encoded: 5; out of memory: 2; else 0.
unsigned long encodeASNContainer(asn_TYPE_descriptor_t *type, void *value, char **out, unsigned long *outLength);

// BER-decodes data into the caller's zeroed structure *value of the given
// type. type or value null: 7; data that is not one complete, well-formed
// value: the partly decoded contents are freed, *value is zeroed again and 5
// is returned; else 0. Bytes after the value are ignored.
unsigned long decodeASNContainer(asn_TYPE_descriptor_t *type, void *value, const char *data, unsigned long length);

// 1 when both lengths are equal and so are the bytes, else 0.
int compareBuffers(const void *a, unsigned long aLength, const void *b, unsigned long bLength);

// ---- container values ---------------------------------------------------------

// Frees everything *container owns and zeroes it (the structure itself stays
// the caller's). Null is ignored.
void freeContainerContents(UserContainer_t *container);

// Builds in *publicCopy (zeroed by the caller, or freed and zeroed here when
// it holds an earlier copy) the public copy of *source: the same entries in
// the same order with id, pkcsID, label and kind; certificates carry certDer
// only, RSA pairs m and e only, every privateKey is empty; the default mark
// is not copied. nextID is 0, version is the given value, msroots a copy of
// the source's, directories and dataObjects are absent. 0, 7 for a null
// argument, 2 out of memory (then *publicCopy is left zeroed).
unsigned long buildPublicContainer(const UserContainer_t *source, long version, UserContainer_t *publicCopy);
