// xtarvod-rig: the simulated Xtarvo server as a client application meets it,
// for the example client's test and the demo. One program: the server with
// its login, directory and transfer services, users whose key pairs are
// made on their keys in smart-card readers, a storage front end, and the
// cloud back end of a blob service peer the caller started.
//
//   xtarvod-rig --pki DIR --front VADIDI_STATE --store DIR --azurite PORT
//               --user NAME=SERIAL@READER [--user ...] [--accounts FILE]
//
// A ticket is the user's whose key (by its serial) the front end saw
// authenticate it with the access code proven. Each user gets one vault
// (named after the user, stored without a key: the first login gives it
// one). New revisions are Reed-Solomon coded, 2 of 3 parts: a storage
// front end, the blob service and a second storage front end. Prints
// "ready server 127.0.0.1:PORT stfe 127.0.0.1:PORT 127.0.0.1:PORT" and serves until
// SIGTERM or SIGINT; on SIGUSR1 it prints the stored state (ending with
// "end of state"); each request is logged on standard error.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <platform/hex.h>

#include "stfe_server.h"
#include "vadidi/ticket_registry.h"
#include "vxtoken.h"
#include "xtarvod/directory.h"
#include "xtarvod/login.h"
#include "xtarvod/peer_setup.h"
#include "xtarvod/server.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t stateRequested = 0;

void onStop(int) { stopRequested = 1; }
void onState(int) { stateRequested = 1; }

// The service the server names for its tickets; ":p:" asks the key's
// authentication to prove the access code.
constexpr char kServiceName[] = "XtarvoRoad:p:0000002a";
constexpr char kContainer[] = "chunks";

int usage()
{
    std::fprintf(stderr,
                 "usage: xtarvod-rig --pki DIR --front VADIDI_STATE --store DIR --azurite PORT\n"
                 "                   --user NAME=SERIAL@READER [--user ...] [--accounts FILE]\n");
    return 2;
}

// ------------------------------------------------------------ the blob peer

struct BlobAccount {
    std::string name, key, version, host;
};

// A blob request signed with the account's shared key, prepared whole as
// the server hands it to the client's back end (which adds the body's
// length itself; the signature covers the length the body will have).
std::string blobRequest(const BlobAccount &account, const std::string &verb, const std::string &path,
                        const std::string &query, long length, const std::string &md5,
                        std::vector<std::string> msHeaders)
{
    return xtarvod::blobSharedKeyRequest(verb, account.host, account.name, account.key, account.version, path, query,
                                         length > 0 ? static_cast<size_t>(length) : 0, md5, std::move(msHeaders));
}

// Makes the container the chunks go to (the server's own set-up, done once
// over a TLS connection of its own). An existing container is fine.
bool makeContainer(const BlobAccount &account, int port, const std::string &caFile, std::string &error)
{
    const std::string request =
        blobRequest(account, "PUT", "/" + account.name + "/" + kContainer, "restype=container", 0, "", {}) +
        "content-length: 0\r\nconnection: close\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        error = "cannot connect to the blob peer on port " + std::to_string(port);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    std::string reply;
    bool ok = gnutls_certificate_allocate_credentials(&credentials) == 0 &&
        gnutls_certificate_set_x509_trust_file(credentials, caFile.c_str(), GNUTLS_X509_FMT_PEM) > 0 &&
        gnutls_init(&session, GNUTLS_CLIENT) == 0 && gnutls_set_default_priority(session) == 0 &&
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) == 0 &&
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9) == 0;
    if (ok) {
        gnutls_session_set_verify_cert(session, "localhost", 0);
        gnutls_transport_set_int(session, fd);
        int rc;
        do
            rc = gnutls_handshake(session);
        while (rc < 0 && !gnutls_error_is_fatal(rc));
        ok = rc == 0 && gnutls_record_send(session, request.data(), request.size()) == ssize_t(request.size());
        char buffer[4096];
        for (ssize_t n; ok && (n = gnutls_record_recv(session, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n)))
                break;
            if (n > 0)
                reply.append(buffer, static_cast<size_t>(n));
            if (reply.find("\r\n\r\n") != std::string::npos)
                break;
        }
    }
    if (session)
        gnutls_deinit(session);
    if (credentials)
        gnutls_certificate_free_credentials(credentials);
    ::close(fd);
    const std::string status = reply.substr(0, reply.find("\r\n"));
    if (!ok || (status.find(" 201 ") == std::string::npos && status.find(" 409 ") == std::string::npos)) {
        error = "the blob peer did not make the container: " + (status.empty() ? std::string("no answer") : status);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ users

// The key's public key blob (4, bits, exponent and modulus with 16-bit
// lengths) as a DER SubjectPublicKeyInfo, as other users read it.
bool spkiOf(const unsigned char *blob, size_t length, xtarvod::Octets &der)
{
    if (length < 7)
        return false;
    const size_t l1 = (size_t(blob[3]) << 8) | blob[4];
    if (7 + l1 > length)
        return false;
    const size_t l2 = (size_t(blob[5 + l1]) << 8) | blob[6 + l1];
    if (7 + l1 + l2 != length)
        return false;
    CryptoPP::Integer e(blob + 5, l1), n(blob + 7 + l1, l2);
    CryptoPP::RSA::PublicKey key;
    key.Initialize(n, e);
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    der.resize(queue.MaxRetrievable());
    queue.Get(der.data(), der.size());
    return true;
}

// A key pair made on the key in the reader: the public half, and the
// private half in the key's own wrapped form (the key keeps no copy).
bool makeKeyPair(const std::string &reader, xtarvod::User &user, std::string &error)
{
    TokenInfo *info = vxtoken_tokenInfoFromString(("PCSC:" + reader).c_str());
    _TokenHandle *handle = nullptr;
    // The reader service may still be finding the card.
    for (int tries = 0; info != nullptr && handle == nullptr && tries < 100; ++tries) {
        handle = vxtoken_openToken(info);
        if (handle == nullptr)
            usleep(100000);
    }
    vxtoken_freeTokenInfo(info);
    if (handle == nullptr) {
        error = "no key in the reader \"" + reader + "\"";
        return false;
    }
    VXTokenContext ctx = vxtoken_getContext();
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, handle);
    unsigned char publicKey[600];
    unsigned short publicLength = sizeof publicKey;
    unsigned char wrapped[2048];
    unsigned short wrappedLength = sizeof wrapped;
    const uint32_t slot =
        vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey, &publicLength);
    bool ok = slot <= 255 && vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), wrapped, &wrappedLength) == 0;
    if (slot <= 255)
        vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot));
    ok = ok && spkiOf(publicKey, publicLength, user.publicKey);
    if (ok)
        user.privateKey.assign(wrapped, wrapped + wrappedLength);
    else
        error = "no key pair made on the key in \"" + reader + "\"";
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
    vxtoken_releaseContext(ctx);
    vxtoken_closeToken(handle);
    return ok;
}

// ------------------------------------------------------------ state

void printState(xtarvod::LoginService &login, xtarvod::DirectoryService &directory)
{
    for (const auto &[name, user] : login.users())
        std::printf("user %s puid %s vaults %zu\n", name.c_str(),
                    halvane::hex::encode(user.puid.data(), user.puid.size(), halvane::hex::Case::Upper).c_str(),
                    user.vaults.size());
    for (const auto &[id, node] : directory.nodes()) {
        std::printf("node %ld %s owner %s children %zu acl %zu", id, node.dir ? "dir" : "file",
                    halvane::hex::encode(node.owner.data(), node.owner.size(), halvane::hex::Case::Upper).c_str(),
                    node.children.size(), node.acl.size());
        for (const xtarvod::Revision &r : node.revisions) {
            std::printf(" revision %ld %s", r.number, r.finished ? "finished" : "open");
            for (size_t p = 0; p < r.parts.size(); ++p)
                std::printf(" %s:%zu", r.parts[p].first.c_str(), p < r.chunks.size() ? r.chunks[p].size() : 0);
        }
        std::printf("\n");
    }
    for (const xtarvod::Notification &n : directory.notifications())
        std::printf("notification kind %d node %ld receiver %s state %ld\n", n.kind, n.nodeId,
                    halvane::hex::encode(n.receiver.data(), n.receiver.size(), halvane::hex::Case::Upper).c_str(),
                    n.state);
    std::printf("end of state\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string pki, front, store, accountsFile;
    int azuritePort = 0;
    struct UserSpec {
        std::string name, serial, reader;
    };
    std::vector<UserSpec> specs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (a == "--pki")
            pki = v;
        else if (a == "--front")
            front = v;
        else if (a == "--store")
            store = v;
        else if (a == "--accounts")
            accountsFile = v;
        else if (a == "--azurite")
            azuritePort = std::atoi(v.c_str());
        else if (a == "--user") {
            const size_t eq = v.find('='), at = v.find('@');
            if (eq == std::string::npos || at == std::string::npos || at < eq || eq == 0)
                return usage();
            specs.push_back({v.substr(0, eq), v.substr(eq + 1, at - eq - 1), v.substr(at + 1)});
        } else
            return usage();
    }
    if (pki.empty() || front.empty() || store.empty() || azuritePort <= 0 || specs.empty())
        return usage();
    if (accountsFile.empty())
        accountsFile = XTARVOD_RIG_ACCOUNTS;

    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onState;
    sigaction(SIGUSR1, &sa, nullptr);

    auto settings = xtarvod::readSettingsFile(accountsFile);
    BlobAccount account{settings["azure.account"], xtarvod::unbase64(settings["azure.key"]), settings["azure.version"],
                        "localhost:" + std::to_string(azuritePort)};
    if (account.name.empty() || account.key.empty() || account.version.empty()) {
        std::fprintf(stderr, "xtarvod-rig: incomplete blob account in %s\n", accountsFile.c_str());
        return 1;
    }
    std::string error;
    if (!makeContainer(account, azuritePort, pki + "/ca.pem", error)) {
        std::fprintf(stderr, "xtarvod-rig: %s\n", error.c_str());
        return 1;
    }

    // Two front ends: a part is named by its storage and location, so
    // parts of one revision never share a location.
    halvane::testing::StfeServer stfe({pki + "/server.pem", pki + "/server-key.pem", store + "/stfe-1", 1, false});
    halvane::testing::StfeServer stfe2({pki + "/server.pem", pki + "/server-key.pem", store + "/stfe-2", 1, false});
    for (auto *front : {&stfe, &stfe2}) {
        if (!front->start()) {
            std::fprintf(stderr, "xtarvod-rig: a storage front end did not start: %s\n", front->lastError().c_str());
            return 1;
        }
    }
    const std::string stfeLocation = "localhost:" + std::to_string(stfe.port());
    const std::string stfe2Location = "localhost:" + std::to_string(stfe2.port());
    const std::string blobLocation = account.host;

    xtarvod::Options options;
    options.pkiDir = pki;
    xtarvod::Server server(options);
    xtarvod::LoginService login(server);
    xtarvod::DirectoryService directory(server, login);
    server.setServerOptions({{"auth ttl", "600"}, {"sp name", kServiceName}, {"passcode", "False"}});
    login.setServerOptions({{"stfe locations", stfeLocation + "," + stfe2Location},
                            {"azure locations", blobLocation},
                            {"supported storage", "stfe azure"}});

    std::map<std::string, std::string> userOfSerial;
    uint8_t number = 1;
    long vaultId = 100;
    for (const UserSpec &spec : specs) {
        xtarvod::User user;
        user.puid = {0xA0, number++};
        user.name = spec.name;
        user.fullName = spec.name + " Example";
        user.domain = "example.org";
        if (!makeKeyPair(spec.reader, user, error)) {
            std::fprintf(stderr, "xtarvod-rig: %s\n", error.c_str());
            return 1;
        }
        // A vault without a key of its own, its name in the clear: the
        // user's first login gives it a key and encrypts the name.
        std::string vaultName = spec.name;
        vaultName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(vaultName[0])));
        user.vaults.push_back({vaultId++,
                               xtarvod::Octets(vaultName.begin(), vaultName.end()),
                               {},
                               static_cast<long>(std::time(nullptr))});
        login.addUser(spec.name, user);
        userOfSerial[spec.serial] = spec.name;
    }
    // The front end tells which key authenticated a ticket it issued, and
    // whether the access code was proven with it.
    login.setTicketCheck([front, userOfSerial](const std::string &ticket) {
        vadidi::TicketRegistry registry(front);
        std::string problem;
        const std::string digest = vadidi::TicketRegistry::digest(ticket);
        for (const vadidi::TicketEntry &entry : registry.list(&problem)) {
            if (!entry.issuedSha256 || *entry.issuedSha256 != digest || !entry.codeProven)
                continue;
            auto it = userOfSerial.find(entry.serial);
            return it == userOfSerial.end() ? std::string() : it->second;
        }
        return std::string();
    });

    directory.enableTransfers(server, [account](const xtarvod::ChunkTarget &t) {
        if (t.storage != "azure")
            return xtarvod::plainStorageRequest(t);
        const std::string name = std::to_string(t.file) + "-" + std::to_string(t.revision) + "-" +
            std::to_string(t.part) + "-" + std::to_string(t.chunk);
        const std::string path = "/" + account.name + "/" + kContainer + "/" + name;
        return blobRequest(account, t.write ? "PUT" : "GET", path, "", t.write ? t.size : 0, t.write ? t.md5 : "",
                           t.write ? std::vector<std::string>{"x-ms-blob-type:BlockBlob"}
                                   : std::vector<std::string>{}) +
            "\r\n";
    });
    const xtarvod::Octets codec = xtarvod::erasureCodedDescription(2, 3, 65536);
    if (codec.empty()) {
        std::fprintf(stderr, "xtarvod-rig: the codec description could not be encoded\n");
        return 1;
    }
    directory.setRevisionParts({{"stfe", stfeLocation}, {"azure", blobLocation}, {"stfe", stfe2Location}}, codec);

    if (!server.start()) {
        std::fprintf(stderr, "xtarvod-rig: cannot listen (certificates in %s)\n", pki.c_str());
        return 1;
    }
    std::printf("ready server 127.0.0.1:%u stfe 127.0.0.1:%d 127.0.0.1:%d\n", server.port(), stfe.port(), stfe2.port());
    std::fflush(stdout);
    size_t logged = 0;
    while (!stopRequested) {
        usleep(50000);
        auto requests = server.requests();
        for (; logged < requests.size(); ++logged) {
            const auto &r = requests[logged];
            std::fprintf(stderr, "request sid=%08llx version=%d alternative=%d\n",
                         static_cast<unsigned long long>(r.sid), r.version, r.alternative);
        }
        if (stateRequested) {
            stateRequested = 0;
            printState(login, directory);
        }
    }
    server.stop();
    stfe.stop();
    stfe2.stop();
    return 0;
}
