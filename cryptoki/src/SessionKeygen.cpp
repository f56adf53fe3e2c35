// Keys made on the key (a secret key in a free key slot, an RSA pair stored
// as a new container entry), a key-slot key handed out in the key's wrapped
// form, a key made from the caller's bytes, and random bytes from the key.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <gnutls/x509.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Log.h"
#include "Session.h"
#include "Slot.h"
#include "Templates.h"
#include "platform/secret_bytes.h"

namespace cryptoki {

namespace {

constexpr CK_ULONG kDefaultModulusBits = 1024;
constexpr size_t kPublicKeyCapacity = 1024;
constexpr size_t kWrappedKeyCapacity = 1024;
// The most a key-slot key's wrapped form may take through C_WrapKey.
constexpr unsigned short kWrapCapacity = 255;
// Random bytes per request: the key hands out at most 255 at once.
constexpr CK_ULONG kRandomChunk = 254;

struct NewEntryDeleter {
    void operator()(StorageContainer_t *entry) const { ASN_STRUCT_FREE(asn_DEF_StorageContainer, entry); }
};
using NewEntryPtr = std::unique_ptr<StorageContainer_t, NewEntryDeleter>;

// The public key the key hands out with a new pair: 04, bits(2), L1, e,
// L2, m (all lengths big-endian), nothing after.
bool parsePublicKey(const unsigned char *data, size_t length, unsigned bits, const unsigned char **e, size_t *eLength,
                    const unsigned char **m, size_t *mLength)
{
    if (length < 7 || data[0] != 4)
        return false;
    if (((unsigned)data[1] << 8 | data[2]) != bits)
        return false;
    size_t l1 = (size_t)data[3] << 8 | data[4];
    if (l1 > length - 7)
        return false;
    size_t l2 = (size_t)data[5 + l1] << 8 | data[6 + l1];
    if (7 + l1 + l2 != length || l1 == 0 || l2 == 0)
        return false;
    *e = data + 5;
    *eLength = l1;
    *m = data + 7 + l1;
    *mLength = l2;
    return true;
}

// The 20-byte identifier GnuTLS gives the RSA public key (m, e).
CK_RV keyIdentifier(const unsigned char *m, size_t mLength, const unsigned char *e, size_t eLength,
                    std::vector<unsigned char> *id)
{
    gnutls_x509_crq_t request;
    if (gnutls_x509_crq_init(&request) < 0)
        return CKR_GENERAL_ERROR;
    gnutls_datum_t modulus{const_cast<unsigned char *>(m), static_cast<unsigned>(mLength)};
    gnutls_datum_t exponent{const_cast<unsigned char *>(e), static_cast<unsigned>(eLength)};
    unsigned char buffer[64];
    size_t size = sizeof buffer;
    int result = gnutls_x509_crq_set_key_rsa_raw(request, &modulus, &exponent);
    if (result >= 0)
        result = gnutls_x509_crq_get_key_id(request, 0, buffer, &size);
    gnutls_x509_crq_deinit(request);
    if (result < 0)
        return CKR_GENERAL_ERROR;
    id->assign(buffer, buffer + size);
    return CKR_OK;
}

bool setOctets(OCTET_STRING_t *s, const unsigned char *data, size_t length)
{
    return OCTET_STRING_fromBuf(s, reinterpret_cast<const char *>(data), static_cast<int>(length)) == 0;
}

// Adds a generated pair to the private container and writes both records.
// On failure the entry is taken out again, so the container holds only
// what is stored. The handles are those of the entry's position.
CK_RV addNewPair(Slot *slot, NewEntryPtr entry, CK_OBJECT_HANDLE *publicHandle, CK_OBJECT_HANDLE *privateHandle)
{
    if (entry->data.present != StorageItem_PR_rsaPair && entry->data.present != StorageItem_PR_x509pair)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    UserContainer_t *container = slot->privateContainer();
    if (container->data.list.count >= static_cast<int>(HandleRegistry::kMaxEntries))
        return CKR_DEVICE_MEMORY;
    entry->id = container->nextID;
    if (ASN_SEQUENCE_ADD(&container->data.list, entry.get()) != 0)
        return CKR_HOST_MEMORY;
    StorageContainer_t *added = entry.release();
    container->nextID += 1;

    CK_RV rv = slot->writeToVexlor();
    if (rv != CKR_OK) {
        for (int i = container->data.list.count - 1; i >= 0; --i) {
            if (container->data.list.array[i] == added) {
                asn_sequence_del(&container->data.list, i, 0);
                break;
            }
        }
        container->nextID -= 1;
        slot->recreateTemplates();
        ASN_STRUCT_FREE(asn_DEF_StorageContainer, added);
        return rv;
    }
    rv = slot->recreateTemplates();
    if (rv != CKR_OK)
        return rv;
    for (int i = 0; i < container->data.list.count; ++i) {
        if (container->data.list.array[i] != added)
            continue;
        CK_OBJECT_HANDLE publicBase = added->data.present == StorageItem_PR_rsaPair ? HandleRegistry::kPublicKeyBase
                                                                                    : HandleRegistry::kCertificateBase;
        *publicHandle = publicBase + static_cast<CK_OBJECT_HANDLE>(i);
        *privateHandle = HandleRegistry::kPrivateKeyBase + static_cast<CK_OBJECT_HANDLE>(i);
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

}  // namespace

CK_RV Session::generateKey(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *attributes, CK_ULONG count,
                           CK_OBJECT_HANDLE *key)
{
    if (!key || !mechanism || (count && !attributes))
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_DES3_KEY_GEN)
        return CKR_MECHANISM_INVALID;
    // The new key is a key-slot key: it can have only what those have.
    if (count > secondaryKeyCount || !matchTemplates(attributes, count, secondaryKey, secondaryKeyCount, false))
        return CKR_TEMPLATE_INCONSISTENT;
    if (slot_->isValid() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot_->loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    uint32_t placed = vxtoken_generateKey(slot_->context(), VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_TYPE_SECRET_128, 128);
    if (placed >= VXTOKEN_KEY_SLOT_COUNT) {
        deviceError_ = placed;
        return CKR_DEVICE_ERROR;
    }
    *key = placed + 1;
    return CKR_OK;
}

CK_RV Session::generateKeyPair(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *publicAttributes,
                               CK_ULONG publicCount, CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey)
{
    if (!publicKey || !privateKey || !mechanism || (publicCount && !publicAttributes))
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    if (slot_->isValid() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot_->loggedIn)
        return CKR_USER_NOT_LOGGED_IN;

    const CK_ATTRIBUTE *id = nullptr;
    const CK_ATTRIBUTE *label = nullptr;
    uint64_t bits = 0;
    for (CK_ULONG i = 0; i < publicCount; ++i) {
        const CK_ATTRIBUTE &a = publicAttributes[i];
        if (!a.pValue)
            continue;
        if (a.type == CKA_ID && a.ulValueLen != 0) {
            id = &a;
        } else if (a.type == CKA_LABEL && a.ulValueLen != 0) {
            label = &a;
        } else if (a.type == CKA_MODULUS_BITS && a.ulValueLen <= sizeof bits) {
            // A little-endian number of up to 8 bytes.
            bits = 0;
            const unsigned char *v = static_cast<const unsigned char *>(a.pValue);
            for (CK_ULONG j = a.ulValueLen; j-- > 0;)
                bits = bits << 8 | v[j];
        }
    }
    if (bits == 0)
        bits = kDefaultModulusBits;
    if (bits > 0xFFFF)
        return CKR_ATTRIBUTE_VALUE_INVALID;

    VXTokenContext context = slot_->context();
    unsigned char publicBlob[kPublicKeyCapacity];
    unsigned short publicLength = sizeof publicBlob;
    uint32_t placed = vxtoken_generateKeyPair(context, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA,
                                              static_cast<unsigned short>(bits), publicBlob, &publicLength);
    if (placed >= VXTOKEN_KEY_SLOT_COUNT || publicLength <= 4) {
        deviceError_ = placed;
        return CKR_DEVICE_ERROR;
    }
    unsigned char keySlot = static_cast<unsigned char>(placed);
    // A pair that cannot be stored is of no use to anyone: its slot is freed.
    auto fail = [&](CK_RV rv) {
        vxtoken_deleteKey(context, keySlot);
        return rv;
    };

    std::vector<unsigned char> wrapped(kWrappedKeyCapacity);
    unsigned short wrappedLength = static_cast<unsigned short>(wrapped.size());
    uint32_t result = vxtoken_downloadKey(context, keySlot, wrapped.data(), &wrappedLength);
    if (result != 0 || wrappedLength == 0) {
        deviceError_ = result;
        return fail(CKR_DEVICE_ERROR);
    }
    const unsigned char *e = nullptr, *m = nullptr;
    size_t eLength = 0, mLength = 0;
    if (!parsePublicKey(publicBlob, publicLength, static_cast<unsigned>(bits), &e, &eLength, &m, &mLength))
        return fail(CKR_DEVICE_ERROR);

    std::vector<unsigned char> pkcsID;
    if (id) {
        const unsigned char *v = static_cast<const unsigned char *>(id->pValue);
        pkcsID.assign(v, v + id->ulValueLen);
    } else {
        CK_RV rv = keyIdentifier(m, mLength, e, eLength, &pkcsID);
        if (rv != CKR_OK)
            return fail(rv);
    }

    NewEntryPtr entry(static_cast<StorageContainer_t *>(calloc(1, sizeof(StorageContainer_t))));
    if (!entry)
        return fail(CKR_HOST_MEMORY);
    entry->data.present = StorageItem_PR_rsaPair;
    RSAPair_t &pair = entry->data.choice.rsaPair;
    if (!setOctets(&pair.m, m, mLength) || !setOctets(&pair.e, e, eLength) ||
        !setOctets(&pair.privateKey, wrapped.data(), wrappedLength) ||
        !setOctets(&entry->pkcsID, pkcsID.data(), pkcsID.size()))
        return fail(CKR_HOST_MEMORY);
    if (label) {
        entry->label = OCTET_STRING_new_fromBuf(&asn_DEF_OCTET_STRING, static_cast<const char *>(label->pValue),
                                                static_cast<int>(label->ulValueLen));
        if (!entry->label)
            return fail(CKR_HOST_MEMORY);
    }

    CK_RV rv = addNewPair(slot_, std::move(entry), publicKey, privateKey);
    if (rv != CKR_OK)
        return fail(rv);
    // The generated key is the entry's private key: named after the entry's
    // id, signing finds it in its slot instead of uploading a second copy.
    if (!pkcsID.empty() && pkcsID.size() <= VXTOKEN_KEY_NAME_MAX)
        vxtoken_setName(context, keySlot, pkcsID.data(), static_cast<unsigned char>(pkcsID.size()));
    return CKR_OK;
}

CK_RV Session::wrapKey(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key,
                       unsigned char *out, CK_ULONG *outLength)
{
    if (!slot_->handles().isIssued(wrappingKey) || !slot_->handles().isIssued(key))
        return CKR_OBJECT_HANDLE_INVALID;
    if (!mechanism || !outLength)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_DES3_CBC_PAD)
        return CKR_MECHANISM_INVALID;
    // Only the key itself wraps, with the user key.
    if (wrappingKey != HandleRegistry::kUserKeyHandle)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!slot_->loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    if (slot_->isValid() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    if (key == HandleRegistry::kUserKeyHandle)
        return CKR_INFORMATION_SENSITIVE;
    if (key == 0 || key > VXTOKEN_KEY_SLOT_COUNT)
        return CKR_KEY_HANDLE_INVALID;

    // The wrapped form's length is the key's to tell: it is read first, so a
    // size query gets the real length.
    halvane::SecretBytes buffer(kWrapCapacity);
    unsigned short length = kWrapCapacity;
    uint32_t result =
        vxtoken_downloadKey(slot_->context(), static_cast<unsigned char>(key - 1), buffer.data(), &length);
    if (result == VXTOKEN_KM_INSUFFICIENT_BUFFER)
        return CKR_BUFFER_TOO_SMALL;
    if (result != 0) {
        deviceError_ = result;
        return CKR_DEVICE_ERROR;
    }
    CK_RV rv = CKR_OK;
    if (out && *outLength < length)
        rv = CKR_BUFFER_TOO_SMALL;
    else if (out)
        memcpy(out, buffer.data(), length);
    *outLength = length;
    return rv;
}

CK_RV Session::deriveKey(const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE baseKey, CK_OBJECT_HANDLE *key)
{
    if (!slot_->handles().isIssued(baseKey))
        return CKR_OBJECT_HANDLE_INVALID;
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_DES3_CBC_PAD)
        return CKR_MECHANISM_INVALID;
    if (!key || (mechanism->ulParameterLen && !mechanism->pParameter))
        return CKR_ARGUMENTS_BAD;
    if (slot_->isValid() != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    if (!slot_->loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // The parameter becomes a key of the key's own, named by its digest, so
    // the same parameter always gives the same slot.
    unsigned char length = static_cast<unsigned char>(std::min<CK_ULONG>(mechanism->ulParameterLen, 255));
    uint32_t placed = vxtoken_createKey(slot_->context(), VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_TYPE_SECRET_128, 128,
                                        static_cast<const unsigned char *>(mechanism->pParameter), length);
    if (placed >= VXTOKEN_KEY_SLOT_COUNT) {
        deviceError_ = placed;
        return CKR_DEVICE_ERROR;
    }
    *key = placed + 1;
    return CKR_OK;
}

CK_RV Session::getRandom(unsigned char *out, CK_ULONG length)
{
    if (length && !out)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG position = 0; position < length;) {
        if (slot_->isValid() != CKR_OK)
            return CKR_TOKEN_NOT_PRESENT;
        CK_ULONG remaining = length - position;
        CK_ULONG n = remaining >= 255 ? kRandomChunk : remaining;
        uint32_t result = vxtoken_getRandom(slot_->context(), out + position, static_cast<unsigned>(n));
        if (result != 0) {
            deviceError_ = result;
            return CKR_DEVICE_ERROR;
        }
        position += n;
    }
    return CKR_OK;
}

}  // namespace cryptoki
