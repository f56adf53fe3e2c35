// Internals of the container's stored form: the key seed, the derivation of
// the container key on the Tessivo key, and the gzip + AES-128-CBC layer.
// Used by Container.cpp; exposed for the tests and the fuzz target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <vxtoken/context.h>

#include "platform/secret_bytes.h"

namespace cryptoki::container {

inline constexpr std::size_t kSeedSize = 64;
inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kIvSize = 16;

// The most a record may inflate to: many times what the module ever reads
// (1 MiB records) or writes.
inline constexpr std::size_t kMaxInflatedSize = 16u * 1024 * 1024;

using KeySeed = std::array<std::uint8_t, kSeedSize>;

// Where the seed can be set: preferences domain and key (128 hexadecimal
// digits). Every installation that must read records written by another
// needs the same value; without the setting the built-in value is used.
inline constexpr char kSettingsDomain[] = "com.vexlor.cryptoki";
inline constexpr char kKeySeedSetting[] = "ContainerKeySeed";

// The seed used when the setting is absent.
const KeySeed &defaultKeySeed();

// The seed in use: the setting when it is present, else the built-in value.
// false (logged) when the setting is present but is not 128 hexadecimal
// digits; nothing is then derived from it.
bool loadKeySeed(KeySeed &seed);

// Derives the container key from the seed on the context's key, inside one
// key transaction. The token library's result: 0 on success; a transaction
// that cannot be opened gives VXTOKEN_KM_INVALID_HANDLE.
std::uint32_t deriveContainerKey(VXTokenContext context, const KeySeed &seed, halvane::SecretBytes &key);

// gzip (deflate level 6, 32 KiB window, one member) of plain, then
// AES-128-CBC with PKCS #7 padding. Throws Crypto++ exceptions or
// std::bad_alloc.
halvane::SecretBytes sealRecord(const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *plain,
                                std::size_t length);

// The inverse of sealRecord, with the fallback for records written without
// compression: when the gzip header is wrong the ciphertext is decrypted
// again and the plaintext taken as it is. A stream that inflates past
// kMaxInflatedSize is refused as a whole. false (logged) when nothing usable
// comes out; plain then holds nothing. Never throws.
bool openRecord(const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *data, std::size_t length,
                halvane::SecretBytes &plain);

}  // namespace cryptoki::container
