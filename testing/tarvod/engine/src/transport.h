// The byte stream of one connection: TLS over the socket, or the socket
// itself when the server runs in the clear.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvod::engine {

class Transport {
public:
    // Takes over tls (may be null: plain socket); the socket stays the
    // caller's.
    Transport(int fd, gnutls_session_t tls) : fd_(fd), tls_(tls) {}
    ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // Bytes read into buffer; 0 at the end of the stream, -1 on an error.
    long read(std::uint8_t *buffer, size_t capacity);
    // The whole of data, or false.
    bool write(const std::uint8_t *data, size_t length);

private:
    int fd_;
    gnutls_session_t tls_;
};

// The server's side of a TLS session on fd with the handshake done. Null
// with error set when the handshake failed (the connection is to be
// dropped); null with error empty when no session could be made at all
// (the connection then goes on in the clear).
gnutls_session_t acceptTls(gnutls_certificate_credentials_t credentials, int fd, std::string &error);

}  // namespace tarvod::engine
