/*
 * Carries one connection's bytes either through a GnuTLS session or straight over the socket,
 * chosen by whether tls_ is set; interrupted calls are retried, and write loops until every byte
 * is sent. acceptTls builds and handshakes the server session that a Transport then takes over.
 */
#include "transport.h"

#include <sys/socket.h>

#include <cerrno>

namespace tarvod::engine {

Transport::~Transport()
{
    if (tls_) {
        // Sends the closing alert for the writing direction without waiting for the peer; the
        // socket stays open.
        gnutls_bye(tls_, GNUTLS_SHUT_WR);
        gnutls_deinit(tls_);
    }
}

long Transport::read(std::uint8_t *buffer, size_t capacity)
{
    if (tls_) {
        ssize_t n;
        do {
            n = gnutls_record_recv(tls_, buffer, capacity);
        } while (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN);
        return n < 0 ? -1 : static_cast<long>(n);
    }
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

bool Transport::write(const std::uint8_t *data, size_t length)
{
    while (length > 0) {
        ssize_t n;
        if (tls_) {
            do {
                n = gnutls_record_send(tls_, data, length);
            } while (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN);
        } else {
            do {
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
                // signal.
                n = ::send(fd_, data, length, MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

gnutls_session_t acceptTls(gnutls_certificate_credentials_t credentials, int fd, std::string &error)
{
    error.clear();
    gnutls_session_t tls = nullptr;
    if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_SIGNAL) < 0)
        return nullptr;
    gnutls_priority_set_direct(tls, "NORMAL", nullptr);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(tls, fd);
    int rc;
    do {
        rc = gnutls_handshake(tls);
    } while (rc < 0 && !gnutls_error_is_fatal(rc) && rc != GNUTLS_E_AGAIN);
    if (rc < 0) {
        error = gnutls_strerror(rc);
        gnutls_deinit(tls);
        return nullptr;
    }
    return tls;
}

}  // namespace tarvod::engine
