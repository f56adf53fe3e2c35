// The operation that a select command (00 F2 algorithm slot Lc data) sets up
// and that process commands (00 F4 final job Lc input) feed.
//
//   algorithm  key types  jobs  what it does
//   1          1, 2, 3    0, 1  triple-DES CBC without padding; data = IV
//   3          1, 2, 3    0, 1  triple-DES CBC with PKCS #7 padding; data = IV
//   5          1, 2, 3    0, 1  triple-DES ECB without padding; data ignored
//   10         6          0, 1  RSA private key, PKCS #1 v1.5: job 0 pads the
//                               input as block type 1 (a signature over the
//                               caller's DigestInfo), job 1 decrypts a block
//                               type 2 message; data ignored
//   11         6          2     SHA-1 with RSA, PKCS #1 v1.5 signature
//
// An IV of 0 bytes means eight zero bytes; any length other than 0 or 8 is
// refused. Types 1 and 2 make a two-key triple-DES key from 16 bytes, type 3
// a three-key one from 24; a shorter value is extended with the bytes of its
// SHA-1 digest, a longer one cut. Input of non-final commands is buffered as
// the cipher needs it; a final command returns the rest and the operation
// starts over with the same key and IV. At most 256 bytes come back per
// command.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "keysim/bytes.h"
#include "keysim/card_state.h"

namespace keysim {

constexpr std::size_t kMaxReplyData = 256;

class CryptoOperation {
public:
    virtual ~CryptoOperation() = default;
    // Output bytes, or a status word on failure.
    virtual std::variant<Bytes, std::uint16_t> process(std::uint8_t job, bool final, ByteView input) = 0;
};

// nullopt-like: a null pointer with *sw set when the algorithm, the key or
// the data is refused.
std::unique_ptr<CryptoOperation> makeOperation(std::uint8_t algorithm, const KeySlot &key, ByteView data,
                                               std::uint16_t *sw);

// Triple-DES key bytes for a symmetric slot value (see above).
SecureBytes desKeyMaterial(std::uint8_t type, ByteView value);

}  // namespace keysim
