// Internals of the key-management commands: the send rule every command's
// APDUs go through, the slot-freeing step of the full-key rule, and the blob
// paths of upload and download. Not exported.
#ifndef VXTOKEN_SRC_KEYCOMMANDS_H
#define VXTOKEN_SRC_KEYCOMMANDS_H

#include <stddef.h>
#include <stdint.h>

#include "TokenHandle.h"
#include "vxtoken/keys.h"

namespace vxtoken {

// Reply buffers: 261 bytes for every command (at most 259 data bytes before
// the status word), 262 for a blob read.
inline constexpr size_t kKMReplyCapacity = 261;
inline constexpr size_t kKMBlobReadCapacity = 262;
// Blob pieces: written 250 bytes at a time, read 256 at a time.
inline constexpr size_t kBlobWritePiece = 250;
inline constexpr size_t kBlobReadPiece = 256;

// The key's answer to one APDU through sendKMapdu, wiped when it goes (it
// may carry key values, random bytes or derived keys).
class KMReply {
public:
    explicit KMReply(size_t capacity = kKMReplyCapacity) : length(capacity) {}
    ~KMReply();
    KMReply(const KMReply &) = delete;
    KMReply &operator=(const KMReply &) = delete;

    // The data in front of the status word (only meaningful after success).
    const unsigned char *data() const { return bytes; }
    size_t dataLength() const { return length >= 2 ? length - 2 : 0; }

    unsigned char bytes[kKMBlobReadCapacity];
    size_t length;  // capacity before the exchange, the reply's length after
};

// One APDU under the send rule: inside a transaction of the key; 0x9302 and
// 0x9305 are repaired once by erasing the blob, then 0x6800 and 0x6E00 once
// by selecting the key application again, each repair followed by one more
// try. 0 for 90 00, else the last status word or transport code.
uint32_t sendKMapdu(_TokenHandle *handle, const void *apdu, size_t length, void *reply, size_t *replyLength);

// Frees a slot of a full key for the full-key rule. Only a slot that the
// library itself filled from a value it can make again qualifies: a 128-bit
// key of type 1 carrying a 20-byte digest name (what the derivation imports).
// Returns the freed slot (below 16), VXTOKEN_KM_KEY_FULL when no slot
// qualifies, or the failure of listing or deleting.
uint32_t vxtoken_deleteRandomKey(_TokenHandle *handle);

// The blob paths of upload and download.
uint32_t vxtoken_uploadLargeKey(_TokenHandle *handle, unsigned char slot, const unsigned char *value,
                                unsigned short length);
uint32_t vxtoken_downloadLargeKey(_TokenHandle *handle, unsigned char slot, unsigned char *buffer,
                                  unsigned short *length);

// vxtoken_createKey, allowed (evictDerived) or not to free a slot with
// vxtoken_deleteRandomKey when the key is full. Only the derivation, which
// can itself make again whatever it evicts, passes true.
uint32_t createKey(_TokenHandle *handle, unsigned char slot, KeyType type, unsigned short bits,
                   const unsigned char *value, unsigned char valueLength, bool evictDerived);

}  // namespace vxtoken

#endif
