// Object templates: the attribute arrays that answer every attribute
// question and every object search of the module.
//
// Fixed templates describe the key-slot secret keys (secondaryKey, handles
// 1-16), the user key (userKey, handle 17) and the leading, fixed part of
// every certificate, private-key and public-key template. Their values are
// constants of this library; callers only read them.
//
// Per-object templates are built from a container entry (with GnuTLS for the
// X.509 fields), a data object or a temporary key. Each is one malloc'd
// block: the attribute array followed by the values computed for it
// (issuer, subject, serial number, e-mail, dates, modulus bits, modulus and
// exponent copies), so the matching free function releases all of it at
// once. Values that point into the container (certificate DER, label,
// pkcsID, an RSA pair's exponent in its private-key template, data-object
// name and data, temporary-key value) are borrowed: such a template is valid
// only while its entry, data object or record is unchanged.
//
// An empty value is a null pointer with length 0. Integers (CKA_CLASS,
// CKA_KEY_TYPE, CKA_MODULUS_BITS, ...) are CK_ULONG in host byte order.
//
// A make function that fails on the certificate (GnuTLS) still hands out
// what it built so far, with its error code: the object then simply lacks
// those attributes. For every other failure *out is null and *count 0.
#pragma once

// A system header first: the generated headers define _BSD_SOURCE, which
// must not be the first thing the C library's feature checks see.
#include <cstddef>

#include <p11-kit/pkcs11.h>

extern "C" {
#include "File.h"
#include "StorageContainer.h"
}

// NSS's attribute for a certificate's e-mail address.
inline constexpr CK_ATTRIBUTE_TYPE kAttributeNssEmail = 0xCE534352UL;

// The module's seven mechanisms in the order it reports them; the value of
// CKA_ALLOWED_MECHANISMS.
extern const CK_MECHANISM_TYPE templateMechanisms[7];

extern const CK_ATTRIBUTE userKey[];
extern const unsigned long userKeyCount;  // 15
extern const CK_ATTRIBUTE secondaryKey[];
extern const unsigned long secondaryKeyCount;  // 15
extern const CK_ATTRIBUTE certTemplate[];
extern const unsigned long certTemplateCount;  // 17
extern const CK_ATTRIBUTE pkeyTemplate[];
extern const unsigned long pkeyTemplateCount;  // 20
extern const CK_ATTRIBUTE pubkeyTemplate[];
extern const unsigned long pubkeyTemplateCount;  // 20

// Certificate of an x509pair entry: certTemplate, then CKA_VALUE, CKA_LABEL,
// CKA_ID, CKA_ISSUER, CKA_SUBJECT, CKA_SERIAL_NUMBER, the NSS e-mail,
// CKA_START_DATE, CKA_END_DATE, CKA_MODULUS_BITS. Null argument or entry
// not an x509pair: 7; empty certDer: 0x82; out of memory: 2; certificate
// not readable or without an RSA key: 7 (with the attributes built so far);
// else 0.
CK_RV makeCertTemplate(StorageContainer_t *entry, CK_ATTRIBUTE **out, unsigned long *count);

// Private key of an entry that holds one: pkeyTemplate, then the key's
// CKA_SUBJECT (certificates only), CKA_MODULUS_BITS, CKA_MODULUS,
// CKA_PUBLIC_EXPONENT, then CKA_LABEL and CKA_ID. Null argument: 7; no
// private key in the entry: 0x82; out of memory: 2; certificate not
// readable: 7, or without an RSA key: 5 (the template then has no key
// attributes but still its label and id); else 0.
CK_RV makeKeyTemplate(StorageContainer_t *entry, CK_ATTRIBUTE **out, unsigned long *count);

// Public key of an entry: pubkeyTemplate, then CKA_SUBJECT (empty for an
// RSA pair), CKA_MODULUS_BITS, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LABEL,
// CKA_ID. Null argument: 7; no public material (certificate without
// certDer, RSA pair without m or e): 0x82; out of memory: 2; certificate
// not readable: 7, or without an RSA key: 5 (with label and id); else 0.
CK_RV makePubKeyTemplate(StorageContainer_t *entry, CK_ATTRIBUTE **out, unsigned long *count);

// Data object (8 attributes): CKA_CLASS CKO_DATA, CKA_LABEL (name), CKA_VALUE
// (data), CKA_TOKEN true, CKA_PRIVATE true, CKA_OBJECT_ID empty,
// CKA_MODIFIABLE false, CKA_APPLICATION empty. Null argument: 7; out of
// memory: 2; else 0.
CK_RV makeDataTemplate(File_t *object, CK_ATTRIBUTE **out, unsigned long *count);

// Temporary secret key (3 attributes): CKA_CLASS CKO_SECRET_KEY,
// CKA_KEY_TYPE, CKA_VALUE (value, borrowed). Null output or a null value
// with a length: 7; out of memory: 2; else 0.
CK_RV makeTempKeyTemplate(const unsigned char *value, unsigned long length, CK_KEY_TYPE keyType, CK_ATTRIBUTE **out,
                          unsigned long *count);

// Release a template made above; null: 7, else 0. All are the same
// operation, named after what they free.
CK_RV freeCertTemplate(CK_ATTRIBUTE *attributes, unsigned long count);
CK_RV freeKeyTemplate(CK_ATTRIBUTE *attributes, unsigned long count);
CK_RV freePubKeyTemplate(CK_ATTRIBUTE *attributes, unsigned long count);
CK_RV freeDataTemplate(CK_ATTRIBUTE *attributes, unsigned long count);
CK_RV freeTempKeyTemplate(CK_ATTRIBUTE *attributes, unsigned long count);

// Gives an entry without a label, or with an empty one, the label made of
// the uppercase hexadecimal digits of its pkcsID (no separators). The label
// becomes part of the entry and is stored with the next write. Null: 7; out
// of memory: 2; else 0.
CK_RV ensureEntryLabel(StorageContainer_t *entry);
