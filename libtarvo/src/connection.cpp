// The connection to the storage server: plain TCP over IPv4 or TLS anchored
// in the compiled-in root certificate, sending and receiving with the
// socket's time-out, and the last-error text.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gnutls/x509.h>

#include <memory>

#include "protocol.h"
#include "state.h"
#include "tarvo.h"
#include "vexlorns.h"

namespace tarvo {

// A function-local static holds one ConnectionState for the process, made on first use. Every
// function here shares it, so the library holds one connection at a time.
ConnectionState &state()
{
    static ConnectionState s;
    return s;
}

// Drops any held intermediate reply and sets rcvFill to 0, so bytes buffered from an earlier
// stream are never read as part of the next one.
void resetStream()
{
    ConnectionState &s = state();
    s.intermReply.reset();
    s.rcvFill = 0;
}

void setSystemError(int err)
{
    // The text is copied through tarvo_set_error_copy because buffer dies when this function
    // returns.
    char buffer[256];
    // GNU strerror_r: the text may or may not be placed in buffer.
    const char *text = strerror_r(err, buffer, sizeof buffer);
    tarvo_set_error_copy(text ? text : "Unknown error");
}

namespace {

// Frees the session before the credentials it uses. Each pointer is nulled, so a second call does
// nothing.
void releaseTls()
{
    ConnectionState &s = state();
    if (s.session) {
        gnutls_deinit(s.session);
        s.session = nullptr;
    }
    if (s.xcred) {
        gnutls_certificate_free_credentials(s.xcred);
        s.xcred = nullptr;
    }
}

}  // namespace

// The close alert is sent only with a TLS session, an open socket and the caller's consent.
// GNUTLS_SHUT_WR does not wait for the peer's answer. Afterwards sockfd is -1, which is what
// tarvo_connected reads.
void dropConnection(bool sendBye)
{
    ConnectionState &s = state();
    if (s.session && s.sockfd >= 0 && sendBye)
        gnutls_bye(s.session, GNUTLS_SHUT_WR);
    if (s.sockfd >= 0) {
        ::close(s.sockfd);
        s.sockfd = -1;
    }
    releaseTls();
    resetStream();
}

namespace {

// The same limit applies to receiving and sending. For example, 2500 ms gives tv_sec 2 and tv_usec
// 500000. A zero timeval means no time-out at all.
bool applyTimeouts(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Lets unique_ptr free the address list on every return path.
struct AddrInfoFree {
    void operator()(addrinfo *p) const { freeaddrinfo(p); }
};

// Plain TCP connect to the first address that accepts.
int plainConnect(const char *host, const char *service, const char *address)
{
    ConnectionState &s = state();
    tarvo_debug("Connect");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Only IPv4 is resolved. A given address replaces host here, while host still names the server
    // for the certificate check in tlsConnect.
    const int rc = getaddrinfo(address ? address : host, service, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    if (rc != 0) {
        if (rc == EAI_SYSTEM)
            setSystemError(errno);
        else
            tarvo_set_error(gai_strerror(rc));
        return TARVO_ERESOLVE;
    }
    // This is the result when no address connects. It stays TARVO_EGENERAL if every socket() call
    // failed or the list was empty. It becomes TARVO_ECONNECT once a socket was made and then
    // failed.
    int pending = TARVO_EGENERAL;
    for (addrinfo *a = list.get(); a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor from passing into programs started by exec.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            setSystemError(errno);
            continue;
        }
        // A refused time-out leaves the socket blocking without limit, which
        // the caller never asked for: count it as a failed attempt.
        bool ok = applyTimeouts(fd, s.timeout);
        if (ok) {
            // The receive buffer is set before connect so that it applies to the connection from
            // its handshake on.
            const int size = kSocketReceiveBuffer;
            ok = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
        }
        if (ok) {
            int r;
            do {
                r = ::connect(fd, a->ai_addr, a->ai_addrlen);
            } while (r != 0 && errno == EINTR);
            ok = r == 0;
        }
        if (!ok) {
            setSystemError(errno);
            ::close(fd);
            pending = TARVO_ECONNECT;
            continue;
        }
        // A request goes out as a run of TLS records and the reply is
        // waited for at once: holding back the last small segment until
        // the peer's delayed acknowledgement would stall every request.
        // Only a speed matter, so a refusal is of no consequence.
        const int noDelay = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        char text[INET_ADDRSTRLEN] = "?";
        // The cast holds because the family is forced to AF_INET.
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text);
        tarvo_info("Connecting to %s", text);
        s.sockfd = fd;
        // A successful connect clears the last error text.
        s.last_error = nullptr;
        return TARVO_OK;
    }
    return pending;
}

struct CrtFree {
    void operator()(gnutls_x509_crt_int *c) const { gnutls_x509_crt_deinit(c); }
};

// Checks the server's certificate chain against the root and its first
// certificate against host. NULL when it passes, else the failure's text.
const char *verifyCertificate(gnutls_session_t session, const char *host)
{
    unsigned int status = 0;
    const int rc = gnutls_certificate_verify_peers2(session, &status);
    if (rc < 0)
        return gnutls_strerror(rc);
    // The validity period is checked by the chain verification itself; its
    // failures get their own texts rather than the general one.
    if (status & GNUTLS_CERT_EXPIRED)
        return "The certificate has expired.";
    if (status & GNUTLS_CERT_NOT_ACTIVATED)
        return "The certificate is not yet activated.";
    if (status & GNUTLS_CERT_INVALID)
        return "The certificate is not trusted.";
    if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
        return "The certificate hasn't got a known issuer.";
    if (status & GNUTLS_CERT_REVOKED)
        return "The certificate has been revoked.";
    // Any status bit not named above still fails as untrusted.
    if (status != 0)
        return "The certificate is not trusted.";
    if (gnutls_certificate_type_get(session) != GNUTLS_CRT_X509)
        return "Invalid server certificate type.";
    unsigned int count = 0;
    const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &count);
    if (!chain || count == 0)
        return "No certificate was found!.";
    const time_t now = time(nullptr);
    for (unsigned int i = 0; i < count; ++i) {
        gnutls_x509_crt_t raw = nullptr;
        if (gnutls_x509_crt_init(&raw) < 0)
            return "error in initialization of X509.";
        std::unique_ptr<gnutls_x509_crt_int, CrtFree> cert(raw);
        if (gnutls_x509_crt_import(cert.get(), &chain[i], GNUTLS_X509_FMT_DER) < 0)
            return "error parsing certificate.";
        if (gnutls_x509_crt_get_expiration_time(cert.get()) < now)
            return "The certificate has expired.";
        if (gnutls_x509_crt_get_activation_time(cert.get()) > now)
            return "The certificate is not yet activated.";
        if (i == 0 && !gnutls_x509_crt_check_hostname(cert.get(), host))
            return "The certificate's owner does not match hostname.";
    }
    return nullptr;
}

// Used only before the socket exists. It releases the TLS objects and leaves sockfd alone.
int tlsFailure(int rc)
{
    tarvo_set_error(gnutls_strerror(rc));
    releaseTls();
    return TARVO_ETLS;
}

// Builds credentials with the one root, then a session with priorities and credentials. Then come
// TCP, the handshake and the certificate check. Each failure frees what was built so far.
int tlsConnect(const char *host, const char *service, const char *address)
{
    ConnectionState &s = state();
    // Frees objects left from an earlier session before new ones are allocated into the same
    // fields.
    releaseTls();
    int rc = gnutls_certificate_allocate_credentials(&s.xcred);
    if (rc < 0)
        return tlsFailure(rc);
    const gnutls_datum_t root{const_cast<unsigned char *>(CA_DATA), CA_LEN};
    rc = gnutls_certificate_set_x509_trust_mem(s.xcred, &root, GNUTLS_X509_FMT_DER);
    if (rc < 0)
        return tlsFailure(rc);
    // The return counts the certificates loaded, so 1 means the root was read. For example, 0
    // fails here.
    if (rc != 1) {
        // Exactly the compiled-in root, or nothing at all.
        tarvo_set_error("error parsing certificate.");
        releaseTls();
        return TARVO_ETLS;
    }
    if (vexlorns_testRootWarningDue())
        tarvo_warning("%s", VEXLORNS_TEST_ROOT_WARNING);
    // GNUTLS_NO_SIGNAL sends with MSG_NOSIGNAL, so a closed peer gives an error instead of
    // SIGPIPE, as on the plain path.
    rc = gnutls_init(&s.session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    if (rc < 0)
        return tlsFailure(rc);
    rc = gnutls_priority_set_direct(s.session, "PERFORMANCE", nullptr);
    if (rc < 0)
        return tlsFailure(rc);
    rc = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.xcred);
    if (rc < 0)
        return tlsFailure(rc);

    const int connected = plainConnect(host, service, address);
    // plainConnect has already set the error text. Only the TLS objects remain to free.
    if (connected != TARVO_OK) {
        releaseTls();
        return connected;
    }
    gnutls_transport_set_int(s.session, s.sockfd);
    // Only an interrupted handshake is retried. A socket time-out ends it as a failure.
    do {
        rc = gnutls_handshake(s.session);
    } while (rc == GNUTLS_E_INTERRUPTED);
    const char *failure = nullptr;
    if (rc < 0)
        failure = gnutls_strerror(rc);
    else
        failure = verifyCertificate(s.session, host);
    if (failure) {
        dropConnection(true);
        tarvo_set_error(failure);
        return TARVO_ETLS;
    }
    return TARVO_OK;
}

}  // namespace
}  // namespace tarvo

using namespace tarvo;

// Stores only the pointer, so the text must outlive the next call. Static texts and
// gnutls_strerror results are passed this way, and others go through tarvo_set_error_copy.
void tarvo_set_error(const char *text) { state().last_error = text; }

void tarvo_set_error_copy(const std::string &text)
{
    ConnectionState &s = state();
    s.s_last_error = text;
    // The copy in s_last_error owns the text, so last_error stays valid until the next copy.
    s.last_error = s.s_last_error.c_str();
}

int tarvo_init(int useTls)
{
    ConnectionState &s = state();
    s.tls_enabled = useTls;
    // tls_global ensures gnutls_global_init runs once however often init is called.
    if (useTls && !s.tls_global) {
        const int rc = gnutls_global_init();
        if (rc < 0) {
            tarvo_set_error(gnutls_strerror(rc));
            return TARVO_ETLS;
        }
        s.tls_global = true;
    }
    // tls_enabled already holds the new mode, so useTls decides whether a close alert goes out.
    if (s.sockfd >= 0)
        dropConnection(useTls != 0);
    s.sockfd = -1;
    // Every init resets the time-out to the default.
    tarvo_set_timeout(kDefaultTimeoutMs);
    return TARVO_OK;
}

int tarvo_send(const void *data, size_t length)
{
    ConnectionState &s = state();
    if (s.sockfd < 0) {
        tarvo_set_error("Not connected. Sending is impossible.");
        return TARVO_ENOTCONN;
    }
    const auto *p = static_cast<const std::uint8_t *>(data);
    // Partial writes advance p until every byte is sent. A time-out returns without dropping the
    // connection.
    size_t left = length;
    while (left > 0) {
        if (s.tls_enabled && s.session) {
            const ssize_t n = gnutls_record_send(s.session, p, left);
            if (n == 0) {
                dropConnection(true);
                tarvo_set_error("send() returned 0. Possible infinite loop.");
                return TARVO_EIO;
            }
            if (n < 0) {
                const int rc = static_cast<int>(n);
                tarvo_set_error(gnutls_strerror(rc));
                if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
                    return TARVO_ETIMEOUT;
                // A TLS session that failed cannot carry another record.
                const char *text = state().last_error;
                dropConnection(false);
                tarvo_set_error(text);
                return TARVO_EIO;
            }
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(s.sockfd, p, left, MSG_NOSIGNAL);
        if (n == 0) {
            dropConnection(false);
            tarvo_set_error("send() returned 0. Possible infinite loop.");
            return TARVO_EIO;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            setSystemError(err);
            if (err == EAGAIN || err == EWOULDBLOCK)
                return TARVO_ETIMEOUT;
            // Only errors meaning the connection is gone drop it. Others leave the socket to the
            // caller.
            if (err == ECONNRESET || err == ENOTCONN || err == EPIPE)
                dropConnection(false);
            return TARVO_EIO;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return TARVO_OK;
}

// Makes one read of up to capacity bytes and returns the count or a negative code. It does not
// loop to fill the buffer.
long tarvo_receive(void *buffer, size_t capacity)
{
    ConnectionState &s = state();
    if (s.tls_enabled) {
        if (s.sockfd < 0 || !s.session) {
            tarvo_set_error("Not connected. Receiving is impossible.");
            return TARVO_ENOTCONN;
        }
        ssize_t n;
        do {
            n = gnutls_record_recv(s.session, buffer, capacity);
        } while (n == GNUTLS_E_INTERRUPTED);
        // A record read of 0 means the peer closed the TLS session.
        if (n == 0) {
            dropConnection(true);
            tarvo_set_error("Disconnected.");
            return TARVO_ENOTCONN;
        }
        if (n < 0) {
            const int rc = static_cast<int>(n);
            tarvo_set_error(gnutls_strerror(rc));
            if (rc == GNUTLS_E_AGAIN)
                return TARVO_ETIMEOUT;
            // A non-fatal gnutls error returns TARVO_EIO but keeps the session.
            if (gnutls_error_is_fatal(rc)) {
                const char *text = s.last_error;
                dropConnection(false);
                tarvo_set_error(text);
            }
            return TARVO_EIO;
        }
        return static_cast<long>(n);
    }
    tarvo_debug("Recv call");
    if (s.sockfd < 0) {
        tarvo_set_error("Not connected. Receiving is impossible.");
        return TARVO_ENOTCONN;
    }
    ssize_t n;
    do {
        n = ::recv(s.sockfd, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int err = errno;
        setSystemError(err);
        if (err == EAGAIN || err == EWOULDBLOCK)
            return TARVO_ETIMEOUT;
        if (err == ENOTCONN || err == ECONNRESET)
            dropConnection(false);
        return TARVO_EIO;
    }
    // With capacity 0, a 0 return says nothing about the peer, so the socket is kept.
    if (n == 0 && capacity > 0) {
        // The peer closed: nothing more will come on this connection.
        dropConnection(false);
    }
    return static_cast<long>(n);
}

extern "C" {

TARVO_EXPORT int tarvo_set_timeout(int milliseconds)
{
    ConnectionState &s = state();
    tarvo_debug("Set TO");
    // The value is stored for later connects and applied at once if a socket is open.
    s.timeout = milliseconds;
    if (s.sockfd >= 0 && !applyTimeouts(s.sockfd, milliseconds)) {
        setSystemError(errno);
        return TARVO_EIO;
    }
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_connect(const char *host, const char *service, const char *address)
{
    ConnectionState &s = state();
    // A new connection starts a new stream: nothing of the old one may be
    // read as the answer to a request on this one.
    if (s.sockfd >= 0 || s.session)
        dropConnection(s.sockfd >= 0);
    resetStream();
    // Checked after the drop, so an invalid call still ends the old connection.
    if (!host || !service) {
        tarvo_set_error("Invalid server address.");
        return TARVO_EGENERAL;
    }
    if (s.tls_enabled)
        return tlsConnect(host, service, address);
    return plainConnect(host, service, address);
}

TARVO_EXPORT int tarvo_close(void)
{
    ConnectionState &s = state();
    // In TLS mode the call succeeds even with nothing connected.
    if (s.tls_enabled) {
        dropConnection(true);
        return TARVO_OK;
    }
    if (s.sockfd < 0) {
        tarvo_set_error("Not connected. Closing is impossible.");
        return TARVO_ENOTCONN;
    }
    const int fd = s.sockfd;
    // sockfd is cleared before close, so a failing close still leaves the library disconnected.
    s.sockfd = -1;
    resetStream();
    if (::close(fd) != 0) {
        setSystemError(errno);
        return TARVO_EIO;
    }
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_connected(void) { return state().sockfd >= 0 ? 1 : 0; }

// The pointer stays valid only until the next error is set.
TARVO_EXPORT const char *tarvo_get_last_error(void) { return state().last_error; }

TARVO_EXPORT void tarvo_pcleanup(void)
{
    ConnectionState &s = state();
    // Sends the close alert only in TLS mode.
    dropConnection(s.tls_enabled != 0);
    // Only the start this library made is ended: the TLS library counts
    // its users.
    if (s.tls_global) {
        gnutls_global_deinit();
        s.tls_global = false;
    }
}

}  // extern "C"
