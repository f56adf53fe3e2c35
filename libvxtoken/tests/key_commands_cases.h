// The key-command cases that hold whatever carries the APDUs: one table run
// against the simulated key inside the test process and again against the
// keysim program as a card behind pcscd. A case sees the key only through a
// KeyRig: the open key, the key's own record of what it received, its fault
// switches and the state it keeps.
#ifndef VXTOKEN_TESTS_KEY_COMMANDS_CASES_H
#define VXTOKEN_TESTS_KEY_COMMANDS_CASES_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

#include "TokenHandle.h"
#include "keysim/card_state.h"
#include "vxtoken/keys.h"

namespace keycmdtest {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kInvalidHandle = 0x80100003;
constexpr uint32_t kInvalidParameter = 0x80100004;
constexpr uint32_t kInsufficientBuffer = 0x80100008;
constexpr uint32_t kInvalidValue = 0x80100011;
constexpr uint32_t kKeyFull = 0x6A84;
constexpr uint32_t kNotFound = 0x6A82;

// One APDU as the key received it: its header and its whole length.
struct Received {
    unsigned char ins;
    unsigned char p1;
    unsigned char p2;
    size_t length;
};

class KeyRig {
public:
    virtual ~KeyRig() = default;
    // The open key (the application selected).
    virtual _TokenHandle *handle() = 0;
    // The key answers sw to the next count APDUs with this INS and P1 (-1:
    // any) instead of running them.
    virtual void addFault(int ins, int p1, uint16_t sw, int count) = 0;
    virtual void clearFaults() = 0;
    // What the key received since the last forget().
    virtual void forget() = 0;
    virtual std::vector<Received> received() = 0;
    // The key's state as the key keeps it.
    virtual keysim::CardState card() = 0;

    size_t countReceived(unsigned char ins, int p1 = -1);
    keysim::KeySlot slot(int number) { return card().slots[static_cast<size_t>(number)]; }
    Bytes slotName(int number) { return slot(number).name; }
    Bytes slotValue(int number);
};

struct KeyCase {
    const char *name;
    std::function<void(KeyRig &)> run;
};

// Every shared case, in a fixed order (names are test names).
const std::vector<KeyCase> &keyCommandCases();

// ---- helpers shared with the transport-specific tests

Bytes bytesOf(const std::string &text);
Bytes patterned(size_t length, unsigned char seed);
Bytes sha1(const Bytes &data);
Bytes integerBytes(const CryptoPP::Integer &value, size_t size = 0);
// Triple-DES as Crypto++ does it: two-key for 16 key bytes, three-key for 24.
Bytes des3(CipherAlgorithm algorithm, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &input);

// The public key as generateKeyPair returns it: 04, bits, L1, e, L2, m.
struct PublicKey {
    unsigned bits = 0;
    CryptoPP::RSAFunction rsa;
};
bool parsePublicKey(const Bytes &blob, PublicKey *key);
bool verifySha1Signature(const CryptoPP::RSAFunction &publicKey, const Bytes &message, const Bytes &signature);

// User keys generated on the key in slots first to last.
void generateUserKeys(_TokenHandle *handle, int first, int last);

}  // namespace keycmdtest

#endif
