/*
 * Converts the module's ASN.1 user container to and from its stored record, and builds its public
 * copy. Encoding DER-encodes into a wipeable buffer, loads the key seed, derives the container key
 * on the token and seals the record. Decoding loads the seed, derives the same key, opens the
 * record and BER-decodes the plaintext. The encoding and decoding entry points catch exceptions
 * and return the numeric result codes below, handing buffers out as malloc'd copies.
 * freeContainerContents releases decoded or built structures and zeroes them, which is also how
 * failed calls leave them.
 */
#include "Container.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <crypto++/misc.h>

#include <vxlogger.h>

#include "ContainerCrypto.h"
#include "asn1_codec.h"

namespace {

constexpr char kComponent[] = "cryptoki";

// These values match the PKCS#11 CKR codes for OK, host memory, general error, arguments bad, data
// invalid and device error.
constexpr unsigned long kOk = 0x00;
constexpr unsigned long kHostMemory = 0x02;
constexpr unsigned long kGeneralError = 0x05;
constexpr unsigned long kArgumentsBad = 0x07;
constexpr unsigned long kDataInvalid = 0x20;
constexpr unsigned long kDeviceError = 0x30;

using cryptoki::container::KeySeed;
using halvane::SecretBytes;

// DER of a value into a buffer that is wiped when released: the full
// container holds the wrapped private keys.
bool derEncodeSecure(asn_TYPE_descriptor_t &type, void *value, SecretBytes &out)
{
    // This first pass, with no callback, only measures the encoding, so the buffer is sized once
    // and not grown while secret bytes are in it.
    asn_enc_rval_t size = der_encode(&type, value, nullptr, nullptr);
    if (size.encoded < 0)
        return false;
    // The wipe comes before resize so earlier contents do not linger in memory a reallocation
    // gives back.
    halvane::wipe(out);
    out.resize(static_cast<std::size_t>(size.encoded));
    struct Cursor {
        SecretBytes *buffer;
        std::size_t used;
    } cursor{&out, 0};
    auto append = [](const void *data, size_t n, void *key) -> int {
        auto *c = static_cast<Cursor *>(key);
        // Any chunk that would run past the measured size is refused; der_encode then fails, and
        // the check below rejects the result.
        if (n > c->buffer->size() - c->used)
            return -1;
        if (n == 0)
            return 0;
        std::memcpy(c->buffer->data() + c->used, data, n);
        c->used += n;
        return 0;
    };
    asn_enc_rval_t done = der_encode(&type, value, append, &cursor);
    // Both the encoder's count and the bytes actually written must equal the measured size;
    // otherwise the partial output is wiped.
    if (done.encoded != size.encoded || cursor.used != out.size()) {
        halvane::wipe(out);
        return false;
    }
    return true;
}

// The size of a generated structure of a constructed type (SEQUENCE, SET,
// CHOICE, SEQUENCE OF, SET OF): the first member of each one's specifics.
std::size_t structSize(const asn_TYPE_descriptor_t &type)
{
    const auto *sizeField = static_cast<const int *>(type.specifics);
    // This relies on the generated specifics starting with an int structure size. A type without
    // specifics gives 0, so the memset after a failed decode then clears nothing.
    return sizeField != nullptr && *sizeField > 0 ? static_cast<std::size_t>(*sizeField) : 0;
}

// A malloc'd copy of data for a caller that frees it.
char *mallocCopy(const void *data, std::size_t n)
{
    // One byte is allocated for empty data, so a zero-length result is still a non-null pointer
    // the caller can free.
    char *copy = static_cast<char *>(std::malloc(n == 0 ? 1 : n));
    if (copy != nullptr && n > 0)
        std::memcpy(copy, data, n);
    return copy;
}

bool copyOctets(OCTET_STRING_t &to, const OCTET_STRING_t &from)
{
    std::size_t n = from.buf != nullptr && from.size > 0 ? static_cast<std::size_t>(from.size) : 0;
    return halvane::asn1::setOctets(to, from.buf, n);
}

bool copyOptionalOctets(OCTET_STRING_t *&to, const OCTET_STRING_t *from)
{
    // An absent source leaves to as it was, so an absent optional member stays absent.
    if (from == nullptr)
        return true;
    to = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
    return to != nullptr && copyOctets(*to, *from);
}

// The public form of one entry: identity, label and public material only.
StorageContainer_t *publicEntry(const StorageContainer_t &from)
{
    halvane::asn1::Value<StorageContainer_t> entry =
        halvane::asn1::Value<StorageContainer_t>::make(asn_DEF_StorageContainer);
    if (!entry)
        return nullptr;
    entry->id = from.id;
    if (!copyOctets(entry->pkcsID, from.pkcsID) || !copyOptionalOctets(entry->label, from.label))
        return nullptr;
    // In the public entry, an empty privateKey is written in place of the wrapped key.
    entry->data.present = from.data.present;
    switch (from.data.present) {
    case StorageItem_PR_x509pair:
        if (!copyOctets(entry->data.choice.x509pair.certDer, from.data.choice.x509pair.certDer) ||
            !halvane::asn1::setOctets(entry->data.choice.x509pair.privateKey, nullptr, 0))
            return nullptr;
        break;
    case StorageItem_PR_rsaPair:
        if (!copyOctets(entry->data.choice.rsaPair.m, from.data.choice.rsaPair.m) ||
            !copyOctets(entry->data.choice.rsaPair.e, from.data.choice.rsaPair.e) ||
            !halvane::asn1::setOctets(entry->data.choice.rsaPair.privateKey, nullptr, 0))
            return nullptr;
        break;
    // Any other kind keeps only id, pkcsID, label and the kind itself.
    default:
        break;
    }
    return entry.release();
}

}  // namespace

// The DER is copied into malloc'd memory because the caller releases it with free.
unsigned long encodeASNContainer(asn_TYPE_descriptor_t *type, void *value, char **out, unsigned long *outLength)
{
    if (type == nullptr || value == nullptr || out == nullptr || outLength == nullptr)
        return kArgumentsBad;
    try {
        SecretBytes der;
        if (!derEncodeSecure(*type, value, der))
            return kGeneralError;
        char *copy = mallocCopy(der.data(), der.size());
        if (copy == nullptr)
            return kHostMemory;
        *out = copy;
        *outLength = der.size();
        return kOk;
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    } catch (...) {
        return kGeneralError;
    }
}

unsigned long decodeASNContainer(asn_TYPE_descriptor_t *type, void *value, const char *data, unsigned long length)
{
    if (type == nullptr || value == nullptr)
        return kArgumentsBad;
    if (data == nullptr && length != 0)
        return kGeneralError;
    // The runtime mishandles some malformed forms (it can loop for ever), so
    // the shape of the value is checked before anything is decoded.
    if (length == 0 || halvane::asn1::berShape(data, length) != halvane::asn1::BerShape::Sound)
        return kGeneralError;
    // max_stack_size bounds how much stack the decoder may use on deeply nested values.
    asn_codec_ctx_t ctx{};
    ctx.max_stack_size = halvane::asn1::kPeerStackLimit;
    void *target = value;
    asn_dec_rval_t rv = ber_decode(&ctx, type, &target, data, length);
    if (rv.code != RC_OK) {
        // A failed decode may leave members partly built; freeing them and zeroing the structure
        // returns it to the zeroed state the caller passed in.
        ASN_STRUCT_FREE_CONTENTS_ONLY(*type, value);
        std::memset(value, 0, structSize(*type));
        return kGeneralError;
    }
    return kOk;
}

int compareBuffers(const void *a, unsigned long aLength, const void *b, unsigned long bLength)
{
    if (aLength != bLength)
        return 0;
    // Two empty buffers compare equal even when a pointer is null.
    if (aLength == 0)
        return 1;
    if (a == nullptr || b == nullptr)
        return 0;
    return std::memcmp(a, b, aLength) == 0 ? 1 : 0;
}

void freeContainerContents(UserContainer_t *container)
{
    if (container == nullptr)
        return;
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_UserContainer, container);
    // Zeroing after the free lets the structure be filled again, or freed a second time, without
    // touching released memory.
    std::memset(container, 0, sizeof *container);
}

unsigned long buildPublicContainer(const UserContainer_t *source, long version, UserContainer_t *publicCopy)
{
    if (source == nullptr || publicCopy == nullptr)
        return kArgumentsBad;
    // An earlier copy is released first. fail releases whatever was added before a failure,
    // leaving *publicCopy zeroed.
    freeContainerContents(publicCopy);
    auto fail = [&] {
        freeContainerContents(publicCopy);
        return kHostMemory;
    };
    for (int i = 0; i < source->data.list.count; ++i) {
        const StorageContainer_t *from = source->data.list.array[i];
        // Null list slots are skipped, so the copy can have fewer entries than the source.
        if (from == nullptr)
            continue;
        StorageContainer_t *entry = publicEntry(*from);
        if (entry == nullptr)
            return fail();
        if (ASN_SEQUENCE_ADD(&publicCopy->data.list, entry) != 0) {
            // The list did not take the entry, so it is freed here.
            ASN_STRUCT_FREE(asn_DEF_StorageContainer, entry);
            return fail();
        }
    }
    publicCopy->nextID = 0;
    // version is held through a pointer, so it is allocated here; nextID is always 0 in the public
    // copy.
    publicCopy->version = static_cast<long *>(std::calloc(1, sizeof(long)));
    if (publicCopy->version == nullptr)
        return fail();
    *publicCopy->version = version;
    if (!copyOptionalOctets(publicCopy->msroots, source->msroots))
        return fail();
    return kOk;
}

unsigned long encodeContainer(char **out, unsigned long *outLength, VXTokenContext context, UserContainer_t *container)
{
    if (container == nullptr)
        return kDataInvalid;
    if (out == nullptr || outLength == nullptr)
        return kArgumentsBad;
    try {
        SecretBytes der;
        if (!derEncodeSecure(asn_DEF_UserContainer, container, der))
            return kGeneralError;

        // The DER is produced first, then the seed is loaded and the key derived; the same seed is
        // passed to sealRecord alongside the key.
        KeySeed seed{};
        if (!cryptoki::container::loadKeySeed(seed))
            return kGeneralError;
        SecretBytes key;
        std::uint32_t derived = cryptoki::container::deriveContainerKey(context, seed, key);
        // A failed derive is reported here as a device error, while decodeContainer reports the
        // same failure as a general error.
        if (derived != 0) {
            vxlogger_log(VXLOGGER_DEBUG, kComponent, "DeriveKey result: %08x", derived);
            return kDeviceError;
        }

        SecretBytes sealed = cryptoki::container::sealRecord(key.data(), seed.data(), der.data(), der.size());
        char *copy = mallocCopy(sealed.data(), sealed.size());
        if (copy == nullptr)
            return kHostMemory;
        *out = copy;
        *outLength = sealed.size();
        return kOk;
    } catch (const std::bad_alloc &) {
        return kHostMemory;
    } catch (const std::exception &e) {
        vxlogger_log(VXLOGGER_ERROR, kComponent, "Container encoding failed: %s", e.what());
        return kGeneralError;
    } catch (...) {
        return kGeneralError;
    }
}

unsigned long decodeContainer(const char *data, unsigned long length, VXTokenContext context,
                              UserContainer_t *container)
{
    if (container == nullptr)
        return kArgumentsBad;
    try {
        KeySeed seed{};
        if (!cryptoki::container::loadKeySeed(seed))
            return kGeneralError;
        SecretBytes key;
        std::uint32_t derived = cryptoki::container::deriveContainerKey(context, seed, key);
        vxlogger_log(VXLOGGER_DEBUG, kComponent, "DeriveKey result: %08x", derived);
        if (derived != 0)
            return kGeneralError;
        // This check comes after the derivation, so the derive command is issued even for this
        // input.
        if (data == nullptr && length != 0)
            return kGeneralError;

        SecretBytes plain;
        if (!cryptoki::container::openRecord(key.data(), seed.data(), reinterpret_cast<const std::uint8_t *>(data),
                                             length, plain))
            return kGeneralError;
        // decodeASNContainer leaves *container zeroed when the plaintext does not decode.
        unsigned long result = decodeASNContainer(&asn_DEF_UserContainer, container,
                                                  reinterpret_cast<const char *>(plain.data()), plain.size());
        vxlogger_log(VXLOGGER_DEBUG, kComponent, "ASN decode result: %lx", result);
        return result;
    } catch (...) {
        vxlogger_log(VXLOGGER_ERROR, kComponent, "General exception");
        vxlogger_log(VXLOGGER_ERROR, kComponent, "Unknown error");
        // Anything thrown during decoding releases whatever had been decoded so far.
        freeContainerContents(container);
        return kGeneralError;
    }
}
