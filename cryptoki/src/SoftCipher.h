// Triple-DES in the module, for the temporary secret keys a host creates:
// CBC with or without PKCS #7 padding, and ECB, with two-key (16-byte) or
// three-key (24-byte) keys.
//
// The output of a call is known before its input is fed (for padded
// decryption, the most it can be), so a caller whose buffer is too small is
// told the size and nothing is consumed: it can call again with the same
// input, the PKCS#11 way.
#ifndef CRYPTOKI_SRC_SOFTCIPHER_H
#define CRYPTOKI_SRC_SOFTCIPHER_H

#include <stddef.h>

#include <memory>
#include <vector>

#include <crypto++/cryptlib.h>
#include <crypto++/secblock.h>

#include "Pkcs11.h"

namespace cryptoki {

class SoftCipher {
public:
    using Bytes = std::vector<unsigned char, CryptoPP::AllocatorWithCleanup<unsigned char>>;

    // A cipher for CKM_DES3_CBC, CKM_DES3_CBC_PAD or CKM_DES3_ECB. The CBC
    // IV is the first 8 bytes of the parameter when it has 8 or 24 bytes,
    // else eight zero bytes. Another mechanism or key length: null.
    static std::unique_ptr<SoftCipher> make(CK_MECHANISM_TYPE mechanism, const void *parameter,
                                            CK_ULONG parameterLength, const unsigned char *key, size_t keyLength,
                                            bool encrypt);

    bool encrypting() const { return encrypt_; }
    // Output that a call with so much more input would give (final: the
    // end of the message too). Exact, except for padded decryption, where
    // it is the most the padding may leave.
    size_t outputSize(size_t inputLength, bool final) const;

    // Feeds input (and ends the message when final) into the held output.
    // false when the cipher refuses it: input that is not whole blocks
    // where nothing pads, or bad padding.
    bool feed(const unsigned char *input, size_t length, bool final);
    // Copies the output of the fed input out and forgets it.
    size_t take(unsigned char *out);

private:
    SoftCipher() = default;

    bool encrypt_ = true;
    bool padded_ = false;
    std::unique_ptr<CryptoPP::SymmetricCipher> cipher_;
    Bytes pending_;  // input not yet a whole block (or held back for the padding)
    Bytes held_;
};

}  // namespace cryptoki

#endif
