/* Network session layer: one session per connection over TCP, optionally
 * through an HTTP proxy tunnel and optionally under a TLS client anchored in
 * the compiled-in root certificate `CA_DATA` alone. Sends and receives raw
 * bytes with a time-out, frames messages as HTTP/1.1 in HTTP mode, and keeps
 * the last error as a constant text.
 *
 * Not exported from any library: each deliverable links its own copy (a
 * static library with hidden symbols). A session belongs to one thread at a
 * time. Results: 0 success, negative codes below. */
#ifndef VEXLORNS_H
#define VEXLORNS_H

#include <stddef.h>
#include <stdint.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEXLORNS_OK = 0,
    VEXLORNS_ENOSOCKET = -1, /* no socket for any resolved address */
    VEXLORNS_ENOTCONN = -2,  /* not connected, or the TLS peer closed */
    VEXLORNS_ERESOLVE = -3,  /* host name does not resolve */
    VEXLORNS_ECONNECT = -4,  /* every address failed to connect */
    VEXLORNS_ESOCKET = -5,   /* socket or clock failure, broken connection */
    VEXLORNS_ETIMEOUT = -6,  /* plain send or receive timed out */
    VEXLORNS_ETLS = -7,      /* TLS set-up, handshake, verification, I/O */
    VEXLORNS_EPROTOCOL = -8, /* encoding, decoding, proxy answer, ping */
    VEXLORNS_EBUFFER = -9,   /* buffer missing or too small */
    VEXLORNS_ENOPROXY = -10, /* no proxy configured */
    VEXLORNS_ENOMEM = -255   /* out of memory; proxy settings failure */
};

#define VEXLORNS_DEFAULT_TIMEOUT 10000
#define VEXLORNS_BUFFER_SIZE 1048576

/* The compiled-in root certificate (DER), the only trust anchor of TLS. */
extern const unsigned char CA_DATA[];
extern const unsigned int CA_LEN;
/* Nonzero when CA_DATA is the test root the build made itself, whose
 * private key lies in the build tree (HALVANE_ROOT_CA_FILE left at its
 * default). */
extern const int CA_IS_TEST_ROOT;

/* What a deliverable logs, at warning level under its own component, when
 * it anchors a channel in the test root. */
#define VEXLORNS_TEST_ROOT_WARNING                                                                                     \
    "This build trusts the test root certificate it made itself, whose private key lies in the build tree: "           \
    "it is fit for tests only (HALVANE_ROOT_CA_FILE names the root of real servers)"
/* Nonzero exactly once in a deliverable, at the first channel it anchors in
 * CA_DATA while that is the test root; the caller then logs
 * VEXLORNS_TEST_ROOT_WARNING. Safe from any thread. */
int vexlorns_testRootWarningDue(void);

/* TLS state of a session, allocated once by tls_init. */
typedef struct vexlorns_tls {
    gnutls_session_t session;
    gnutls_certificate_credentials_t credentials;
    gnutls_pcert_st pcert; /* client certificate, empty unless loaded */
    gnutls_privkey_t key;  /* client key, NULL unless loaded */
    int pcertLoaded;       /* pcert holds a certificate */
    int keysInCredentials; /* pcert and key now belong to the credentials */
} vexlorns_tls;

/* Decoding state of one HTTP response (reset for each message). */
typedef struct vexlorns_http_state {
    int statusRead;       /* the status line has been consumed */
    int headRead;         /* the head has been consumed */
    int status;           /* the status of the response being read */
    size_t contentLength; /* announced body length, 0 when none */
    int tooLarge;         /* the announced body can never fit in the receive buffer */
} vexlorns_http_state;

typedef struct vexlorns_session {
    int socket;            /* -1 when not connected */
    int timeout;           /* milliseconds; default 10000 */
    const char *lastError; /* constant text, never freed */
    vexlorns_tls *tls;     /* NULL without TLS */
    int tlsEnabled;
    uint64_t sessionIdCounter;                      /* next sessionID of a message, 0 until drawn */
    uint64_t transparentIdCounter;                  /* next transparentID, 0 until drawn */
    unsigned char buffer[VEXLORNS_BUFFER_SIZE + 1]; /* received, not yet consumed; zero-terminated */
    unsigned char *fill;                            /* end of the buffered bytes */
    unsigned char *bufferEnd;                       /* buffer + VEXLORNS_BUFFER_SIZE */
    void *pending;                                  /* message being decoded, NULL when none; the
                                          message stream decodes each envelope once it
                                          is buffered whole and leaves this NULL */
    int httpMode;
    int viaProxy; /* HTTP-mode session tunnelled through a proxy */
    char *host;   /* host of the last connect */
    char *port;   /* port text of the last connect */
    /* Releases `pending`; set by the message stream that allocates it. */
    void (*releasePending)(void *message);
    vexlorns_http_state http;
} vexlorns_session;

/* Session operations. */
vexlorns_session *vexlorns_init(int useTls);
int vexlorns_set_timeout(vexlorns_session *session, int milliseconds);
int vexlorns_connect(vexlorns_session *session, const char *host, const char *port, const char *certFile,
                     const char *keyFile);
int vexlorns_connect_http(vexlorns_session *session, const char *host, const char *port, const char *certFile,
                          const char *keyFile);
int vexlorns_send(vexlorns_session *session, const void *data, size_t length);
/* Bytes received (>= 1), 0 when a plain peer closed, else a code. */
long vexlorns_receive(vexlorns_session *session, void *buffer, size_t capacity);
int vexlorns_connected(vexlorns_session *session);
int vexlorns_close(vexlorns_session *session);
int vexlorns_cleanup(vexlorns_session *session);
const char *vexlorns_get_last_error(vexlorns_session *session);
void vexlorns_set_error(vexlorns_session *session, const char *text);
int vexlorns_printSession(vexlorns_session *session, char *buffer, size_t size);
/* Sends a ping ("I" under sessionID 0) and waits for its "O" answer with the
 * same transparentID: 0, -8 for any other answer, or the send's or the
 * receive's code. Implemented with the message stream (vexlorns_stream.h). */
int vexlorns_ping(vexlorns_session *session);

/* Plain and TLS paths behind vexlorns_connect/send/receive. */
int _vexlorns_connect(vexlorns_session *session, const char *host, const char *port);
int _vexlorns_send(vexlorns_session *session, const void *data, size_t length);
long _vexlorns_receive(vexlorns_session *session, void *buffer, size_t capacity);
int _vexlorns_close(vexlorns_session *session);
int tls_init(vexlorns_session *session);
int tls_connect(vexlorns_session *session, const char *host, const char *port, const char *certFile,
                const char *keyFile);
int tls_send(vexlorns_session *session, const void *data, size_t length);
long tls_receive(vexlorns_session *session, void *buffer, size_t capacity);
int tls_disconnect(vexlorns_session *session);
void tls_cleanup(vexlorns_session *session);

/* Certificates and keys; also used by TLS channels of other libraries. */
const char *_verify_certificate(gnutls_session_t session, const char *host);
int _load_keys(gnutls_pcert_st *cert, gnutls_privkey_t *key, const char *certFile, const char *keyFile);
int _load_keys_mem(gnutls_pcert_st *cert, gnutls_privkey_t *key, const unsigned char *certData, unsigned int certLength,
                   const unsigned char *keyData, long keyLength);
int verify_certificate(vexlorns_session *session, const char *host);
int load_keys(vexlorns_session *session, const char *certFile, const char *keyFile);
/* Diagnostics to standard output; not called by the suite. */
void print_info(gnutls_session_t session);
void tls_log(int level, const char *message);

/* HTTP/1.1 framing of HTTP mode. */
enum {
    VEXLORNS_HTTP_FAILED = -1,
    VEXLORNS_HTTP_MORE = 0, /* more bytes needed */
    VEXLORNS_HTTP_BODY = 1  /* head consumed; the body is buffered */
};
/* Writes the request head for a body of bodyLength bytes: origin form
 * "POST /<hex> HTTP/1.1", absolute form through a proxy. Returns the head's
 * length (excluding the terminating zero) or -1 when it cannot be formatted;
 * a head that does not fit in size is truncated but its length returned. */
int vexlorns_http_format_head(vexlorns_session *session, size_t bodyLength, char *buffer, size_t size);
/* Sends head and body with one vexlorns_send. */
int vexlorns_http_send(vexlorns_session *session, const void *body, size_t length);
void vexlorns_http_reset(vexlorns_session *session);
/* Reads response heads from data: interim 100 responses are skipped, the
 * final head is consumed and VEXLORNS_HTTP_BODY returned once at least the
 * announced body length is buffered behind it. *consumed receives the bytes
 * of heads read by this call (they are no longer needed). The state lives
 * in the session until vexlorns_http_reset. */
int vexlorns_http_decode(vexlorns_session *session, const unsigned char *data, size_t length, size_t *consumed);

#ifdef __cplusplus
}
#endif

#endif
