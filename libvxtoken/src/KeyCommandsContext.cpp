// Key-management commands on a context: each runs the command of the same
// name on the context's current key while holding the context mutex, so that
// commands of several threads on one context never interleave, and a caller
// can batch them with vxtoken_lockContext.
#include <mutex>

#include "ContextData.h"
#include "KeyCommands.h"
#include "TokenDevice.h"
#include "TokenHandle.h"
#include "vxtoken/keys.h"

namespace vxtoken {
namespace {

// Validates the context and holds a reference for the call (the last one,
// when another holder released meanwhile, destroys the context on the way
// out); the current key is read and checked under the mutex, since another
// thread may replace (and delete) it only while holding the mutex. Inside a
// card transaction the key's presence is asked once, not in a status round
// trip to the card service before every command; a key taken out meanwhile gets the same refusal after its failed
// exchange as a check before the command would have given.
template <typename Command> uint32_t onContextKey(const VXTokenContext &ctx, Command &&command)
{
    ContextHold hold(ctx);
    if (!hold)
        return VXTOKEN_KM_INVALID_HANDLE;
    VXTokenContextData *data = hold.data();
    std::lock_guard<RecursiveMutex> guard(data->lock);
    TokenDevice *key = data->token.load();
    bool known = false;
    if (!key || key->validForCommand(&known) <= 0)
        return VXTOKEN_KM_INVALID_HANDLE;
    _TokenHandle handle{key};
    uint32_t result = command(&handle);
    if (known && key->lostDuringCommand())
        return VXTOKEN_KM_INVALID_HANDLE;
    return result;
}

}  // namespace
}  // namespace vxtoken

using vxtoken::onContextKey;

extern "C" {

VXTOKEN_EXPORT uint32_t vxtoken_generateKey(VXTokenContext ctx, unsigned char slot, KeyType type, unsigned short bits)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_generateKey(h, slot, type, bits); });
}

VXTOKEN_EXPORT uint32_t vxtoken_createKey(VXTokenContext ctx, unsigned char slot, KeyType type, unsigned short bits,
                                          const unsigned char *value, unsigned char valueLength)
{
    return onContextKey(ctx,
                        [&](_TokenHandle *h) { return vxtoken_createKey(h, slot, type, bits, value, valueLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_uploadKey(VXTokenContext ctx, unsigned char slot, const unsigned char *value,
                                          unsigned short length)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_uploadKey(h, slot, value, length); });
}

VXTOKEN_EXPORT uint32_t vxtoken_downloadKey(VXTokenContext ctx, unsigned char slot, unsigned char *buffer,
                                            unsigned short *length)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_downloadKey(h, slot, buffer, length); });
}

VXTOKEN_EXPORT uint32_t vxtoken_deleteKey(VXTokenContext ctx, unsigned char slot)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_deleteKey(h, slot); });
}

VXTOKEN_EXPORT uint32_t vxtoken_getKeyInfo(VXTokenContext ctx, unsigned char slot, KeyInfo *info)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_getKeyInfo(h, slot, info); });
}

VXTOKEN_EXPORT uint32_t vxtoken_getKeysList(VXTokenContext ctx, unsigned char *buffer, unsigned char capacity)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_getKeysList(h, buffer, capacity); });
}

VXTOKEN_EXPORT uint32_t vxtoken_getHandleByName(VXTokenContext ctx, const unsigned char *name, unsigned char nameLength)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_getHandleByName(h, name, nameLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_setName(VXTokenContext ctx, unsigned char slot, const unsigned char *name,
                                        unsigned char nameLength)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_setName(h, slot, name, nameLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_generateKeyPair(VXTokenContext ctx, unsigned char slot, KeyPair type,
                                                unsigned short bits, unsigned char *publicKey,
                                                unsigned short *publicKeyLength)
{
    return onContextKey(
        ctx, [&](_TokenHandle *h) { return vxtoken_generateKeyPair(h, slot, type, bits, publicKey, publicKeyLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_setPrivateKeyCrt(VXTokenContext ctx, unsigned char slot, KeyType type,
                                                 unsigned short bits, const unsigned char *p, unsigned short pLength,
                                                 const unsigned char *q, unsigned short qLength,
                                                 const unsigned char *dP, unsigned short dPLength,
                                                 const unsigned char *dQ, unsigned short dQLength,
                                                 const unsigned char *qInv, unsigned short qInvLength)
{
    return onContextKey(ctx, [&](_TokenHandle *h) {
        return vxtoken_setPrivateKeyCrt(h, slot, type, bits, p, pLength, q, qLength, dP, dPLength, dQ, dQLength, qInv,
                                        qInvLength);
    });
}

VXTOKEN_EXPORT uint32_t vxtoken_cipherSelect(VXTokenContext ctx, unsigned char slot, CipherAlgorithm algorithm,
                                             const unsigned char *iv, unsigned char ivLength)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_cipherSelect(h, slot, algorithm, iv, ivLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_signSelect(VXTokenContext ctx, unsigned char slot, SignatureAlgorithm algorithm,
                                           const unsigned char *data, unsigned char dataLength)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_signSelect(h, slot, algorithm, data, dataLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_cipherProcess(VXTokenContext ctx, JobType job, const unsigned char *input,
                                              unsigned char inputLength, unsigned char *output,
                                              unsigned long *outputLength, short final)
{
    return onContextKey(ctx, [&](_TokenHandle *h) {
        return vxtoken_cipherProcess(h, job, input, inputLength, output, outputLength, final);
    });
}

VXTOKEN_EXPORT uint32_t vxtoken_deriveKey(VXTokenContext ctx, const unsigned char *data, unsigned char dataLength,
                                          unsigned char *out, unsigned short outLength)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_deriveKey(h, data, dataLength, out, outLength); });
}

VXTOKEN_EXPORT uint32_t vxtoken_getRandom(VXTokenContext ctx, unsigned char *buffer, unsigned int length)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_getRandom(h, buffer, length); });
}

VXTOKEN_EXPORT uint32_t vxtoken_createBlob(VXTokenContext ctx, unsigned short size)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_createBlob(h, size); });
}

VXTOKEN_EXPORT uint32_t vxtoken_writeBlob(VXTokenContext ctx, const unsigned char *data, unsigned short length)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_writeBlob(h, data, length); });
}

VXTOKEN_EXPORT uint32_t vxtoken_readBlob(VXTokenContext ctx, unsigned char *buffer, unsigned short *length)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_readBlob(h, buffer, length); });
}

VXTOKEN_EXPORT uint32_t vxtoken_deleteBlob(VXTokenContext ctx)
{
    return onContextKey(ctx, [&](_TokenHandle *h) { return vxtoken_deleteBlob(h); });
}

}  // extern "C"
