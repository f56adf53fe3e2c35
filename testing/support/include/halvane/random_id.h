// Random identifiers that the simulated peers hand out and that tests make
// up: hex text of fresh random bytes, key identities, and nonzero numbers
// below 2^31. Not for keys or secrets: the peers' identifiers only need to
// differ from one another.
#ifndef HALVANE_TEST_RANDOM_ID_H
#define HALVANE_TEST_RANDOM_ID_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <platform/hex.h>

namespace halvane::test {

// The hex digits of `bytes` random bytes.
inline std::string randomHex(size_t bytes, hex::Case letters = hex::Case::Lower)
{
    std::random_device device;
    std::vector<unsigned char> data(bytes);
    for (unsigned char &b : data)
        b = static_cast<unsigned char>(device() & 0xFF);
    return hex::encode(data.data(), data.size(), letters);
}

// A key identity of its own (16 upper-case hex digits), so enrolments of
// different tests never meet.
inline std::string randomSerial() { return randomHex(8, hex::Case::Upper); }

// A number from 1 to 2^31 - 1.
inline uint32_t randomId31()
{
    static std::mutex lock;
    static std::mt19937 numbers(std::random_device{}());
    std::lock_guard<std::mutex> guard(lock);
    uint32_t v = 0;
    while (v == 0)
        v = static_cast<uint32_t>(numbers()) & 0x7FFFFFFFu;
    return v;
}

}  // namespace halvane::test

#endif
