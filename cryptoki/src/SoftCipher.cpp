/*
 * Buffers Triple-DES input into whole 8-byte blocks and runs them through a Crypto++ ECB or CBC
 * object that make chooses once. Each feed appends its input to pending_, processes as many whole
 * blocks as may leave, and moves the result into held_; take copies held_ out and empties it.
 * outputSize predicts from pending_ the same count feed will produce, so a caller can size its
 * buffer before feeding. Padding is added on the final encrypting feed, and checked and stripped
 * on the final decrypting feed.
 */
#include "SoftCipher.h"

#include <string.h>

#include <crypto++/des.h>
#include <crypto++/modes.h>

namespace cryptoki {

namespace {

constexpr size_t kBlock = 8;

enum class Mode { kCbc, kCbcPad, kEcb };

template <class Block>
std::unique_ptr<CryptoPP::SymmetricCipher> makeMode(Mode mode, bool encrypt, const unsigned char *key, size_t length,
                                                    const unsigned char *iv)
{
    using namespace CryptoPP;
    if (mode == Mode::kEcb) {
        if (encrypt)
            return std::make_unique<typename ECB_Mode<Block>::Encryption>(key, length);
        return std::make_unique<typename ECB_Mode<Block>::Decryption>(key, length);
    }
    if (encrypt)
        return std::make_unique<typename CBC_Mode<Block>::Encryption>(key, length, iv);
    return std::make_unique<typename CBC_Mode<Block>::Decryption>(key, length, iv);
}

// Rounds up to a multiple of the block: 5 gives 8, 8 gives 8, 0 gives 0.
size_t roundUp(size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace

std::unique_ptr<SoftCipher> SoftCipher::make(CK_MECHANISM_TYPE mechanism, const void *parameter,
                                             CK_ULONG parameterLength, const unsigned char *key, size_t keyLength,
                                             bool encrypt)
{
    Mode mode;
    switch (mechanism) {
    case CKM_DES3_CBC:
        mode = Mode::kCbc;
        break;
    case CKM_DES3_CBC_PAD:
        mode = Mode::kCbcPad;
        break;
    case CKM_DES3_ECB:
        mode = Mode::kEcb;
        break;
    default:
        return nullptr;
    }
    if (!key || (keyLength != 16 && keyLength != 24))
        return nullptr;
    unsigned char iv[kBlock] = {};
    // ECB ignores the parameter. For CBC, a null parameter or one of any other length leaves the
    // zero IV. Only the first 8 bytes are read, even from a 24-byte parameter.
    if (mode != Mode::kEcb && parameter && (parameterLength == 8 || parameterLength == 24))
        memcpy(iv, parameter, kBlock);

    std::unique_ptr<SoftCipher> cipher(new SoftCipher);
    cipher->encrypt_ = encrypt;
    cipher->padded_ = mode == Mode::kCbcPad;
    // A 24-byte key selects three-key EDE3 and a 16-byte key two-key EDE2; every other length was
    // already rejected above.
    cipher->cipher_ = keyLength == 24 ? makeMode<CryptoPP::DES_EDE3>(mode, encrypt, key, keyLength, iv)
                                      : makeMode<CryptoPP::DES_EDE2>(mode, encrypt, key, keyLength, iv);
    return cipher;
}

size_t SoftCipher::outputSize(size_t inputLength, bool final) const
{
    size_t total = pending_.size() + inputLength;
    if (encrypt_) {
        if (!final)
            return total / kBlock * kBlock;
        // Padding always adds 1 to 8 bytes: a total of 5 gives 8, and a total of 8 gives 16.
        return padded_ ? (total / kBlock + 1) * kBlock : roundUp(total);
    }
    if (final)
        return total;
    // Padded decryption keeps the last whole block back until the end: it
    // may be the one carrying the padding.
    if (padded_)
        return total == 0 ? 0 : (total - 1) / kBlock * kBlock;
    return total / kBlock * kBlock;
}

bool SoftCipher::feed(const unsigned char *input, size_t length, bool final)
{
    if (length)
        pending_.insert(pending_.end(), input, input + length);
    if (final && encrypt_ && padded_) {
        // PKCS #7 padding: 5 pending bytes get 3 bytes of value 3, while 8 pending bytes get a
        // whole block of eight 8s, so the final output is never empty.
        unsigned char pad = static_cast<unsigned char>(kBlock - pending_.size() % kBlock);
        pending_.insert(pending_.end(), pad, pad);
    }
    size_t take;
    if (final) {
        if (pending_.size() % kBlock != 0)
            return false;
        take = pending_.size();
    } else if (!encrypt_ && padded_) {
        // At least one byte is kept back, so the last whole block waits for the final call: 16
        // pending bytes process 8 and keep 8.
        take = pending_.empty() ? 0 : (pending_.size() - 1) / kBlock * kBlock;
    } else {
        take = pending_.size() / kBlock * kBlock;
    }
    Bytes out(take);
    if (take)
        cipher_->ProcessData(out.data(), pending_.data(), take);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    if (final && !encrypt_ && padded_) {
        if (out.empty())
            return false;
        unsigned char pad = out.back();
        // The last plaintext byte gives the pad count, which must be 1 to 8 and repeated that many
        // times; a block ending 03 03 03 loses three bytes.
        bool good = pad >= 1 && pad <= kBlock;
        for (size_t i = 0; good && i < pad; ++i)
            good = out[out.size() - 1 - i] == pad;
        if (!good)
            return false;
        out.resize(out.size() - pad);
    }
    held_.insert(held_.end(), out.begin(), out.end());
    return true;
}

// out must have room for everything held, which is at most what outputSize reported before the
// feeds.
size_t SoftCipher::take(unsigned char *out)
{
    size_t n = held_.size();
    if (n)
        memcpy(out, held_.data(), n);
    held_.clear();
    return n;
}

}  // namespace cryptoki
