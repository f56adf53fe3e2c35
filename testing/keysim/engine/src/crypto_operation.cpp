/*
 * Builds the streaming cipher and signature operations that a key runs over one or more commands.
 * makeOperation checks the algorithm number against the slot's key type and returns a DesOperation
 * (1, 3, 5), an RsaCipherOperation (10) or an RsaSha1SignOperation (11). Each process call adds
 * input for a job and, when final is set, returns the result and resets the operation for a new
 * run. Errors come back as a status word in place of data.
 */
#include "keysim/crypto_operation.h"

#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "keysim/apdu.h"
#include "keysim/rsa_key.h"

namespace keysim {

namespace {

enum Job : std::uint8_t { kEncrypt = 0, kDecrypt = 1, kSign = 2 };

// Key types 1, 2 and 3 serve the DES algorithms; desKeyMaterial sizes type 3 to 24 bytes and the
// others to 16.
bool isSymmetricType(std::uint8_t type) { return type == 1 || type == 2 || type == 3; }

class DesOperation final : public CryptoOperation {
public:
    DesOperation(std::uint8_t algorithm, SecureBytes key, ByteView iv) : algorithm_(algorithm), key_(std::move(key))
    {
        std::copy(iv.begin(), iv.end(), iv_);
    }

    std::variant<Bytes, std::uint16_t> process(std::uint8_t job, bool final, ByteView input) override
    {
        if (job != kEncrypt && job != kDecrypt)
            return sw::kConditionsNotSatisfied;
        // The first call fixes the job, and a call with another job is refused until a final call
        // or an error resets the cipher.
        if (!cipher_) {
            start(job);
        } else if (job != job_) {
            return sw::kConditionsNotSatisfied;
        }
        append(pending_, input);
        const bool padded = algorithm_ == 3;
        std::size_t take;
        if (!final) {
            // Non-final calls process only whole 8-byte blocks and keep the rest. Padded
            // decryption holds back at least one byte so the padding block is handled on the final
            // call: 16 pending bytes process 8 and keep 8, while 17 process 16 and keep 1.
            take = (job == kDecrypt && padded && !pending_.empty()) ? (pending_.size() - 1) / 8 * 8
                                                                    : pending_.size() / 8 * 8;
        } else {
            if (job == kEncrypt && padded) {
                // PKCS #7 always adds 1 to 8 bytes: 5 pending bytes get 03 03 03, and 8 pending
                // bytes get a whole block of 08.
                std::size_t pad = 8 - pending_.size() % 8;
                pending_.insert(pending_.end(), pad, static_cast<std::uint8_t>(pad));
            }
            // Without padding, and for decryption, the final input must be whole blocks; otherwise
            // the run is reset and wrong-length returned.
            if (pending_.size() % 8 != 0)
                return finish(sw::kWrongLength);
            take = pending_.size();
        }
        Bytes out(take);
        if (take)
            cipher_->ProcessData(out.data(), pending_.data(), take);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
        if (final && job == kDecrypt && padded) {
            // The last byte n must be 1 to 8, and the last n bytes must all equal n. Otherwise the
            // output is wiped and wrong-data returned.
            std::uint8_t pad = out.empty() ? 0 : out.back();
            bool ok = pad >= 1 && pad <= 8 && out.size() >= pad;
            for (std::size_t i = 0; ok && i < pad; ++i)
                ok = out[out.size() - 1 - i] == pad;
            if (!ok) {
                wipe(out.data(), out.size());
                return finish(sw::kWrongData);
            }
            out.resize(out.size() - pad);
        }
        if (out.size() > kMaxReplyData) {
            wipe(out.data(), out.size());
            return finish(sw::kWrongLength);
        }
        // Only a final call, or finish on an error, brings the operation back to a fresh start.
        // The next call then builds a new cipher from the original IV.
        if (final)
            cipher_.reset(), pending_.clear();
        return out;
    }

private:
    std::uint16_t finish(std::uint16_t status)
    {
        cipher_.reset();
        wipe(pending_.data(), pending_.size());
        pending_.clear();
        return status;
    }

    template <typename Block> std::unique_ptr<CryptoPP::SymmetricCipher> make(std::uint8_t job)
    {
        using namespace CryptoPP;
        // Algorithm 5 is ECB with no IV, while 1 and 3 use CBC from the stored IV.
        if (algorithm_ == 5) {
            if (job == kEncrypt)
                return std::make_unique<typename ECB_Mode<Block>::Encryption>(key_.data(), key_.size());
            return std::make_unique<typename ECB_Mode<Block>::Decryption>(key_.data(), key_.size());
        }
        if (job == kEncrypt)
            return std::make_unique<typename CBC_Mode<Block>::Encryption>(key_.data(), key_.size(), iv_);
        return std::make_unique<typename CBC_Mode<Block>::Decryption>(key_.data(), key_.size(), iv_);
    }

    void start(std::uint8_t job)
    {
        job_ = job;
        // A 24-byte key selects three-key triple DES, and any other key (16 bytes from
        // desKeyMaterial) selects two-key.
        cipher_ = key_.size() == 24 ? make<CryptoPP::DES_EDE3>(job) : make<CryptoPP::DES_EDE2>(job);
    }

    std::uint8_t algorithm_;
    SecureBytes key_;
    std::uint8_t iv_[8] = {};
    std::uint8_t job_ = 0;
    std::unique_ptr<CryptoPP::SymmetricCipher> cipher_;
    SecureBytes pending_;
};

class RsaCipherOperation final : public CryptoOperation {
public:
    explicit RsaCipherOperation(CryptoPP::InvertibleRSAFunction key) : key_(std::move(key)) {}

    std::variant<Bytes, std::uint16_t> process(std::uint8_t job, bool final, ByteView input) override
    {
        if (job != kEncrypt && job != kDecrypt)
            return sw::kConditionsNotSatisfied;
        if (started_ && job != job_)
            return sw::kConditionsNotSatisfied;
        started_ = true;
        job_ = job;
        const std::size_t k = key_.GetModulus().ByteCount();
        // Input over all calls may not exceed the modulus length k, and on overflow the buffered
        // input is discarded. For example, a 128-byte modulus with 100 bytes pending accepts at
        // most 28 more.
        if (input.size() > k - pending_.size())
            return finish(sw::kWrongLength);
        append(pending_, input);
        // Non-final calls only buffer and answer with empty data.
        if (!final)
            return Bytes{};
        auto result = job == kEncrypt ? signRaw(k) : decrypt(k);
        // The state is reset after either outcome, so the next call begins a new run.
        finish(0);
        return result;
    }

private:
    std::variant<Bytes, std::uint16_t> signRaw(std::size_t k)
    {
        // The encrypt job applies the private key to a PKCS #1 type-1 block: 00 01, at least eight
        // FF bytes, 00, data, hence 11 bytes of overhead. With k = 128 and 36 data bytes, FF fills
        // offsets 2 to 90, 00 sits at 91 and the data at 92 to 127.
        if (pending_.size() + 11 > k)
            return sw::kWrongData;
        SecureBytes block(k, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - pending_.size() - 1] = 0x00;
        std::copy(pending_.begin(), pending_.end(), block.end() - static_cast<std::ptrdiff_t>(pending_.size()));
        CryptoPP::Integer x(block.data(), block.size());
        CryptoPP::Integer y = key_.CalculateInverse(rng_, x);
        Bytes out(k);
        y.Encode(out.data(), out.size());
        return out;
    }

    std::variant<Bytes, std::uint16_t> decrypt(std::size_t k)
    {
        CryptoPP::RSAES_PKCS1v15_Decryptor decryptor(key_);
        // Decryption needs exactly one k-byte block. Bad padding and library exceptions both map
        // to wrong-data.
        if (pending_.size() != k)
            return sw::kWrongData;
        SecureBytes plain(decryptor.MaxPlaintextLength(k));
        try {
            CryptoPP::DecodingResult r = decryptor.Decrypt(rng_, pending_.data(), pending_.size(), plain.data());
            if (!r.isValidCoding)
                return sw::kWrongData;
            return Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(r.messageLength));
        } catch (const CryptoPP::Exception &) {
            return sw::kWrongData;
        }
    }

    std::uint16_t finish(std::uint16_t status)
    {
        started_ = false;
        wipe(pending_.data(), pending_.size());
        pending_.clear();
        return status;
    }

    CryptoPP::InvertibleRSAFunction key_;
    CryptoPP::AutoSeededRandomPool rng_;
    bool started_ = false;
    std::uint8_t job_ = 0;
    SecureBytes pending_;
};

class RsaSha1SignOperation final : public CryptoOperation {
public:
    explicit RsaSha1SignOperation(const CryptoPP::InvertibleRSAFunction &key) : signer_(key) {}

    std::variant<Bytes, std::uint16_t> process(std::uint8_t job, bool final, ByteView input) override
    {
        if (job != kSign)
            return sw::kConditionsNotSatisfied;
        // The accumulator is created on the first call and hashes input as it arrives. Sign takes
        // ownership of it and deletes it, so release leaves the member null and the next call
        // starts a new hash. The signature is PKCS #1 v1.5 with SHA-1.
        if (!accumulator_)
            accumulator_.reset(signer_.NewSignatureAccumulator(rng_));
        accumulator_->Update(input.data(), input.size());
        if (!final)
            return Bytes{};
        Bytes signature(signer_.MaxSignatureLength());
        std::size_t n = signer_.Sign(rng_, accumulator_.release(), signature.data());
        signature.resize(n);
        return signature;
    }

private:
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer_;
    CryptoPP::AutoSeededRandomPool rng_;
    std::unique_ptr<CryptoPP::PK_MessageAccumulator> accumulator_;
};

}  // namespace

SecureBytes desKeyMaterial(std::uint8_t type, ByteView value)
{
    // Longer values are cut to the needed length. Shorter ones are extended with the SHA-1 digest
    // of the value, repeated as needed: an 8-byte type-1 value becomes the value plus 8 digest
    // bytes, and an empty type-3 value becomes 20 digest bytes plus 4 more.
    const std::size_t need = type == 3 ? 24 : 16;
    SecureBytes key(value.begin(), value.end());
    if (key.size() < need) {
        std::uint8_t digest[CryptoPP::SHA1::DIGESTSIZE];
        CryptoPP::SHA1().CalculateDigest(digest, value.data(), value.size());
        while (key.size() < need) {
            std::size_t n = std::min(need - key.size(), sizeof digest);
            key.insert(key.end(), digest, digest + n);
        }
        wipe(digest, sizeof digest);
    }
    key.resize(need);
    return key;
}

std::unique_ptr<CryptoOperation> makeOperation(std::uint8_t algorithm, const KeySlot &key, ByteView data,
                                               std::uint16_t *sw)
{
    switch (algorithm) {
    case 1:
    case 3:
    case 5: {
        if (!isSymmetricType(key.type)) {
            *sw = sw::kConditionsNotSatisfied;
            return nullptr;
        }
        std::uint8_t iv[8] = {};
        if (algorithm != 5) {
            // The IV is either 8 bytes or empty, and empty means an all-zero IV.
            if (data.size() != 0 && data.size() != 8) {
                *sw = sw::kWrongData;
                return nullptr;
            }
            std::copy(data.begin(), data.end(), iv);
        }
        return std::make_unique<DesOperation>(algorithm, desKeyMaterial(key.type, key.value), ByteView(iv, 8));
    }
    case 10:
    case 11: {
        if (key.type != kKeyTypeRsaCrt) {
            *sw = sw::kConditionsNotSatisfied;
            return nullptr;
        }
        // The RSA slot value is decoded afresh for each operation, and one that does not decode
        // gives kKeyUnusable.
        auto rsa = decodeRsaValue(key.value);
        if (!rsa) {
            *sw = sw::kKeyUnusable;
            return nullptr;
        }
        if (algorithm == 10)
            return std::make_unique<RsaCipherOperation>(*rsa);
        return std::make_unique<RsaSha1SignOperation>(*rsa);
    }
    // Any other algorithm number is answered with kWrongP1P2.
    default:
        *sw = sw::kWrongP1P2;
        return nullptr;
    }
}

}  // namespace keysim
