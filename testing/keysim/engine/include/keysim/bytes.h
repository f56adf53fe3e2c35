// Byte strings, wiped buffers and the hex and big-endian helpers that every
// part of the simulated key uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/secret_bytes.h>

namespace keysim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the optimiser may not drop.
void wipe(void *data, std::size_t size) noexcept;

// Holds secrets: key values, wrapping keys, session challenges. The shared
// wiped buffer: what it hands back is wiped, so key values never linger in
// freed heap memory.
using SecureBytes = halvane::SecretBytes;

inline SecureBytes secure(ByteView v) { return SecureBytes(v.begin(), v.end()); }
inline Bytes plain(ByteView v) { return Bytes(v.begin(), v.end()); }

std::string toHex(ByteView data);
// Accepts upper and lower case and ignores blanks and colons; nullopt on any
// other character or an odd number of digits.
std::optional<Bytes> fromHex(std::string_view text);

inline ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()}; }

inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
template <typename Buffer> inline void putBe16(Buffer &out, unsigned value)
{
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}
template <typename Buffer> inline void append(Buffer &out, ByteView data)
{
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace keysim
