// Making a channel and connecting it: the peer's addresses, tried in turn
// and no sooner than the rotation pacing allows; the TLS credentials (the
// maker's compiled-in root, the system's trust store or a CA file, a client
// certificate); the handshake with the check of the peer's certificate.
#include "agent/agent_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "vexlorns.h"

using namespace agent_internal;

namespace {

// What _load_keys and _load_keys_mem of the network session layer return
// when the private key cannot be read or imported (the certificate's
// failures have codes of their own).
constexpr int kLoadKeysBadKey = -2;

void becomeConnected(vexlor_channel_async *c)
{
    c->state = VEXLORA_STATE_CONNECTED;
    callChannel(c, VEXLORA_EVENT_CONNECTED);
}

}  // namespace

void agent_internal::tryNextAddress(vexlor_channel_async *c)
{
    int64_t now = nowMs();
    if (c->nextAddress >= c->addresses.size()) {
        if (c->addresses.empty() || now - c->lastRotationMs < vexlora_rotation_ms())
            return;
        c->nextAddress = 0;
        c->lastRotationMs = now;
    }
    const sockaddr_in &addr = c->addresses[c->nextAddress];
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        c->nextAddress++;
        return;
    }
    int size = kVexloraReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        VXTLOG(XLOG_ERROR, "%s: Cannot set receive buffer size: %s", c->name.c_str(), strerror(errno));
        ::close(fd);
        c->nextAddress++;
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
        VXTLOG(XLOG_INFO, "%s: Connecting to %s", c->name.c_str(), text);
        c->fd = fd;
        c->nextAddress++;
        c->state = VEXLORA_STATE_CONNECTING;
        return;
    }
    ::close(fd);
    c->nextAddress++;
}

void agent_internal::driveHandshake(vexlor_channel_async *c)
{
    int rc = gnutls_handshake(c->tlsSession);
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
        return;
    if (rc < 0) {
        VXTLOG(XLOG_WARNING, "%s: TLS handshake error (%d) %s", c->name.c_str(), rc, gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    if (c->verify) {
        if (const char *why = _verify_certificate(c->tlsSession, c->host.c_str())) {
            VXTLOG(XLOG_WARNING, "%s: Peer certificate is invalid. %s", c->name.c_str(), why);
            c->handshakeDone = true;
            channelClose(c, true);
            return;
        }
    } else {
        VXTLOG(XLOG_WARNING, "%s: Peer certificate verification is disabled.", c->name.c_str());
    }
    c->handshakeDone = true;
    VXTLOG(XLOG_INFO, "%s: TLS handshake done", c->name.c_str());
    becomeConnected(c);
}

void agent_internal::finishConnect(vexlor_channel_async *c)
{
    int error = 0;
    socklen_t len = sizeof error;
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
        ::getpeername(c->fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0) {
        VXTLOG(XLOG_WARNING, "%s: Connection error: %s", c->name.c_str(), strerror(error ? error : errno));
        channelClose(c, false);
        return;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    VXTLOG(XLOG_WARNING, "%s: Connected to %s", c->name.c_str(), text);
    if (!c->tls) {
        becomeConnected(c);
        return;
    }
    // A server that goes away must not raise SIGPIPE in the host process.
    int rc = gnutls_init(&c->tlsSession, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_init (&c->tls_session, GNUTLS_CLIENT): (%d) %s", rc,
               gnutls_strerror(rc));
        c->tlsSession = nullptr;
        channelClose(c, false);
        return;
    }
    rc = gnutls_priority_set_direct(c->tlsSession, "PERFORMANCE", nullptr);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR,
               "GNUTLS ERROR in gnutls_priority_set_direct (c->tls_session, \"PERFORMANCE\", NULL): (%d) %s", rc,
               gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    rc = gnutls_credentials_set(c->tlsSession, GNUTLS_CRD_CERTIFICATE, c->credentials.get());
    if (rc < 0) {
        VXTLOG(XLOG_ERROR,
               "GNUTLS ERROR in gnutls_credentials_set (c->tls_session, GNUTLS_CRD_CERTIFICATE, c->xcred): (%d) %s", rc,
               gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    rc = gnutls_server_name_set(c->tlsSession, GNUTLS_NAME_DNS, c->host.c_str(), c->host.size());
    if (rc < 0) {
        VXTLOG(
            XLOG_ERROR,
            "GNUTLS ERROR in gnutls_server_name_set(c->tls_session, GNUTLS_NAME_DNS, c->hostname, strlen(c->hostname)): (%d) %s",
            rc, gnutls_strerror(rc));
        channelClose(c, false);
        return;
    }
    gnutls_transport_set_int(c->tlsSession, c->fd);
    c->state = VEXLORA_STATE_HANDSHAKE;
    driveHandshake(c);
}

namespace {

// A client certificate and key for a channel, from files or memory.
struct ClientKeys {
    bool fromFiles = true;
    const char *certFile = nullptr;
    const char *keyFile = nullptr;
    const unsigned char *cert = nullptr;
    unsigned int certLength = 0;
    const unsigned char *key = nullptr;
    long keyLength = 0;
};

int loadClientKeys(vexlor_channel_async *c, const ClientKeys &keys)
{
    const char *h = c->host.c_str(), *p = c->port.c_str();
    const bool missing = keys.fromFiles ? (keys.certFile == nullptr || keys.keyFile == nullptr)
                                        : (keys.cert == nullptr || keys.key == nullptr);
    if (missing) {
        VXTLOG(XLOG_ERROR,
               keys.fromFiles ? "%s:%s : Cert or key file not specified." : "%s:%s : Cert or key not specified.", h, p);
        return VEXLORA_ECREDENTIALS;
    }
    gnutls_pcert_st pcert{};
    gnutls_privkey_t pkey = nullptr;
    int rc = keys.fromFiles ? _load_keys(&pcert, &pkey, keys.certFile, keys.keyFile)
                            : _load_keys_mem(&pcert, &pkey, keys.cert, keys.certLength, keys.key, keys.keyLength);
    if (rc == kLoadKeysBadKey) {
        VXTLOG(XLOG_ERROR, keys.fromFiles ? "%s:%s : Cannot load key file." : "%s:%s : Cannot load key.", h, p);
        return VEXLORA_ECREDENTIALS;
    }
    if (rc != 0) {
        VXTLOG(XLOG_ERROR, "%s:%s : Cannot load client certificate.", h, p);
        return VEXLORA_ECREDENTIALS;
    }
    // The credentials take the certificate and the key; they are offered
    // when the server asks for an X.509 client certificate.
    rc = gnutls_certificate_set_key(c->credentials.get(), nullptr, 0, &pcert, 1, pkey);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_certificate_set_key(c->xcred,NULL,0,&c->pcrt,1,c->pkey): (%d) %s",
               rc, gnutls_strerror(rc));
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(pkey);
        return VEXLORA_ECREDENTIALS;
    }
    return VEXLORA_OK;
}

using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// Fresh credentials with nothing in them; null (the error logged) when
// GnuTLS cannot allocate them.
Credentials newCredentials()
{
    gnutls_certificate_credentials_t raw = nullptr;
    int rc = gnutls_certificate_allocate_credentials(&raw);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR, "GNUTLS ERROR in gnutls_certificate_allocate_credentials (&c->xcred): (%d) %s", rc,
               gnutls_strerror(rc));
        return nullptr;
    }
    return Credentials(raw, gnutls_certificate_free_credentials);
}

// Anchors of a channel that does not talk to the maker's own server: the
// system's trust store, plus a CA file when one is configured.
struct ChannelTrust {
    const char *caFile = nullptr;
};

void warnNoSystemTrust(const vexlor_channel_async *c, int rc)
{
    VXTLOG(XLOG_WARNING, "No system trust store for %s:%s: (%d) %s", c->host.c_str(), c->port.c_str(), rc,
           gnutls_strerror(rc));
}

void caFileError(const char *caFile, int rc)
{
    VXTLOG(XLOG_ERROR, "Cannot read trusted certificates from %s: (%d) %s", caFile, rc,
           rc < 0 ? gnutls_strerror(rc) : "no certificate");
}

// Loads the anchors into credentials of the channel's own, reading the CA
// file by its name: what a PKCS #11 URL or a file that cannot be read takes,
// so that whatever GnuTLS makes of it is what the channel gets.
int ownTrust(vexlor_channel_async *c, const ChannelTrust &trust)
{
    c->credentials = newCredentials();
    if (!c->credentials)
        return VEXLORA_ECREDENTIALS;
    int rc = gnutls_certificate_set_x509_system_trust(c->credentials.get());
    if (rc < 0)
        warnNoSystemTrust(c, rc);
    if (trust.caFile != nullptr && *trust.caFile != '\0') {
        rc = gnutls_certificate_set_x509_trust_file(c->credentials.get(), trust.caFile, GNUTLS_X509_FMT_PEM);
        if (rc <= 0) {
            caFileError(trust.caFile, rc);
            return VEXLORA_ECREDENTIALS;
        }
    }
    return VEXLORA_OK;
}

// The whole of a regular, non-empty file; false for anything else.
bool readCaFile(const char *path, std::string &bytes)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bytes.clear();
    char buffer[16384];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        ok = bytes.size() <= UINT_MAX;
    }
    ::close(fd);
    return ok && !bytes.empty();
}

// The system's store holds over a hundred certificates, and parsing it for
// every channel took a large share of the processor time of transfers that
// open many channels. Channels with the same anchors share one set of
// credentials instead: GnuTLS only reads them during a session, and every
// channel holds a reference of its own, so one freed never frees them under
// another. The CA file is still read for every channel and its bytes
// compared with those the shared credentials were made from: a file changed
// or replaced on disk is loaded anew, whatever its time stamps say. Entries
// are by CA file name ("" for the system's store alone); a load that fails
// is not kept. The system's store is not read again until the agent is
// deinitialised (its entries are dropped then).
struct SharedTrust {
    std::string caBytes;
    int systemRc = 0;
    Credentials credentials;
};

struct SharedTrustStore {
    std::mutex lock;
    std::map<std::string, SharedTrust> entries;
};

// Never destroyed: a deinitialisation from another static object's
// destructor at exit still finds it; vexlora_deinit empties it.
SharedTrustStore &sharedTrust()
{
    static SharedTrustStore *store = new SharedTrustStore;
    return *store;
}

int setTrust(vexlor_channel_async *c, const ChannelTrust &trust)
{
    const bool hasFile = trust.caFile != nullptr && *trust.caFile != '\0';
    std::string bytes;
    if (hasFile && (strncasecmp(trust.caFile, "pkcs11:", 7) == 0 || !readCaFile(trust.caFile, bytes)))
        return ownTrust(c, trust);
    const std::string key = hasFile ? trust.caFile : "";
    SharedTrustStore &store = sharedTrust();
    std::lock_guard<std::mutex> lock(store.lock);
    auto found = store.entries.find(key);
    if (found != store.entries.end() && found->second.caBytes == bytes) {
        if (found->second.systemRc < 0)
            warnNoSystemTrust(c, found->second.systemRc);
        c->credentials = found->second.credentials;
        return VEXLORA_OK;
    }
    Credentials credentials = newCredentials();
    if (!credentials)
        return VEXLORA_ECREDENTIALS;
    const int systemRc = gnutls_certificate_set_x509_system_trust(credentials.get());
    if (systemRc < 0)
        warnNoSystemTrust(c, systemRc);
    if (hasFile) {
        gnutls_datum_t datum{reinterpret_cast<unsigned char *>(bytes.data()), static_cast<unsigned int>(bytes.size())};
        int rc = gnutls_certificate_set_x509_trust_mem(credentials.get(), &datum, GNUTLS_X509_FMT_PEM);
        if (rc <= 0) {
            caFileError(trust.caFile, rc);
            store.entries.erase(key);
            return VEXLORA_ECREDENTIALS;
        }
    }
    c->credentials = credentials;
    store.entries[key] = SharedTrust{std::move(bytes), systemRc, std::move(credentials)};
    return VEXLORA_OK;
}

// The credentials of a new TLS channel: shared trust anchors for a host
// outside the maker's service, or credentials of its own (the maker's root,
// or anchors beside a client certificate, which is never shared).
int setCredentials(vexlor_channel_async *c, const ClientKeys *keys, const ChannelTrust *trust)
{
    if (trust != nullptr && keys == nullptr)
        return setTrust(c, *trust);
    if (trust != nullptr) {
        int rc = ownTrust(c, *trust);
        return rc != VEXLORA_OK ? rc : loadClientKeys(c, *keys);
    }
    c->credentials = newCredentials();
    if (!c->credentials)
        return VEXLORA_ECREDENTIALS;
    gnutls_datum_t ca{const_cast<unsigned char *>(CA_DATA), CA_LEN};
    int rc = gnutls_certificate_set_x509_trust_mem(c->credentials.get(), &ca, GNUTLS_X509_FMT_DER);
    if (rc < 0) {
        VXTLOG(XLOG_ERROR,
               "GNUTLS ERROR in gnutls_certificate_set_x509_trust_mem(c->xcred,&ca, GNUTLS_X509_FMT_DER): (%d) %s", rc,
               gnutls_strerror(rc));
        return VEXLORA_ECREDENTIALS;
    }
    if (vexlorns_testRootWarningDue())
        VXTLOG(XLOG_WARNING, "%s", VEXLORNS_TEST_ROOT_WARNING);
    return keys != nullptr ? loadClientKeys(c, *keys) : VEXLORA_OK;
}

int makeChannel(vexlor_channel_async **out, const char *host, const char *port, bool tls,
                vexlora_session_fn serverCallback, void *serverData, const char *address = nullptr,
                const ClientKeys *keys = nullptr, const ChannelTrust *trust = nullptr)
{
    if (out == nullptr || host == nullptr || port == nullptr)
        return VEXLORA_ENOMEM;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (::getaddrinfo(address ? address : host, port, &hints, &result) != 0 || result == nullptr)
        return VEXLORA_ERESOLVE;
    auto *c = new (std::nothrow) vexlor_channel_async;
    if (c == nullptr) {
        freeaddrinfo(result);
        return VEXLORA_ENOMEM;
    }
    for (addrinfo *a = result; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
            c->addresses.push_back(*reinterpret_cast<sockaddr_in *>(a->ai_addr));
    }
    freeaddrinfo(result);
    if (c->addresses.empty()) {
        delete c;
        return VEXLORA_ERESOLVE;
    }
    c->host = host;
    c->port = port;
    c->name = std::string(host) + ":" + port;
    c->tls = tls;
    c->serverCallback = serverCallback;
    c->serverData = serverData;
    c->nextSid = static_cast<uint64_t>(random());
    c->nextTid = static_cast<uint64_t>(random());
    c->lastRotationMs = nowMs();
    if (tls) {
        int rc = setCredentials(c, keys, trust);
        if (rc != VEXLORA_OK) {
            delete c;
            return rc;
        }
    }
    c->service = new vexlor_session_async;
    c->service->sid = 0;
    c->service->channel = c;
    c->service->callback = serviceCallback;
    c->state = VEXLORA_STATE_IDLE;
    {
        std::lock_guard<std::mutex> lock(channelsLock);
        channels.push_back(c);
    }
    *out = c;
    wake();
    return VEXLORA_OK;
}

}  // namespace

void agent_internal::dropSharedTrust()
{
    std::map<std::string, SharedTrust> dropped;
    SharedTrustStore &store = sharedTrust();
    std::lock_guard<std::mutex> lock(store.lock);
    dropped.swap(store.entries);
}

int vexlora_connect_tls(vexlor_channel_async **out, const char *host, const char *port,
                        vexlora_session_fn serverSessions, void *serverData)
{
    return makeChannel(out, host, port, true, serverSessions, serverData);
}

int vexlora_connect_tls_trust(vexlor_channel_async **out, const char *host, const char *port, const char *caFile)
{
    ChannelTrust trust;
    trust.caFile = caFile;
    return makeChannel(out, host, port, true, nullptr, nullptr, nullptr, nullptr, &trust);
}

int vexlora_connect(vexlor_channel_async **out, const char *host, const char *port, vexlora_session_fn serverSessions,
                    void *serverData)
{
    return makeChannel(out, host, port, false, serverSessions, serverData);
}

int vexlora_connect_tls_ip(vexlor_channel_async **out, const char *host, const char *address, const char *port,
                           vexlora_session_fn serverSessions, void *serverData)
{
    return makeChannel(out, host, port, true, serverSessions, serverData, address);
}

int vexlora_connect_tls_key_file(vexlor_channel_async **out, const char *host, const char *port,
                                 vexlora_session_fn serverSessions, void *serverData, const char *certFile,
                                 const char *keyFile)
{
    ClientKeys keys;
    keys.certFile = certFile;
    keys.keyFile = keyFile;
    return makeChannel(out, host, port, true, serverSessions, serverData, nullptr, &keys);
}

int vexlora_connect_tls_key_mem(vexlor_channel_async **out, const char *host, const char *port,
                                vexlora_session_fn serverSessions, void *serverData, const unsigned char *cert,
                                unsigned int certLength, const unsigned char *key, long keyLength)
{
    ClientKeys keys;
    keys.fromFiles = false;
    keys.cert = cert;
    keys.certLength = certLength;
    keys.key = key;
    keys.keyLength = keyLength;
    return makeChannel(out, host, port, true, serverSessions, serverData, nullptr, &keys);
}
