// Key-management commands on an open key (the handle forms), the send rule
// and the full-key rule.
#include "KeyCommands.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <cryptopp/sha.h>

#include "TokenDevice.h"
#include "log.h"
#include "platform/secret_bytes.h"
#include "wire/key_apdu.h"

namespace vxtoken {

// The reply may hold key values, so its bytes are wiped before the memory is released.
KMReply::~KMReply() { explicit_bzero(bytes, sizeof bytes); }

namespace {

constexpr uint32_t kOk = 0;
// Slot 255 asks the key to choose the slot; it is accepted where a key is placed, never where an
// existing slot is read or deleted.
constexpr unsigned char kAnySlot = VXTOKEN_KEY_SLOT_ANY;
constexpr unsigned kSlotCount = VXTOKEN_KEY_SLOT_COUNT;
// A slot is given this name before a key is generated, loaded or deleted in it.
constexpr size_t kBlankNameLength = 20;
// All zero bytes; isDerivedKey tells a slot named by a digest from one that only carries this
// blank name.
const unsigned char kBlankName[kBlankNameLength] = {};
// Imported values are named by their SHA-1 digest.
constexpr size_t kDigestLength = CryptoPP::SHA1::DIGESTSIZE;
// Keys of this many bits or more are downloaded through the blob.
constexpr unsigned kLargeKeyBits = 512;
// Derivation: the imported key and the longest output it accepts.
constexpr unsigned char kDerivationKeyLength = 16;
constexpr size_t kDerivationOutputCapacity = 256;

// Class, instructions, key-store P1 values and status words of the key.
namespace cla = halvane::wire::key::cla;
namespace ins = halvane::wire::key::ins;
namespace keys = halvane::wire::key::keys;
namespace sw = halvane::wire::key::sw;

// A short command APDU, wiped when it goes (bodies carry key values).
class Apdu {
public:
    // Starts with the four header bytes (class, instruction, P1, P2); the body that follows begins
    // with its own length byte.
    Apdu(uint8_t instruction, uint8_t p1, uint8_t p2) : bytes_{cla::kIso, instruction, p1, p2}, length_(4) {}
    ~Apdu() { explicit_bzero(bytes_, sizeof bytes_); }
    Apdu(const Apdu &) = delete;
    Apdu &operator=(const Apdu &) = delete;

    // A byte that does not fit sets the overflow flag instead of being written, and send then
    // refuses the whole command.
    Apdu &byte(uint8_t value)
    {
        if (length_ < sizeof bytes_)
            bytes_[length_++] = value;
        else
            overflow_ = true;
        return *this;
    }
    // Example: 1024 appends 0x04 then 0x00.
    Apdu &be16(unsigned value) { return byte(static_cast<uint8_t>(value >> 8)).byte(static_cast<uint8_t>(value)); }
    Apdu &append(const unsigned char *data, size_t length)
    {
        if (length > sizeof bytes_ - length_) {
            overflow_ = true;
            return *this;
        }
        if (length)
            memcpy(bytes_ + length_, data, length);
        length_ += length;
        return *this;
    }
    void setP2(uint8_t p2) { bytes_[3] = p2; }
    uint8_t p2() const { return bytes_[3]; }
    const unsigned char *bytes() const { return bytes_; }
    size_t length() const { return length_; }
    bool overflowed() const { return overflow_; }

private:
    // Four header bytes, one length byte and up to 255 body bytes.
    unsigned char bytes_[5 + 255];
    size_t length_;
    bool overflow_ = false;
};

// One nesting level of the key's transaction for a multi-step command.
class KeyTransaction {
public:
    // Held for the whole of a multi-step command, so its several exchanges with the key are not
    // split by others; commands that call other commands open further levels inside this one.
    explicit KeyTransaction(TokenDevice *key) : key_(key) { key_->startTransaction(); }
    ~KeyTransaction() { key_->endTransaction(false); }
    KeyTransaction(const KeyTransaction &) = delete;
    KeyTransaction &operator=(const KeyTransaction &) = delete;

private:
    TokenDevice *key_;
};

TokenDevice *keyOf(const _TokenHandle *handle) { return handle ? handle->token : nullptr; }

bool isSlot(unsigned slot) { return slot < kSlotCount; }

bool isPlacingSlot(unsigned slot) { return slot < kSlotCount || slot == kAnySlot; }

// Enumerations travel as one byte; a value that does not fit would reach
// the key as another value.
bool fitsByte(int value) { return value >= 0 && value <= 0xFF; }

// Example: bytes 0x02 0x00 give 512.
uint16_t readBe16(const unsigned char *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// An overflowed command never reaches the key. sendKMapdu reads reply.length as the capacity and
// leaves the received length in it.
uint32_t send(_TokenHandle *handle, const Apdu &apdu, KMReply &reply)
{
    if (apdu.overflowed())
        return VXTOKEN_KM_INVALID_PARAMETER;
    return sendKMapdu(handle, apdu.bytes(), apdu.length(), reply.bytes, &reply.length);
}

// Without the send rule (the commands that say so).
uint32_t sendDirect(_TokenHandle *handle, const Apdu &apdu, KMReply &reply)
{
    if (apdu.overflowed())
        return VXTOKEN_KM_INVALID_PARAMETER;
    // The length the key reports is cut to the reply's capacity, as sendKMapdu does, so data() is
    // never read past the buffer.
    size_t capacity = reply.length;
    uint32_t result =
        static_cast<uint32_t>(keyOf(handle)->sendAPDU(apdu.bytes(), apdu.length(), reply.bytes, &reply.length));
    reply.length = std::min(reply.length, capacity);
    return result;
}

uint32_t setBlankName(_TokenHandle *handle, unsigned char slot)
{
    return vxtoken_setName(handle, slot, kBlankName, sizeof kBlankName);
}

// Sends a command that places a key in the slot of its P2 and applies the
// full-key rule: a key that is full for slot 255 may get one slot freed
// (only when evictDerived, see vxtoken_deleteRandomKey) and the command is
// sent once more into that slot. The slot the key ended in, or an error.
uint32_t placeKey(_TokenHandle *handle, Apdu &apdu, bool firstDirect, bool evictDerived)
{
    KMReply reply;
    // p2 is read after the send because a full key may have the command resent into a freed slot.
    uint32_t result = firstDirect ? sendDirect(handle, apdu, reply) : send(handle, apdu, reply);
    unsigned slot = apdu.p2();
    if (result == VXTOKEN_KM_KEY_FULL && slot == kAnySlot) {
        if (!evictDerived)
            return VXTOKEN_KM_KEY_FULL;
        uint32_t freed = vxtoken_deleteRandomKey(handle);
        if (!isSlot(freed))
            return VXTOKEN_KM_KEY_FULL;
        slot = freed;
        apdu.setP2(static_cast<uint8_t>(freed));
        // The first exchange left the received length in reply.length; it goes back to the full
        // capacity before the reply is used again.
        reply.length = kKMReplyCapacity;
        result = send(handle, apdu, reply);
    }
    if (result != kOk)
        return result;
    // For a named slot the key's reply carries no slot; the requested slot is returned.
    if (slot != kAnySlot)
        return slot;
    // The key chose: its reply names the slot.
    if (reply.dataLength() < 1)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    // A slot number fits one byte, which keeps it below the error codes; callers tell the two
    // apart with isSlot.
    return reply.data()[0];
}

// The key-information reply of a slot: type, size (2) and the name bytes.
uint32_t readKeyInfo(_TokenHandle *handle, unsigned char slot, KMReply &reply)
{
    Apdu apdu(ins::kKeys, keys::kInfo, slot);
    uint32_t result = send(handle, apdu, reply);
    if (result != kOk)
        return result;
    // Three bytes are needed for the type and the two-byte size that callers read without further
    // checks.
    return reply.dataLength() < 3 ? VXTOKEN_KM_INSUFFICIENT_BUFFER : kOk;
}

// What a derivation (or any import of 16 bytes as a 128-bit key) leaves on
// the key: the library can always make it again from the caller's value.
bool isDerivedKey(const KMReply &info)
{
    const unsigned char *data = info.data();
    // readKeyInfo has already made sure of at least three bytes, so this cannot wrap.
    size_t nameLength = info.dataLength() - 3;
    if (data[0] != VXTOKEN_KEY_TYPE_SECRET_128 || readBe16(data + 1) != 128 || nameLength != kDigestLength)
        return false;
    // A slot that was named by a digest has a name of digest length that is not the blank name;
    // blank and digest names are both 20 bytes.
    return memcmp(data + 3, kBlankName, kBlankNameLength) != 0;
}

void digestOf(const unsigned char *value, size_t length, unsigned char digest[kDigestLength])
{
    CryptoPP::SHA1().CalculateDigest(digest, value, length);
}

}  // namespace

// The send rule: after one exchange, a status asking for the blob to be erased makes it erase the
// blob and send again, and a class-not-supported status makes it select the key application and
// send again. Both may happen for one command, so up to three exchanges, all in one transaction.
uint32_t sendKMapdu(_TokenHandle *handle, const void *apdu, size_t length, void *reply, size_t *replyLength)
{
    TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!apdu || !reply || !replyLength)
        return VXTOKEN_KM_INVALID_PARAMETER;
    KeyTransaction transaction(key);
    const size_t capacity = *replyLength;
    // The key overwrites *replyLength, so every exchange starts again from the caller's capacity
    // and its result is cut back to it.
    auto exchange = [&]() {
        *replyLength = capacity;
        uint32_t result = static_cast<uint32_t>(key->sendAPDU(apdu, length, reply, replyLength));
        *replyLength = std::min(*replyLength, capacity);
        return result;
    };
    uint32_t result = exchange();
    if (result == sw::kBlobMustBeErased || result == sw::kBlobMustBeErased2) {
        debug("KM APDU returned SW: %04x", result);
        static const unsigned char erase[] = {cla::kIso, ins::kEraseBlob, 0x00, 0x00};
        unsigned char eraseReply[kKMReplyCapacity];
        size_t eraseLength = sizeof eraseReply;
        // The command is only resent if the erase itself returned status 0.
        if (key->sendAPDU(erase, sizeof erase, eraseReply, &eraseLength) == 0)
            result = exchange();
    }
    if (result == sw::kClaFunctionNotSupported || result == sw::kClaNotSupported) {
        debug("KM APDU returned SW: %04x", result);
        if (key->selectAID() == 0)
            result = exchange();
    }
    return result;
}

// Deletes one derived key, chosen at random, to make room on a full key. The slot it freed,
// KEY_FULL when no derived key is present, or the error of a failed step.
uint32_t vxtoken_deleteRandomKey(_TokenHandle *handle)
{
    TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    KeyTransaction transaction(key);
    KMReply list;
    Apdu listApdu(ins::kKeys, keys::kList, 0x00);
    uint32_t result = send(handle, listApdu, list);
    if (result != kOk)
        return result;
    // The reply is a two-byte count then an occupancy map with one byte per eight slots; a map
    // longer than the slot count is refused.
    if (list.dataLength() < 2 || list.dataLength() - 2 > kSlotCount)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    // The count is the number of slots the occupancy map covers.
    size_t mapLength = list.dataLength() - 2;
    // Example: count 40 with a three-byte map covers 24 slots; the smallest of the count, the slot
    // count and eight bits per map byte is used.
    unsigned covered = std::min<unsigned>({readBe16(list.data()), kSlotCount, static_cast<unsigned>(mapLength * 8)});
    std::vector<unsigned char> candidates;
    for (unsigned slot = 0; slot < covered; ++slot) {
        // Slot s is bit s % 8 of map byte s / 8, lowest bit first: slot 10 is mask 0x04 of byte 1.
        if (!(list.data()[2 + slot / 8] & (1u << (slot % 8))))
            continue;
        KMReply slotInfo;
        // Only derived keys are candidates, since the library can import them again from the
        // caller's value; a slot whose information cannot be read is left alone.
        if (readKeyInfo(handle, static_cast<unsigned char>(slot), slotInfo) == kOk && isDerivedKey(slotInfo))
            candidates.push_back(static_cast<unsigned char>(slot));
    }
    if (candidates.empty())
        return VXTOKEN_KM_KEY_FULL;
    unsigned char slot = candidates[static_cast<size_t>(rand()) % candidates.size()];
    // deleteKey clears the slot's name first, so a later search by this digest does not find the
    // freed slot.
    result = vxtoken_deleteKey(handle, slot);
    if (result != kOk)
        return result;
    info("Freed key slot %u of a derived key on a full key", static_cast<unsigned>(slot));
    return slot;
}

// Goes through the blob: any old blob is erased, one of length bytes is created and filled, then
// the load command moves it into the slot. A full key is not relieved by evicting a derived key.
uint32_t vxtoken_uploadLargeKey(_TokenHandle *handle, unsigned char slot, const unsigned char *value,
                                unsigned short length)
{
    TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    KeyTransaction transaction(key);
    uint32_t result = vxtoken_deleteBlob(handle);
    if (result == kOk)
        result = vxtoken_createBlob(handle, length);
    if (result == kOk)
        result = vxtoken_writeBlob(handle, value, length);
    if (result != kOk)
        return result;
    Apdu load(ins::kKeys, keys::kLoadBlob, slot);
    return placeKey(handle, load, false, false);
}

// The blob is erased, the slot's key is copied into it and the blob is read into buffer, with
// *length as its capacity in and the bytes read out.
uint32_t vxtoken_downloadLargeKey(_TokenHandle *handle, unsigned char slot, unsigned char *buffer,
                                  unsigned short *length)
{
    TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    KeyTransaction transaction(key);
    uint32_t result = vxtoken_deleteBlob(handle);
    if (result != kOk)
        return result;
    KMReply reply;
    Apdu copy(ins::kKeys, keys::kCopyToBlob, slot);
    result = send(handle, copy, reply);
    if (result != kOk)
        return result;
    return vxtoken_readBlob(handle, buffer, length);
}

// Imports value as a key of the given type and bits, naming its slot by the value's SHA-1 digest.
// If a slot with that name already exists, that slot is returned and nothing is imported, whatever
// type or bits are asked for. evictDerived lets a full key give up one derived key for slot 255.
uint32_t createKey(_TokenHandle *handle, unsigned char slot, KeyType type, unsigned short bits,
                   const unsigned char *value, unsigned char valueLength, bool evictDerived)
{
    TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!isPlacingSlot(slot) || valueLength > VXTOKEN_KEY_VALUE_MAX || (!value && valueLength) || !fitsByte(type))
        return VXTOKEN_KM_INVALID_PARAMETER;
    unsigned char digest[kDigestLength];
    digestOf(value, valueLength, digest);
    KeyTransaction transaction(key);
    // One value always lands in, and is found in, one slot.
    uint32_t found = vxtoken_getHandleByName(handle, digest, sizeof digest);
    if (isSlot(found))
        return found;
    if (slot != kAnySlot) {
        uint32_t result = setBlankName(handle, slot);
        // NOT_FOUND is accepted here, so naming an empty slot does not stop the import.
        if (result != kOk && result != VXTOKEN_KM_NOT_FOUND)
            return result;
    }
    Apdu import(ins::kKeys, keys::kImport, slot);
    import.byte(static_cast<uint8_t>(valueLength + 3))
        .byte(static_cast<uint8_t>(type))
        .be16(bits)
        .append(value, valueLength);
    uint32_t placed = placeKey(handle, import, false, evictDerived);
    if (!isSlot(placed))
        return placed;
    // Without its name the value would be imported again next time; the
    // key itself is in place, so a failed naming does not fail the import.
    vxtoken_setName(handle, static_cast<unsigned char>(placed), digest, sizeof digest);
    return placed;
}

}  // namespace vxtoken

using vxtoken::Apdu;
using vxtoken::keyOf;
using vxtoken::KeyTransaction;
using vxtoken::KMReply;
using vxtoken::kOk;

// A named slot first gets the blank name, so a digest name left on it can no longer find the new
// key. The body is three bytes: type and bits.
VXTOKEN_EXPORT uint32_t vxtoken_generateKey(_TokenHandle *handle, unsigned char slot, KeyType type, unsigned short bits)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isPlacingSlot(slot) || !vxtoken::fitsByte(type))
        return VXTOKEN_KM_INVALID_PARAMETER;
    KeyTransaction transaction(key);
    if (slot != vxtoken::kAnySlot) {
        uint32_t result = vxtoken::setBlankName(handle, slot);
        if (result != kOk)
            return result;
    }
    Apdu generate(vxtoken::ins::kKeys, vxtoken::keys::kGenerate, slot);
    generate.byte(3).byte(static_cast<uint8_t>(type)).be16(bits);
    return vxtoken::placeKey(handle, generate, false, false);
}

VXTOKEN_EXPORT uint32_t vxtoken_createKey(_TokenHandle *handle, unsigned char slot, KeyType type, unsigned short bits,
                                          const unsigned char *value, unsigned char valueLength)
{
    return vxtoken::createKey(handle, slot, type, bits, value, valueLength, false);
}

// Values longer than VXTOKEN_KEY_VALUE_MAX go through the blob; the slot is given the blank name
// before either route.
VXTOKEN_EXPORT uint32_t vxtoken_uploadKey(_TokenHandle *handle, unsigned char slot, const unsigned char *value,
                                          unsigned short length)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isPlacingSlot(slot) || (!value && length))
        return VXTOKEN_KM_INVALID_PARAMETER;
    KeyTransaction transaction(key);
    if (slot != vxtoken::kAnySlot) {
        uint32_t result = vxtoken::setBlankName(handle, slot);
        if (result != kOk)
            return result;
    }
    if (length > VXTOKEN_KEY_VALUE_MAX)
        return vxtoken::vxtoken_uploadLargeKey(handle, slot, value, length);
    Apdu upload(vxtoken::ins::kKeys, vxtoken::keys::kUpload, slot);
    upload.byte(static_cast<uint8_t>(length)).append(value, length);
    return vxtoken::placeKey(handle, upload, false, false);
}

// Keys of kLargeKeyBits or more come back through the blob, smaller ones in one reply. *length is
// the capacity in and the bytes written out.
VXTOKEN_EXPORT uint32_t vxtoken_downloadKey(_TokenHandle *handle, unsigned char slot, unsigned char *buffer,
                                            unsigned short *length)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isSlot(slot))
        return VXTOKEN_KM_INVALID_PARAMETER;
    if (!length)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    KeyTransaction transaction(key);
    KMReply info;
    uint32_t result = vxtoken::readKeyInfo(handle, slot, info);
    if (result != kOk)
        return result;
    if (vxtoken::readBe16(info.data() + 1) >= vxtoken::kLargeKeyBits)
        return vxtoken::vxtoken_downloadLargeKey(handle, slot, buffer, length);
    KMReply reply;
    Apdu download(vxtoken::ins::kKeys, vxtoken::keys::kDownload, slot);
    result = vxtoken::send(handle, download, reply);
    if (result != kOk)
        return result;
    // A null buffer has no capacity: only a key of no bytes succeeds.
    size_t capacity = buffer ? *length : 0;
    if (reply.dataLength() > capacity)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    if (reply.dataLength())
        memcpy(buffer, reply.data(), reply.dataLength());
    *length = static_cast<unsigned short>(reply.dataLength());
    return kOk;
}

// The name is cleared before the delete; if clearing fails, nothing is deleted.
VXTOKEN_EXPORT uint32_t vxtoken_deleteKey(_TokenHandle *handle, unsigned char slot)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isSlot(slot))
        return VXTOKEN_KM_INVALID_PARAMETER;
    KeyTransaction transaction(key);
    uint32_t result = vxtoken::setBlankName(handle, slot);
    if (result != kOk)
        return result;
    // A reply of four bytes at most.
    KMReply reply(4);
    Apdu remove(vxtoken::ins::kKeys, vxtoken::keys::kDelete, slot);
    return vxtoken::send(handle, remove, reply);
}

VXTOKEN_EXPORT uint32_t vxtoken_getKeyInfo(_TokenHandle *handle, unsigned char slot, KeyInfo *info)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isSlot(slot) || !info)
        return VXTOKEN_KM_INVALID_PARAMETER;
    KMReply reply;
    uint32_t result = vxtoken::readKeyInfo(handle, slot, reply);
    if (result != kOk)
        return result;
    info->type = reply.data()[0];
    info->size = vxtoken::readBe16(reply.data() + 1);
    // A reply without name bytes means the slot has none: a name left from
    // an earlier call (often on another slot) would be wrong.
    size_t nameLength = std::min(reply.dataLength() - 3, sizeof info->name - 1);
    memcpy(info->name, reply.data() + 3, nameLength);
    info->name[nameLength] = '\0';
    return kOk;
}

// Copies the occupancy map into buffer and returns the slot count from the reply's first two
// bytes; a map longer than capacity, or any map with a null buffer, gives INSUFFICIENT_BUFFER.
VXTOKEN_EXPORT uint32_t vxtoken_getKeysList(_TokenHandle *handle, unsigned char *buffer, unsigned char capacity)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    KMReply reply;
    Apdu list(vxtoken::ins::kKeys, vxtoken::keys::kList, 0x00);
    uint32_t result = vxtoken::send(handle, list, reply);
    if (result != kOk)
        return result;
    if (reply.dataLength() < 2)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    size_t listLength = reply.dataLength() - 2;
    if (listLength > (buffer ? capacity : 0))
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    if (listLength)
        memcpy(buffer, reply.data() + 2, listLength);
    return vxtoken::readBe16(reply.data());
}

VXTOKEN_EXPORT uint32_t vxtoken_getHandleByName(_TokenHandle *handle, const unsigned char *name,
                                                unsigned char nameLength)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!name && nameLength)
        return VXTOKEN_KM_INVALID_PARAMETER;
    KMReply reply;
    Apdu find(vxtoken::ins::kKeys, vxtoken::keys::kFind, 0x00);
    find.byte(nameLength).append(name, nameLength);
    uint32_t result = vxtoken::send(handle, find, reply);
    if (result != kOk)
        return result;
    // Only a one-byte answer names a slot; anything else read as slot 0
    // would hand the caller another key.
    if (reply.dataLength() != 1)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    return reply.data()[0];
}

// Slot 255 is accepted as well as the real slots.
VXTOKEN_EXPORT uint32_t vxtoken_setName(_TokenHandle *handle, unsigned char slot, const unsigned char *name,
                                        unsigned char nameLength)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isPlacingSlot(slot) || nameLength > VXTOKEN_KEY_NAME_MAX || (!name && nameLength))
        return VXTOKEN_KM_INVALID_PARAMETER;
    KMReply reply;
    Apdu setName(vxtoken::ins::kKeys, vxtoken::keys::kSetName, slot);
    setName.byte(nameLength).append(name, nameLength);
    return vxtoken::send(handle, setName, reply);
}

// The public key comes back through the blob, so any old blob is erased before the pair is made.
// Returns the slot the pair ended in, or an error.
VXTOKEN_EXPORT uint32_t vxtoken_generateKeyPair(_TokenHandle *handle, unsigned char slot, KeyPair type,
                                                unsigned short bits, unsigned char *publicKey,
                                                unsigned short *publicKeyLength)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isPlacingSlot(slot) || !vxtoken::fitsByte(type))
        return VXTOKEN_KM_INVALID_PARAMETER;
    // Checked before the pair is made: it could not be read out afterwards.
    if (!publicKeyLength)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    KeyTransaction transaction(key);
    uint32_t result;
    if (slot != vxtoken::kAnySlot) {
        result = vxtoken::setBlankName(handle, slot);
        if (result != kOk)
            return result;
    }
    result = vxtoken_deleteBlob(handle);
    if (result != kOk)
        return result;
    Apdu generate(vxtoken::ins::kKeys, vxtoken::keys::kGeneratePair, slot);
    generate.byte(3).byte(static_cast<uint8_t>(type)).be16(bits);
    // The first send goes without the send rule; only a resend into a freed slot would use it, and
    // eviction is off here.
    uint32_t placed = vxtoken::placeKey(handle, generate, true, false);
    // Slots fit one byte, so anything larger is an error code.
    if (placed > 0xFF)
        return placed;
    result = vxtoken_readBlob(handle, publicKey, publicKeyLength);
    if (result != kOk)
        return result;
    return placed;
}

// Builds the CRT blob in memory and loads it: type, bits in two bytes, then the five components in
// the order below, each as a two-byte length L and L bytes.
VXTOKEN_EXPORT uint32_t vxtoken_setPrivateKeyCrt(_TokenHandle *handle, unsigned char slot, KeyType type,
                                                 unsigned short bits, const unsigned char *p, unsigned short pLength,
                                                 const unsigned char *q, unsigned short qLength,
                                                 const unsigned char *dP, unsigned short dPLength,
                                                 const unsigned char *dQ, unsigned short dQLength,
                                                 const unsigned char *qInv, unsigned short qInvLength)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isPlacingSlot(slot) || !vxtoken::fitsByte(type))
        return VXTOKEN_KM_INVALID_PARAMETER;
    struct Component {
        const unsigned char *data;
        size_t length;
    };
    // In the order of the blob.
    const Component components[] = {{p, pLength}, {q, qLength}, {qInv, qInvLength}, {dP, dPLength}, {dQ, dQLength}};
    // L is the length of p; every other component must fit in it.
    const size_t L = pLength;
    for (const Component &c : components) {
        // Every component is stored right-aligned in L bytes.
        if (c.length > L || (!c.data && c.length))
            return VXTOKEN_KM_INVALID_PARAMETER;
    }
    // Three header bytes plus five times (two length bytes and L): L 128 gives 653. The blob's
    // size must fit the 16 bits of the create command.
    const size_t total = 5 * L + 13;
    if (total > 0xFFFF)
        return VXTOKEN_KM_INVALID_PARAMETER;
    halvane::SecretBytes blob;
    try {
        blob.resize(total);
    } catch (const std::bad_alloc &) {
        return VXTOKEN_KM_NO_MEMORY;
    }
    unsigned char *at = blob.data();
    *at++ = static_cast<unsigned char>(type);
    *at++ = static_cast<unsigned char>(bits >> 8);
    *at++ = static_cast<unsigned char>(bits);
    for (const Component &c : components) {
        *at++ = static_cast<unsigned char>(L >> 8);
        *at++ = static_cast<unsigned char>(L);
        if (c.length)
            memcpy(at + (L - c.length), c.data, c.length);
        at += L;
    }

    KeyTransaction transaction(key);
    uint32_t result;
    if (slot != vxtoken::kAnySlot) {
        result = vxtoken::setBlankName(handle, slot);
        if (result != kOk)
            return result;
    }
    // A blob left from an earlier command would make the creation fail;
    // when there is none, the erase has nothing to do.
    vxtoken_deleteBlob(handle);
    result = vxtoken_createBlob(handle, static_cast<unsigned short>(total));
    if (result == kOk)
        result = vxtoken_writeBlob(handle, blob.data(), static_cast<unsigned short>(total));
    if (result != kOk)
        return result;
    Apdu load(vxtoken::ins::kKeys, vxtoken::keys::kLoadCrt, slot);
    return vxtoken::placeKey(handle, load, false, false);
}

// P1 is the algorithm and P2 the slot; a null iv is sent with a length of zero whatever ivLength
// says.
VXTOKEN_EXPORT uint32_t vxtoken_cipherSelect(_TokenHandle *handle, unsigned char slot, CipherAlgorithm algorithm,
                                             const unsigned char *iv, unsigned char ivLength)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!vxtoken::isPlacingSlot(slot) || !vxtoken::fitsByte(algorithm))
        return VXTOKEN_KM_INVALID_PARAMETER;
    unsigned char length = iv ? ivLength : 0;
    KMReply reply;
    Apdu select(vxtoken::ins::kCipherSelect, static_cast<uint8_t>(algorithm), slot);
    // 255 iv bytes still fit: header, length byte and body make the 260 bytes of the command.
    select.byte(length).append(iv, length);
    return vxtoken::send(handle, select, reply);
}

VXTOKEN_EXPORT uint32_t vxtoken_signSelect(_TokenHandle *handle, unsigned char slot, SignatureAlgorithm algorithm,
                                           const unsigned char *data, unsigned char dataLength)
{
    // The same command: both enumerations are its P1 byte.
    return vxtoken_cipherSelect(handle, slot, static_cast<CipherAlgorithm>(static_cast<int>(algorithm)), data,
                                dataLength);
}

VXTOKEN_EXPORT uint32_t vxtoken_cipherProcess(_TokenHandle *handle, JobType job, const unsigned char *input,
                                              unsigned char inputLength, unsigned char *output,
                                              unsigned long *outputLength, short final)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    // A negative job would reach the key as a job byte above 3.
    if (static_cast<int>(job) < 0 || static_cast<int>(job) > 3 || (!input && inputLength))
        return VXTOKEN_KM_INVALID_PARAMETER;
    KMReply reply;
    // P1 is 1 for the last piece of data and 0 otherwise; P2 is the job.
    Apdu process(vxtoken::ins::kCipherProcess, final ? 1 : 0, static_cast<uint8_t>(job));
    process.byte(inputLength).append(input, inputLength);
    uint32_t result = vxtoken::send(handle, process, reply);
    if (result != kOk)
        return result;
    // Without an output buffer or a length only an empty result succeeds; *outputLength is the
    // capacity in and the result length out.
    unsigned long capacity = output && outputLength ? *outputLength : 0;
    if (reply.dataLength() > capacity)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    if (reply.dataLength())
        memcpy(output, reply.data(), reply.dataLength());
    if (outputLength)
        *outputLength = reply.dataLength();
    return kOk;
}

// Imports the first 16 bytes of data as a 128-bit secret key, selects it with the first 8 bytes of
// data as IV, encrypts all of data and hands back the last outLength bytes of the result.
VXTOKEN_EXPORT uint32_t vxtoken_deriveKey(_TokenHandle *handle, const unsigned char *data, unsigned char dataLength,
                                          unsigned char *out, unsigned short outLength)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!data || (!out && outLength))
        return VXTOKEN_KM_INVALID_PARAMETER;
    // At least 16 bytes are needed for the key; the IV uses the first 8 of them.
    if (dataLength < vxtoken::kDerivationKeyLength)
        return VXTOKEN_KM_INVALID_VALUE;
    KeyTransaction transaction(key);
    // dataLength is at most 255, so the encrypted result fits in 256 bytes.
    unsigned char output[vxtoken::kDerivationOutputCapacity];
    unsigned long outputLength = 0;
    uint32_t slot = 0;
    // The same 16 bytes find their slot again (named by their digest).
    auto importSelectProcess = [&]() -> uint32_t {
        slot = vxtoken::createKey(handle, vxtoken::kAnySlot, VXTOKEN_KEY_TYPE_SECRET_128, 128, data,
                                  vxtoken::kDerivationKeyLength, true);
        if (!vxtoken::isSlot(slot))
            return slot;
        uint32_t result =
            vxtoken_cipherSelect(handle, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, data, 8);
        if (result != kOk)
            return result;
        outputLength = sizeof output;
        return vxtoken_cipherProcess(handle, VXTOKEN_JOB_ENCRYPT, data, dataLength, output, &outputLength, 1);
    };
    uint32_t result = importSelectProcess();
    // Only once: the key's slot is deleted and the whole import, select and encrypt runs again.
    if (result == VXTOKEN_KM_KEY_MUST_BE_REIMPORTED) {
        result = vxtoken_deleteKey(handle, static_cast<unsigned char>(slot));
        if (result == kOk)
            result = importSelectProcess();
    }
    if (result == kOk && outputLength < outLength)
        result = VXTOKEN_KM_INVALID_VALUE;
    if (result == kOk && outLength)
        memcpy(out, output + (outputLength - outLength), outLength);
    explicit_bzero(output, sizeof output);
    return result;
}

VXTOKEN_EXPORT uint32_t vxtoken_getRandom(_TokenHandle *handle, unsigned char *buffer, unsigned int length)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    // The length travels as one byte.
    if (length > 0xFF || (!buffer && length))
        return VXTOKEN_KM_INVALID_PARAMETER;
    KMReply reply;
    // The requested length is P2, and a single zero byte follows; the reply must carry exactly
    // that many bytes.
    Apdu random(vxtoken::ins::kKeys, vxtoken::keys::kRandom, static_cast<uint8_t>(length));
    random.byte(0x00);
    uint32_t result = vxtoken::send(handle, random, reply);
    if (result != kOk)
        return result;
    if (reply.dataLength() != length)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    if (length)
        memcpy(buffer, reply.data(), length);
    return kOk;
}

VXTOKEN_EXPORT uint32_t vxtoken_createBlob(_TokenHandle *handle, unsigned short size)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    KMReply reply;
    // The size is split over P1 (high byte) and P2: 653 gives 0x02 and 0x8D.
    Apdu create(vxtoken::ins::kCreateBlob, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size));
    return vxtoken::send(handle, create, reply);
}

VXTOKEN_EXPORT uint32_t vxtoken_writeBlob(_TokenHandle *handle, const unsigned char *data, unsigned short length)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!data && length)
        return VXTOKEN_KM_INVALID_PARAMETER;
    KeyTransaction transaction(key);
    // Each write carries its offset in P1 and P2; with a piece of P bytes, 2P + 1 bytes go out at
    // offsets 0, P and 2P.
    for (size_t offset = 0; offset < length; offset += vxtoken::kBlobWritePiece) {
        size_t piece = std::min<size_t>(vxtoken::kBlobWritePiece, length - offset);
        KMReply reply(2);
        Apdu write(vxtoken::ins::kWriteBlob, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
        write.byte(static_cast<uint8_t>(piece)).append(data + offset, piece);
        uint32_t result = vxtoken::send(handle, write, reply);
        // A failed piece stops the loop; the pieces already written stay in the blob.
        if (result != kOk)
            return result;
    }
    return kOk;
}

VXTOKEN_EXPORT uint32_t vxtoken_readBlob(_TokenHandle *handle, unsigned char *buffer, unsigned short *length)
{
    vxtoken::TokenDevice *key = keyOf(handle);
    if (!key)
        return VXTOKEN_KM_INVALID_HANDLE;
    if (!length)
        return VXTOKEN_KM_INSUFFICIENT_BUFFER;
    const size_t capacity = buffer ? *length : 0;
    size_t total = 0;
    KeyTransaction transaction(key);
    // Reads until a piece shorter than kBlobReadPiece; when the blob ends on a full piece, one
    // more read returns fewer (possibly none) and ends the loop.
    for (size_t offset = 0;; offset += vxtoken::kBlobReadPiece) {
        // Offsets travel in two bytes; the capacity (at most 65535) is
        // exhausted before they run out.
        if (offset > 0xFFFF)
            return VXTOKEN_KM_INSUFFICIENT_BUFFER;
        KMReply reply(vxtoken::kKMBlobReadCapacity);
        Apdu read(vxtoken::ins::kReadBlob, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset));
        uint32_t result = vxtoken::send(handle, read, reply);
        if (result != kOk)
            return result;
        size_t n = reply.dataLength();
        // total never exceeds capacity, so this subtraction cannot wrap; a null buffer accepts
        // only empty pieces.
        if (n > capacity - total)
            return VXTOKEN_KM_INSUFFICIENT_BUFFER;
        if (n)
            memcpy(buffer + total, reply.data(), n);
        total += n;
        if (n != vxtoken::kBlobReadPiece)
            break;
    }
    *length = static_cast<unsigned short>(total);
    return kOk;
}

VXTOKEN_EXPORT uint32_t vxtoken_deleteBlob(_TokenHandle *handle)
{
    if (!keyOf(handle))
        return VXTOKEN_KM_INVALID_HANDLE;
    KMReply reply;
    Apdu erase(vxtoken::ins::kEraseBlob, 0x00, 0x00);
    return vxtoken::send(handle, erase, reply);
}
