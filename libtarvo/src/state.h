// The library's process-wide connection state. Nothing is allocated per
// caller; it all lives from the library's start to its clean-up, and one
// thread at a time uses it (the caller serialises every call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <gnutls/gnutls.h>

#include "envelope_reader.h"
#include "tarvo.h"

namespace tarvo {

// Bytes of the receive buffer the stream decodes from.
inline constexpr std::size_t kReceiveBufferSize = 1024;
// Receive buffer of the socket.
inline constexpr int kSocketReceiveBuffer = 1048576;
inline constexpr int kDefaultTimeoutMs = 10000;

struct ConnectionState {
    int sockfd = -1;
    int tls_enabled = 0;
    bool tls_global = false;  // this library started the TLS library
    int timeout = kDefaultTimeoutMs;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t xcred = nullptr;
    const char *last_error = nullptr;
    std::string s_last_error;
    std::uint32_t nextSID = 0;
    std::uint32_t nextTID = 0;
    std::int64_t last_sent_sid = 0;
    std::uint8_t rcvBuffer[kReceiveBufferSize] = {};
    std::size_t rcvFill = 0;  // bytes at the buffer's start not yet decoded
    EnvelopeReader intermReply{TARVO_MAX_REPLY_SIZE};
};

ConnectionState &state();

// Forgets the bytes buffered and the envelope being decoded.
void resetStream();
// Closes the socket and releases the TLS session and credentials (a TLS
// goodbye is sent first when sendBye is set); the stream is reset.
void dropConnection(bool sendBye);
// The system's text for errno value err as the last error.
void setSystemError(int err);

}  // namespace tarvo
