/*
 * Turns container records into their stored form and back, and supplies the key they are sealed
 * with. The order of use is seed, then key, then records: loadKeySeed takes the seed from the
 * preferences setting or the built-in value, deriveContainerKey has the token library derive a
 * 16-byte key from it inside one key transaction, and sealRecord and openRecord run gzip plus
 * AES-CBC over a record with that key and a caller's IV. openRecord feeds decryption into
 * inflation through LimitedSink, so oversized output aborts the pipeline mid-stream, and it
 * decrypts again without inflation when the gzip header does not parse.
 */
#include "ContainerCrypto.h"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/gzip.h>
#include <crypto++/modes.h>
#include <crypto++/queue.h>

#include <vxlogger.h>
#include <vxtoken/keys.h>
#include <vxtoken/operations.h>

#include "platform/hex.h"
#include "platform/prefs.h"

namespace cryptoki::container {
namespace {

constexpr char kComponent[] = "cryptoki";

// Passes bytes on to the next stage until more than `limit` went through,
// then throws: a small hostile record must not inflate without bound.
class LimitedSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
public:
    // Derives from CryptoPP::Exception, so a handler for that base would also catch it; openRecord
    // places its handler for Exceeded ahead of the generic one.
    struct Exceeded : CryptoPP::Exception {
        Exceeded() : CryptoPP::Exception(OTHER_ERROR, "inflated record too large") {}
    };

    LimitedSink(CryptoPP::BufferedTransformation &target, std::size_t limit) : target_(target), left_(limit) {}

    // The check comes before forwarding, so a chunk that would cross the limit is refused whole
    // and none of it reaches the target. A chunk of exactly the remaining size still passes and
    // leaves zero, after which any non-empty chunk throws. With the 16 MiB limit, 10 MiB then 7
    // MiB throws on the second call. An empty call carrying only messageEnd always passes.
    std::size_t Put2(const CryptoPP::byte *data, std::size_t length, int messageEnd, bool blocking) override
    {
        if (length > left_)
            throw Exceeded();
        left_ -= length;
        return target_.Put2(data, length, messageEnd, blocking);
    }

private:
    CryptoPP::BufferedTransformation &target_;
    // Bytes still allowed through; it only ever decreases.
    std::size_t left_;
};

// Fixed for every build: records written by one installation must be
// readable by every other one that shares the setting (or its absence).
constexpr KeySeed kBuiltInSeed = {0xfd, 0x4e, 0xfb, 0xff, 0x2a, 0xe6, 0x0b, 0x9c, 0xb9, 0x28, 0xed, 0xf8, 0xeb,
                                  0x5e, 0x90, 0x6f, 0x2d, 0x75, 0xa5, 0x17, 0x4b, 0x3f, 0x4b, 0x0e, 0x58, 0x2a,
                                  0x5c, 0x12, 0x9d, 0xe4, 0x3e, 0xe5, 0x01, 0x67, 0xd9, 0x7b, 0xa7, 0x54, 0x7d,
                                  0x9d, 0xaa, 0x7b, 0x2d, 0xb4, 0x74, 0x1e, 0x63, 0xa1, 0x44, 0x73, 0xef, 0x83,
                                  0x98, 0x04, 0xb2, 0x71, 0x13, 0x98, 0x15, 0x2d, 0xfa, 0x26, 0x69, 0x4d};

// The text must decode to exactly seed.size() bytes, which for the 64-byte seed is 128 hex digits;
// otherwise nullopt, and the local seed is discarded.
std::optional<KeySeed> parseSeed(const std::string &text)
{
    KeySeed seed{};
    if (!halvane::hex::decodeExact(text, seed.data(), seed.size()))
        return std::nullopt;
    return seed;
}

// Moves everything a queue holds into plain. false when fewer bytes come
// out than it announced.
bool drain(CryptoPP::ByteQueue &queue, halvane::SecretBytes &plain)
{
    // Read before Get, which empties the queue; it is 64-bit and narrowed to size_t for the
    // buffer.
    const CryptoPP::lword announced = queue.MaxRetrievable();
    halvane::wipe(plain);
    plain.resize(static_cast<std::size_t>(announced));
    const std::size_t got = queue.Get(plain.data(), plain.size());
    // A short read leaves no partial plaintext behind: plain is wiped and false returned.
    if (got != announced) {
        vxlogger_log(VXLOGGER_ERROR, kComponent, "Wrong decrypted len: %ld", static_cast<long>(got));
        halvane::wipe(plain);
        return false;
    }
    return true;
}

}  // namespace

// A reference to the constant table, valid for the whole run of the program.
const KeySeed &defaultKeySeed() { return kBuiltInSeed; }

bool loadKeySeed(KeySeed &seed)
{
    halvane::prefs::Domain settings(kSettingsDomain);
    std::optional<std::string> text = settings.getString(kKeySeedSetting);
    // An absent setting is not an error: the built-in seed is used and true returned.
    if (!text) {
        seed = kBuiltInSeed;
        return true;
    }
    std::optional<KeySeed> parsed = parseSeed(*text);
    // On a malformed setting the caller's seed is left as it was and false is returned, so no key
    // is derived from a guess.
    if (!parsed) {
        // 2 * kSeedSize gives the 128 digits the setting must have.
        vxlogger_log(VXLOGGER_ERROR, kComponent, "Setting %s of %s is not %zu hexadecimal digits", kKeySeedSetting,
                     kSettingsDomain, 2 * kSeedSize);
        return false;
    }
    seed = *parsed;
    return true;
}

std::uint32_t deriveContainerKey(VXTokenContext context, const KeySeed &seed, halvane::SecretBytes &key)
{
    halvane::wipe(key);
    key.resize(kKeySize);
    // When the transaction cannot be opened, nothing is derived and no end call is made.
    if (vxtoken_startTransaction(context) != 0)
        return VXTOKEN_KM_INVALID_HANDLE;
    // The narrowing casts hold for these sizes: 64 fits an unsigned char and 16 an unsigned short.
    std::uint32_t result = vxtoken_deriveKey(context, seed.data(), static_cast<unsigned char>(seed.size()), key.data(),
                                             static_cast<unsigned short>(key.size()));
    // Ended before the result is checked, so a failed derivation still closes the transaction.
    vxtoken_endTransaction(context);
    if (result != 0)
        halvane::wipe(key);
    return result;
}

// The pipeline runs gzip, then CBC encryption with PKCS padding, then a Redirector into the local
// queue. The Redirector does not own sealed. Output is a whole number of 16-byte blocks, and a
// full block is added when the compressed size is already a multiple: 100 compressed bytes give
// 112, and 96 give 112.
halvane::SecretBytes sealRecord(const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *plain,
                                std::size_t length)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, kKeySize, iv);
    CryptoPP::ByteQueue sealed;
    // Crypto++ filters take ownership of what they are given.
    CryptoPP::Gzip gzip(new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::Redirector(sealed),
                                                                 CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING),
                        6, 15);
    gzip.Put(plain, length);
    // MessageEnd writes the gzip trailer and the final padded block; without it sealed would lack
    // the last block.
    gzip.MessageEnd();
    halvane::SecretBytes out(static_cast<std::size_t>(sealed.MaxRetrievable()));
    sealed.Get(out.data(), out.size());
    return out;
}

bool openRecord(const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *data, std::size_t length,
                halvane::SecretBytes &plain)
{
    // Wiped first, so every early return leaves plain empty.
    halvane::wipe(plain);
    try {
        CryptoPP::ByteQueue output;
        try {
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key, kKeySize, iv);
            // Data flows from decryption to Gunzip to LimitedSink to output. A wrong gzip header
            // surfaces as HeaderErr, too much inflated data as Exceeded.
            CryptoPP::StreamTransformationFilter filter(cipher,
                                                        new CryptoPP::Gunzip(new LimitedSink(output, kMaxInflatedSize)),
                                                        CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
            filter.Put(data, length);
            // The padding is checked only at MessageEnd, so padding errors are thrown here.
            filter.MessageEnd();
        } catch (const CryptoPP::Gunzip::HeaderErr &e) {
            // Records written without compression: the plaintext is the DER.
            vxlogger_log(VXLOGGER_ERROR, kComponent, "First decryption failed: %s", e.what());
            // Partial output from the first pass is dropped. A fresh cipher is built with the same
            // IV because the first one has already advanced its CBC chain.
            output.Clear();
            try {
                CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(key, kKeySize, iv);
                CryptoPP::StreamTransformationFilter filter(cipher, new CryptoPP::Redirector(output),
                                                            CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
                filter.Put(data, length);
                filter.MessageEnd();
            } catch (const CryptoPP::Exception &fallback) {
                // Most likely a record written under another key. Nothing
                // on the key is touched: the derivation already did all
                // the key needs.
                vxlogger_log(VXLOGGER_ERROR, kComponent, "Fallback decryption failed: %s", fallback.what());
                output.Clear();
                return false;
            }
        } catch (const LimitedSink::Exceeded &e) {
            vxlogger_log(VXLOGGER_ERROR, kComponent, "Decompression stopped: %s", e.what());
            output.Clear();
            halvane::wipe(plain);
            return false;
        } catch (const CryptoPP::Exception &e) {
            // A damaged stream: only what came out before the fault is kept,
            // and the decoding of that decides.
            vxlogger_log(VXLOGGER_ERROR, kComponent, "General decryption failed: %s", e.what());
        }
        // Reached after a full success, a successful uncompressed decryption, or a generic
        // Crypto++ error with partial output.
        bool ok = drain(output, plain);
        output.Clear();
        return ok;
    } catch (const std::exception &) {
        vxlogger_log(VXLOGGER_ERROR, kComponent, "General exception");
        vxlogger_log(VXLOGGER_ERROR, kComponent, "Unknown error");
    } catch (...) {
        vxlogger_log(VXLOGGER_ERROR, kComponent, "General exception");
        vxlogger_log(VXLOGGER_ERROR, kComponent, "Unknown error");
    }
    halvane::wipe(plain);
    return false;
}

}  // namespace cryptoki::container
