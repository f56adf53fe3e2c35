// Numbers of the Xtarvo stream that are not ASN.1 values, shared by the
// library and the simulated server. Message kinds, alternatives and error
// codes are the generated enumerations (RequestTarvoV3_PR_*, ErrorCode_*).
#pragma once

#include <cstdint>

namespace xtarvo::wire {

// Session 0 carries the ping: one byte each way, the same transparent ID.
inline constexpr uint64_t kServiceSession = 0;
inline constexpr unsigned char kPing = 'I';
inline constexpr unsigned char kPong = 'O';
// The client's sessions count within this mask; the server's own sessions
// start at kServerSessionBase.
inline constexpr uint64_t kClientSidMask = 0x7fffffff;
inline constexpr uint64_t kServerSessionBase = 0x80000000;
// The protocol version this library speaks.
inline constexpr long kProtocolVersion = 3;

}  // namespace xtarvo::wire
