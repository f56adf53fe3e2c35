// The TLS client of a session: GnuTLS anchored in the compiled-in root only,
// with peer and host-name verification after every handshake.
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "vexlorns.h"

using namespace vexlorns::detail;

namespace {

// Hands the loaded client certificate to a server that asks for one.
int certCallback(gnutls_session_t session, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
                 gnutls_pcert_st **pcert, unsigned int *pcertLength, gnutls_privkey_t *key)
{
    // The record comes from gnutls_session_set_ptr in tls_init. A certificate is answered only for
    // the X.509 type and only when both a key and a loaded pcert exist. Otherwise -1 is returned,
    // which GnuTLS takes as an error.
    auto *tls = static_cast<vexlorns_tls *>(gnutls_session_get_ptr(session));
    if (!tls || !tls->key || !tls->pcertLoaded ||
        gnutls_certificate_type_get2(session, GNUTLS_CTYPE_OURS) != GNUTLS_CRT_X509)
        return -1;
    *pcert = &tls->pcert;
    *pcertLength = 1;
    *key = tls->key;
    // One certificate is handed over, with no chain behind it.
    return 0;
}

// Stores gnutls_strerror's text for the code in lastError and maps every GnuTLS failure to the
// single VEXLORNS_ETLS code. The text is static, so nothing is allocated.
int tlsFailure(vexlorns_session *session, int rc)
{
    session->lastError = gnutls_strerror(rc);
    return VEXLORNS_ETLS;
}

}  // namespace

namespace vexlorns::detail {

// Sends a close_notify only while both a socket and a GnuTLS session exist. With bothWays,
// GNUTLS_SHUT_RDWR also waits for the peer's alert. GNUTLS_SHUT_WR only sends ours, which suits
// error paths where the peer may be gone. The socket itself is left to the caller.
void tlsClose(vexlorns_session *session, bool bothWays)
{
    if (session->socket >= 0 && session->tls && session->tls->session)
        gnutls_bye(session->tls->session, bothWays ? GNUTLS_SHUT_RDWR : GNUTLS_SHUT_WR);
}

}  // namespace vexlorns::detail

extern "C" {

// May run again on a session whose TLS record exists: the global init and the allocation happen
// only on first use, and credentials and the GnuTLS session are created only when missing. A
// failure part way leaves the record for tls_cleanup to release.
int tls_init(vexlorns_session *session)
{
    int rc;
    if (!session->tls) {
        // One global use per TLS record, ended by tls_cleanup with the record.
        if ((rc = gnutls_global_init()) < 0)
            return tlsFailure(session, rc);
        session->tls = static_cast<vexlorns_tls *>(calloc(1, sizeof(vexlorns_tls)));
        if (!session->tls) {
            // Balances the gnutls_global_init just made, since there is no record for tls_cleanup
            // to end it with.
            gnutls_global_deinit();
            return tlsFailure(session, GNUTLS_E_MEMORY_ERROR);
        }
    }
    vexlorns_tls *tls = session->tls;
    if (!tls->credentials && (rc = gnutls_certificate_allocate_credentials(&tls->credentials)) < 0) {
        // Reset so that a later call or tls_cleanup never sees a half-built handle.
        tls->credentials = nullptr;
        return tlsFailure(session, rc);
    }
    // The only trust anchor is the compiled-in DER certificate; no system store is added, so only
    // chains ending in it verify.
    gnutls_datum_t root = {const_cast<unsigned char *>(CA_DATA), CA_LEN};
    rc = gnutls_certificate_set_x509_trust_mem(tls->credentials, &root, GNUTLS_X509_FMT_DER);
    if (rc < 0)
        return tlsFailure(session, rc);
    // The call returns how many certificates were added. Zero means the built-in data held none
    // and there would be nothing to verify against, so it is refused.
    if (rc == 0)
        return tlsFailure(session, GNUTLS_E_NO_CERTIFICATE_FOUND);
    if (!tls->session) {
        // GNUTLS_NO_SIGNAL: a peer that goes away must not raise SIGPIPE.
        if ((rc = gnutls_init(&tls->session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL)) < 0) {
            // Reset for the same reason as the credentials above.
            tls->session = nullptr;
            return tlsFailure(session, rc);
        }
    }
    // GnuTLS's PERFORMANCE priority string is applied on every call, also to an existing session.
    if ((rc = gnutls_priority_set_direct(tls->session, "PERFORMANCE", nullptr)) < 0)
        return tlsFailure(session, rc);
    if ((rc = gnutls_credentials_set(tls->session, GNUTLS_CRD_CERTIFICATE, tls->credentials)) < 0)
        return tlsFailure(session, rc);
    // Lets certCallback find this record from the GnuTLS session.
    gnutls_session_set_ptr(tls->session, tls);
    // No socket yet: -1 stays until tls_connect installs the connected descriptor.
    gnutls_transport_set_int(tls->session, -1);
    return VEXLORNS_OK;
}

// Needs tls_init first. The steps run in order: optional client keys, SNI host name, target
// recorded, old socket dropped, proxy tunnel or direct connect, handshake, certificate check. Each
// failure after the socket exists drops it again, so the session is left unconnected.
int tls_connect(vexlorns_session *session, const char *host, const char *port, const char *certFile,
                const char *keyFile)
{
    vexlorns_tls *tls = session->tls;
    if (!tls || !tls->session)
        return tlsFailure(session, GNUTLS_E_INVALID_SESSION);
    if (!host || !port) {
        session->lastError = gai_strerror(EAI_NONAME);
        return VEXLORNS_ERESOLVE;
    }

    // Client keys are used only when both paths are given; one alone is ignored.
    if (certFile && keyFile) {
        int rc = load_keys(session, certFile, keyFile);
        if (rc != VEXLORNS_OK)
            return rc;
        rc = gnutls_certificate_set_key(tls->credentials, nullptr, 0, &tls->pcert, 1, tls->key);
        if (rc < 0)
            return tlsFailure(session, rc);
        // From here the credentials hold the certificate and key, so tls_cleanup must not free
        // them itself.
        tls->keysInCredentials = 1;
        gnutls_certificate_set_retrieve_function2(tls->credentials, certCallback);
    }

    int rc = gnutls_server_name_set(tls->session, GNUTLS_NAME_DNS, host, strlen(host));
    if (rc < 0)
        return tlsFailure(session, rc);

    // The session records the target, not any proxy it may go through.
    if (!rememberTarget(session, host, port)) {
        session->lastError = "Cannot allocate memory.";
        return VEXLORNS_ENOMEM;
    }
    // Any earlier connection is closed before the new one is made.
    dropSocket(session);
    // Inside the tunnel the peer is the target itself, so HTTP requests keep
    // the origin form: the via-proxy flag stays clear.
    session->viaProxy = 0;
    // A false result from the proxy attempt falls back to a direct connection; only a failing
    // direct connect ends the call here.
    if (!connectThroughProxy(session, host, port)) {
        rc = directConnect(session, host, port);
        if (rc != VEXLORNS_OK)
            return rc;
    }

    gnutls_transport_set_int(tls->session, session->socket);
    Deadline deadline;
    if (!startDeadline(deadline, session->timeout)) {
        dropSocket(session);
        session->lastError = "Error calling gettimeofday()";
        return VEXLORNS_ESOCKET;
    }
    // Only GNUTLS_E_INTERRUPTED is retried, and only until the session timeout passes; any other
    // negative code, or an interruption after the deadline, fails the connect.
    do {
        rc = gnutls_handshake(tls->session);
    } while (rc == GNUTLS_E_INTERRUPTED && !passed(deadline));
    if (rc < 0) {
        tlsClose(session, false);
        dropSocket(session);
        return tlsFailure(session, rc);
    }
    // _verify_certificate yields null on success, or a text saying why the peer's chain or host
    // name was rejected.
    if (const char *text = _verify_certificate(tls->session, host)) {
        tlsClose(session, false);
        dropSocket(session);
        session->lastError = text;
        return VEXLORNS_ETLS;
    }
    // Clears any error text left from an earlier call.
    session->lastError = nullptr;
    return VEXLORNS_OK;
}

// Sending zero bytes on an open socket succeeds at once. With no socket it still goes through
// beginTransfer, which reports the not-connected error.
int tls_send(vexlorns_session *session, const void *data, size_t length)
{
    if (length == 0 && session->socket >= 0)
        return VEXLORNS_OK;
    Deadline deadline;
    if (const int rc = beginTransfer(session, deadline, "Not connected. Sending is impossible."); rc != VEXLORNS_OK)
        return rc;
    const auto *p = static_cast<const unsigned char *>(data);
    size_t left = length;
    // gnutls_record_send may take fewer bytes than asked, so the loop advances by each count until
    // all are out. For example, 20000 bytes could go as 16384 and then 3616.
    while (left > 0) {
        const ssize_t n = gnutls_record_send(session->tls->session, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        // A zero count would never advance the loop, so it is treated as a broken connection and
        // the socket is dropped.
        if (n == 0) {
            session->lastError = "send() returned 0. Possible infinite loop.";
            tlsClose(session, false);
            dropSocket(session);
            return VEXLORNS_ESOCKET;
        }
        if (n == GNUTLS_E_INTERRUPTED && !passed(deadline))
            continue;
        // Other errors keep the socket; only lastError and the ETLS code report them.
        return tlsFailure(session, static_cast<int>(n));
    }
    return VEXLORNS_OK;
}

// Returns the count of decrypted bytes, at most capacity, or a negative VEXLORNS code; the long
// return type carries both.
long tls_receive(vexlorns_session *session, void *buffer, size_t capacity)
{
    Deadline deadline;
    if (const int rc = beginTransfer(session, deadline, "Not connected. Receiving is impossible."); rc != VEXLORNS_OK)
        return rc;
    for (;;) {
        const ssize_t n = gnutls_record_recv(session->tls->session, buffer, capacity);
        if (n > 0)
            return n;
        // Zero means the peer closed the TLS stream. The socket is dropped, so later calls see no
        // connection.
        if (n == 0) {
            tlsClose(session, false);
            dropSocket(session);
            session->lastError = "Disconnected.";
            return VEXLORNS_ENOTCONN;
        }
        if (n == GNUTLS_E_INTERRUPTED && !passed(deadline))
            continue;
        return tlsFailure(session, static_cast<int>(n));
    }
}

// Unlike the error paths, a disconnect asks for the full two-way close before the socket is
// closed. It always reports success.
int tls_disconnect(vexlorns_session *session)
{
    tlsClose(session, true);
    if (session->socket >= 0)
        _vexlorns_close(session);
    return VEXLORNS_OK;
}

// Order matters: the alert goes out while the socket is open, the GnuTLS session ends before the
// credentials it uses, and gnutls_global_deinit runs last, once per record, matching the init in
// tls_init.
void tls_cleanup(vexlorns_session *session)
{
    if (session->socket >= 0) {
        tlsClose(session, false);
        // tlsClose leaves the socket open, so it is checked again before closing.
        if (session->socket >= 0)
            _vexlorns_close(session);
    }
    vexlorns_tls *tls = session->tls;
    if (tls) {
        if (tls->session)
            gnutls_deinit(tls->session);
        // Key and certificate are freed here only when tls_connect did not hand them to the
        // credentials.
        if (!tls->keysInCredentials) {
            if (tls->pcertLoaded)
                gnutls_pcert_deinit(&tls->pcert);
            if (tls->key)
                gnutls_privkey_deinit(tls->key);
        }
        if (tls->credentials)
            gnutls_certificate_free_credentials(tls->credentials);
        free(tls);
        session->tls = nullptr;
        gnutls_global_deinit();
    }
    session->tlsEnabled = 0;
}

// Prints the negotiated key exchange, protocol, certificate type, cipher and MAC of a finished
// handshake, with "unknown" where GnuTLS gives no name.
void print_info(gnutls_session_t session)
{
    const char *kx = gnutls_kx_get_name(gnutls_kx_get(session));
    const char *protocol = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
    const char *certType = gnutls_certificate_type_get_name(gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS));
    const char *cipher = gnutls_cipher_get_name(gnutls_cipher_get(session));
    const char *mac = gnutls_mac_get_name(gnutls_mac_get(session));
    printf("- Key Exchange: %s\n", kx ? kx : "unknown");
    printf("- Protocol: %s\n", protocol ? protocol : "unknown");
    printf("- Certificate Type: %s\n", certType ? certType : "unknown");
    // Record compression no longer exists in TLS.
    printf("- Compression: %s\n", "NULL");
    printf("- Cipher: %s\n", cipher ? cipher : "unknown");
    printf("- MAC: %s\n", mac ? mac : "unknown");
}

// Prints the message as given, without adding a line end.
void tls_log(int level, const char *message) { printf("TLS %d: %s", level, message); }

}  // extern "C"
