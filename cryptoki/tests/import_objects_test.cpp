// Certificates, keys and data objects written to and removed from the key
// with a logged-in user: through outside hosts (pkcs11-tool, NSS), the
// PKCS #12 import tool, the function list and the module's own exports, and
// read back after the module was loaded afresh.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <halvane/temp_dir.h>

#include "login_rig.h"

using namespace cktest;
using logintest::kFullRecord;
using logintest::kPin;
using logintest::LoginRig;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a whole file as binary. A file that cannot be opened yields an empty vector, because the
// failed stream gives no characters.
Bytes readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns. Open and write failures are not reported; readers of the file find out.
void writeBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The RSA components of a PKCS #1 RSAPrivateKey in DER, as unsigned
// big-endian integers (version, n, e, d, p, q, dP, dQ, qInv).
std::vector<Bytes> rsaComponents(const Bytes &der)
{
    std::vector<Bytes> out;
    size_t at = 0;
    // Decodes a DER length at the shared cursor and moves it past the length bytes. Below 0x80 the
    // byte is the length; otherwise its low 7 bits count the big-endian bytes that follow. For
    // example, 0x82 0x01 0x0F gives 271. At the end of the input it returns 0.
    auto length = [&]() -> size_t {
        if (at >= der.size())
            return 0;
        size_t first = der[at++];
        if (first < 0x80)
            return first;
        size_t value = 0;
        // Stops at the end of the input, so a truncated long-form length yields only the bytes
        // that were there.
        for (size_t i = 0; i < (first & 0x7F) && at < der.size(); ++i)
            value = value << 8 | der[at++];
        return value;
    };
    // The key must open with a SEQUENCE tag (0x30); anything else returns no components. The
    // sequence length read next is skipped, not checked.
    if (der.empty() || der[at++] != 0x30)
        return out;
    length();
    // Takes INTEGER elements (tag 0x02) in order until another tag or the end. A two-prime PKCS #1
    // key gives nine of them, which makeIdentity checks.
    while (at < der.size() && der[at] == 0x02) {
        ++at;
        size_t n = length();
        // An integer that runs past the input discards every component read so far, so callers see
        // all or nothing.
        if (n > der.size() - at)
            return {};
        Bytes value(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + n));
        // Drops the leading zero that DER adds to keep a value positive, so 00 C3 ... becomes C3
        // .... At least one byte stays, so the version 0 comes out as {0}, not empty.
        while (value.size() > 1 && value[0] == 0)
            value.erase(value.begin());
        out.push_back(value);
        at += n;
    }
    return out;
}

// A self-signed identity made by openssl in dir: NAME.der (certificate),
// NAME-key.der (PKCS #8 key), NAME-rsa.der (PKCS #1 key), NAME.id (the SHA-1
// of the public key's SubjectPublicKeyInfo).
struct Identity {
    std::string name;
    Bytes cert, id;
    // Filled by rsaComponents. The templates and the CRT key read indices 1 to 8, so this must
    // hold all nine values.
    std::vector<Bytes> rsa;  // version, n, e, d, p, q, dP, dQ, qInv
    // Paths inside the folder passed to makeIdentity: DER certificate, PKCS #8 DER key, and the
    // PEM certificate and key that openssl makes first.
    std::string certPath, keyPath, pemCert, pemKey;
};

// Runs the openssl steps in order, each reading files made by an earlier one, then loads the
// results. Failures are EXPECTs, not ASSERTs, so the case goes on. The size checks then flag an
// incomplete identity.
Identity makeIdentity(const std::string &dir, const std::string &name, int bits = 2048)
{
    Identity identity;
    identity.name = name;
    std::string base = dir + "/" + name;
    identity.pemKey = base + ".key";
    identity.pemCert = base + ".pem";
    identity.certPath = base + ".der";
    identity.keyPath = base + "-key.der";
    // The first step writes the PEM pair. Every later step converts or hashes those files, and the
    // last one hashes the public-key DER made just before it.
    std::vector<std::vector<std::string>> steps{
        {"req", "-x509", "-newkey", "rsa:" + std::to_string(bits), "-nodes", "-keyout", identity.pemKey, "-out",
         identity.pemCert, "-subj", "/CN=" + name + "/emailAddress=" + name + "@example.test", "-days", "2"},
        {"x509", "-in", identity.pemCert, "-outform", "DER", "-out", identity.certPath},
        {"pkey", "-in", identity.pemKey, "-outform", "DER", "-out", identity.keyPath},
        {"rsa", "-in", identity.pemKey, "-outform", "DER", "-traditional", "-out", base + "-rsa.der"},
        {"pkey", "-in", identity.pemKey, "-pubout", "-outform", "DER", "-out", base + "-pub.der"},
        {"dgst", "-sha1", "-binary", "-out", base + ".id", base + "-pub.der"},
    };
    for (auto &args : steps) {
        // Each step lists only openssl's arguments; the program path is put in front here.
        args.insert(args.begin(), "/usr/bin/openssl");
        std::string out;
        EXPECT_EQ(halvane::test::runProgram(args, "", &out), 0) << out;
    }
    identity.cert = readBytes(identity.certPath);
    // Raw SHA-1 digest of the DER SubjectPublicKeyInfo. The tests compare CKA_ID with it.
    identity.id = readBytes(base + ".id");
    identity.rsa = rsaComponents(readBytes(base + "-rsa.der"));
    EXPECT_EQ(identity.id.size(), 20u);
    EXPECT_EQ(identity.rsa.size(), 9u);
    return identity;
}

// A case's scratch folder, removed when the case ends, passed or failed.
struct ScratchDir : halvane::test::TempDir {
    ScratchDir() : halvane::test::TempDir("cryptoki-import") {}
};

// Kept at namespace scope because templates hold pointers to these values, and the pointers must
// stay valid while any template is in use.
CK_OBJECT_CLASS kCert = CKO_CERTIFICATE, kPriv = CKO_PRIVATE_KEY, kPub = CKO_PUBLIC_KEY, kData = CKO_DATA,
                kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kRsa = CKK_RSA;
CK_CERTIFICATE_TYPE kX509 = CKC_X_509;
// CK_BBOOL is one byte, which is why templates give its length as 1.
CK_BBOOL kTrue = CK_TRUE;

// Builds an attribute that points at the caller's value without copying it. The const_cast only
// fits CK_ATTRIBUTE's non-const pointer; the templates here are used as input.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void *value, size_t length)
{
    return {type, const_cast<void *>(value), static_cast<CK_ULONG>(length)};
}
// Points into the vector's storage, so the vector must outlive the attribute. A temporary argument
// would leave it dangling.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const Bytes &value) { return attr(type, value.data(), value.size()); }
// Same rule for strings. This is why the tests keep labels in named variables before they build
// templates.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const std::string &value) { return attr(type, value.data(), value.size()); }

// Carries no CKA_ID and no label. The CreatedObjects case shows the module then takes both from a
// matching private key.
std::vector<CK_ATTRIBUTE> certTemplate(const Identity &i)
{
    return {attr(CKA_CLASS, &kCert, sizeof kCert), attr(CKA_CERTIFICATE_TYPE, &kX509, sizeof kX509),
            attr(CKA_TOKEN, &kTrue, 1), attr(CKA_VALUE, i.cert)};
}

// Uses components 1 to 8 and skips the version. It needs all nine components, or the indexing runs
// out of range.
std::vector<CK_ATTRIBUTE> privateKeyTemplate(const Identity &i)
{
    const std::vector<Bytes> &r = i.rsa;
    return {attr(CKA_CLASS, &kPriv, sizeof kPriv),
            attr(CKA_KEY_TYPE, &kRsa, sizeof kRsa),
            attr(CKA_TOKEN, &kTrue, 1),
            attr(CKA_MODULUS, r[1]),
            attr(CKA_PUBLIC_EXPONENT, r[2]),
            attr(CKA_PRIVATE_EXPONENT, r[3]),
            attr(CKA_PRIME_1, r[4]),
            attr(CKA_PRIME_2, r[5]),
            attr(CKA_EXPONENT_1, r[6]),
            attr(CKA_EXPONENT_2, r[7]),
            attr(CKA_COEFFICIENT, r[8])};
}

// A token data object; label and value must outlive the template.
std::vector<CK_ATTRIBUTE> dataTemplate(const std::string &label, const Bytes &value)
{
    // The label sits at index 2. DataObjectThatIsNotStoredIsNotMade depends on that position when
    // it swaps the label.
    return {attr(CKA_CLASS, &kData, sizeof kData), attr(CKA_TOKEN, &kTrue, 1), attr(CKA_LABEL, label),
            attr(CKA_VALUE, value)};
}

// Both vectors are taken by value, so the base template is copied and extended with the extra
// attributes in order.
std::vector<CK_ATTRIBUTE> with(std::vector<CK_ATTRIBUTE> t, std::vector<CK_ATTRIBUTE> more)
{
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

// One attribute's value; "<rv>" with the code when it cannot be read.
Bytes attribute(LoginRig &rig, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV *rv = nullptr)
{
    // Standard two-call read. The first call has a null buffer and only learns the length; the
    // second fills a buffer of that size.
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV got = rig.module()->C_GetAttributeValue(s, h, &a, 1);
    // rv always ends up holding the code of the last call made.
    if (rv)
        *rv = got;
    if (got != CKR_OK)
        return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    got = rig.module()->C_GetAttributeValue(s, h, &a, 1);
    if (rv)
        *rv = got;
    // A failed second call leaves an empty value rather than an unfilled buffer of the announced
    // size.
    value.resize(got == CKR_OK ? a.ulValueLen : 0);
    return value;
}

// An unsigned integer's bytes without leading zeros.
Bytes integer(Bytes b)
{
    // Brings a value that may carry leading zeros into the same form rsaComponents produces, so
    // the two compare equal. For example, 00 B1 ... and B1 ... match after this.
    while (b.size() > 1 && b[0] == 0)
        b.erase(b.begin());
    return b;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Label of every object of a class that a search lists, by handle.
std::map<CK_OBJECT_HANDLE, std::string> labels(LoginRig &rig, CK_SESSION_HANDLE s, CK_OBJECT_CLASS &cls)
{
    // Keyed by handle, so comparing with an expected map checks the handles and the labels
    // together. An unreadable label shows as an empty string.
    std::map<CK_OBJECT_HANDLE, std::string> out;
    for (CK_OBJECT_HANDLE h : rig.find(s, {attr(CKA_CLASS, &cls, sizeof cls)}))
        out[h] = text(attribute(rig, s, h, CKA_LABEL));
    return out;
}

std::vector<std::string> pkcs11Tool(const std::vector<std::string> &args)
{
    // The module path, login and PIN come first; the caller's arguments follow.
    std::vector<std::string> argv{"pkcs11-tool", "--module", CRYPTOKI_MODULE, "--login", "--pin", kPin};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(CryptokiImport, Pkcs11ToolWritesListsAndDeletesObjects)
{
    logintest::runWithRig([](LoginRig &rig) {
        const ScratchDir scratch;
        const std::string dir = scratch.path();
        Identity alice = makeIdentity(dir, "alice");
        // The value holds a zero byte, so the round trip checks binary data, not a C string.
        Bytes notes{'n', 'o', 't', 'e', 's', 0, 1, 2};
        writeBytes(dir + "/notes.bin", notes);
        // pkcs11-tool takes the key itself; our copy of the module stays out of its way.
        ASSERT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);

        std::string out;
        // The id "a1" is hex for the single byte 0xa1 that is read back as CKA_ID.
        ASSERT_EQ(rig.runTool(pkcs11Tool({"--write-object", alice.certPath, "--type", "cert", "--id", "a1", "--label",
                                          "alice"}),
                              &out),
                  0)
            << out << rig.logs();
        // Same id and label as the certificate, so the two land in one entry.
        ASSERT_EQ(rig.runTool(pkcs11Tool({"--write-object", alice.keyPath, "--type", "privkey", "--id", "a1", "--label",
                                          "alice"}),
                              &out),
                  0)
            << out << rig.logs();
        ASSERT_EQ(
            rig.runTool(pkcs11Tool({"--write-object", dir + "/notes.bin", "--type", "data", "--label", "notes"}), &out),
            0)
            << out;
        // Lists the objects. The checks below match text in the tool's listing.
        ASSERT_EQ(rig.runTool(pkcs11Tool({"-O"}), &out), 0) << out;
        EXPECT_NE(out.find("Certificate Object"), std::string::npos) << out;
        EXPECT_NE(out.find("Private Key Object"), std::string::npos) << out;
        EXPECT_NE(out.find("Data object"), std::string::npos) << out;
        EXPECT_NE(out.find("label:      alice"), std::string::npos) << out;
        EXPECT_NE(out.find("notes"), std::string::npos) << out;

        // What the key service stored comes back in a module loaded afresh:
        // one entry with both objects, and the data object.
        ASSERT_TRUE(rig.restartModule());
        CK_SESSION_HANDLE s = rig.openAndLogin();
        // The expected handles pin where each object class of the first entry appears after a
        // fresh load.
        EXPECT_EQ(labels(rig, s, kCert), (std::map<CK_OBJECT_HANDLE, std::string>{{256, "alice"}}));
        EXPECT_EQ(labels(rig, s, kPriv), (std::map<CK_OBJECT_HANDLE, std::string>{{2304, "alice"}}));
        EXPECT_EQ(attribute(rig, s, 256, CKA_VALUE), alice.cert);
        EXPECT_EQ(attribute(rig, s, 2304, CKA_ID), (Bytes{0xa1}));
        EXPECT_EQ(integer(attribute(rig, s, 2304, CKA_MODULUS)), alice.rsa[1]);
        auto data = rig.find(s, {attr(CKA_CLASS, &kData, sizeof kData)});
        // ASSERT, because the value check that follows needs exactly this one data handle.
        ASSERT_EQ(data, (std::vector<CK_OBJECT_HANDLE>{0x9000}));
        EXPECT_EQ(attribute(rig, s, 0x9000, CKA_VALUE), notes);
        // Finalized again so the deleting runs of pkcs11-tool have the key to themselves.
        ASSERT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);

        // Data, certificate and private key are deleted one call each. After --delete-object is
        // put in front, args[2] is the type, which names the failing call.
        for (auto args : std::vector<std::vector<std::string>>{{"--type", "data", "--label", "notes"},
                                                               {"--type", "cert", "--id", "a1"},
                                                               {"--type", "privkey", "--id", "a1"}}) {
            args.insert(args.begin(), "--delete-object");
            EXPECT_EQ(rig.runTool(pkcs11Tool(args), &out), 0) << args[2] << ": " << out;
        }
        ASSERT_TRUE(rig.restartModule());
        s = rig.openAndLogin();
        // The public-key class is checked as well, although pkcs11-tool never wrote one, so no
        // object of the entry may outlive the deletions.
        for (CK_OBJECT_CLASS *cls : {&kCert, &kPriv, &kPub, &kData})
            EXPECT_TRUE(rig.find(s, {attr(CKA_CLASS, cls, sizeof *cls)}).empty()) << *cls;
    });
}

TEST(CryptokiImport, NssListsAnImportedCertificate)
{
    logintest::runWithRig([](LoginRig &rig) {
        const ScratchDir scratch;
        const std::string dir = scratch.path();
        Identity carol = makeIdentity(dir, "carol");
        CK_SESSION_HANDLE s = rig.openAndLogin();
        CK_OBJECT_HANDLE h = 0;
        std::string label = "carol";
        auto t = with(certTemplate(carol), {attr(CKA_LABEL, label)});
        // ASSERT with the logs, because the NSS listing below can only show an object that was
        // made.
        ASSERT_EQ(rig.module()->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK) << rig.logs();
        EXPECT_EQ(h, 256u);
        // As in the pkcs11-tool case, the test's own copy is finalized before an outside host
        // loads the module.
        ASSERT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);

        std::string db = "sql:" + dir + "/nss";
        // certutil -N creates the database in this folder, so the folder must exist first.
        std::filesystem::create_directory(dir + "/nss");
        // The rig's environment for outside hosts, with one more variable added before NSS runs.
        std::vector<std::string> env = rig.hostEnv();
        env.push_back("VEXLOR_CRYPTOKI_NO_GUI=1");
        std::string out;
        // A new database with no password, so the later steps need no prompt.
        ASSERT_EQ(runHost({"/usr/bin/certutil", "-N", "-d", db, "--empty-password"}, env, &out), 0) << out;
        // -force lets modutil register the module without asking for confirmation.
        ASSERT_EQ(
            runHost({"/usr/bin/modutil", "-add", "Vexlor Tessivo", "-libfile", CRYPTOKI_MODULE, "-dbdir", db, "-force"},
                    env, &out),
            0)
            << out;
        // -h all lists the certificates of every token, the module's included.
        ASSERT_EQ(runHost({"/usr/bin/certutil", "-d", db, "-L", "-h", "all"}, env, &out), 0) << out;
        // NSS shows a token certificate as token name, colon, nickname. The object's label becomes
        // the nickname.
        EXPECT_NE(out.find("Vexlor Tessivo:carol"), std::string::npos) << out << rig.logs();
    });
}

TEST(CryptokiImport, Pkcs12ToolImportsAnIdentity)
{
    logintest::runWithRig([](LoginRig &rig) {
        const ScratchDir scratch;
        const std::string dir = scratch.path();
        Identity bob = makeIdentity(dir, "bob");
        std::string p12 = dir + "/bob.p12";
        std::string out;
        // The friendly name "Bob Key" becomes the label of all three objects, and p12-pass is the
        // password the import tool must be given.
        ASSERT_EQ(halvane::test::runProgram({"/usr/bin/openssl", "pkcs12", "-export", "-in", bob.pemCert, "-inkey",
                                             bob.pemKey, "-name", "Bob Key", "-out", p12, "-passout", "pass:p12-pass"},
                                            "", &out),
                  0)
            << out;
        // The import tool loads the module itself, so the test's copy is finalized first.
        ASSERT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);

        // Each case gives the tool's arguments, its standard input (PIN line, then the PKCS #12
        // password line) and the exit code expected.
        struct Case {
            const char *name;
            std::vector<std::string> args;
            std::string input;
            int exit;
        } cases[] = {
            {"no file", {}, std::string(kPin) + "\np12-pass\n", 1},
            {"no access code", {p12}, "", 1},
            {"missing file", {dir + "/none.p12"}, std::string(kPin) + "\np12-pass\n", 2},
            {"wrong password", {p12}, std::string(kPin) + "\nwrong\n", 2},
            {"wrong access code", {p12}, "not-the-code\np12-pass\n", 5},
            {"imported", {p12}, std::string(kPin) + "\np12-pass\n", 0},
        };
        // out is overwritten by each run. The successful case is last, so the check after the loop
        // reads its output.
        for (const Case &c : cases) {
            std::vector<std::string> argv{P12_IMPORT_PROGRAM};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            EXPECT_EQ(halvane::test::runProgram(argv, c.input, &out), c.exit) << c.name << ": " << out;
        }
        EXPECT_NE(out.find("imported \"Bob Key\""), std::string::npos) << out;

        ASSERT_TRUE(rig.restartModule());
        // Before the login the public copy shows the certificate and its
        // public key, never the private key.
        CK_SESSION_HANDLE pub = rig.openSession();
        // A plain session with no login.
        EXPECT_EQ(labels(rig, pub, kCert), (std::map<CK_OBJECT_HANDLE, std::string>{{256, "Bob Key"}}));
        EXPECT_EQ(labels(rig, pub, kPub), (std::map<CK_OBJECT_HANDLE, std::string>{{6400, "Bob Key"}}));
        EXPECT_TRUE(rig.find(pub, {attr(CKA_CLASS, &kPriv, sizeof kPriv)}).empty());

        CK_SESSION_HANDLE s = rig.openAndLogin();
        // After the login the private key appears as well, with the same label.
        EXPECT_EQ(labels(rig, s, kPriv), (std::map<CK_OBJECT_HANDLE, std::string>{{2304, "Bob Key"}}));
        // The entry's CKA_ID is the key's identifier, the same for all three.
        for (CK_OBJECT_HANDLE h : {256ul, 2304ul, 6400ul})
            EXPECT_EQ(attribute(rig, s, h, CKA_ID), bob.id) << h;
        // The stored certificate is byte-for-byte the DER that openssl made.
        EXPECT_EQ(attribute(rig, s, 256, CKA_VALUE), bob.cert);
        EXPECT_EQ(integer(attribute(rig, s, 2304, CKA_MODULUS)), bob.rsa[1]);

        // The export itself: an identity imported twice is two entries; a
        // certificate that is not DER is refused and nothing is written.
        auto import = rig.module().symbol<decltype(&C_ImportCertAndKey)>("C_ImportCertAndKey");
        // ASSERT, because every call below goes through this pointer.
        ASSERT_NE(import, nullptr);
        // A copy, because os takes non-const references.
        std::vector<Bytes> r = bob.rsa;
        // Wraps a vector as pointer and length without copying, so each vector must outlive the
        // call that uses it.
        auto os = [](Bytes &b) { return vexlor_octet_string{b.data(), static_cast<unsigned>(b.size())}; };
        // CRT form: modulus, public exponent, both primes, both CRT exponents and the coefficient.
        // The private exponent r[3] is not passed.
        vexlor_private_key_crt key{os(r[1]), os(r[2]), os(r[4]), os(r[5]), os(r[6]), os(r[7]), os(r[8])};
        // The label is left empty. broken is only the first 50 bytes of the certificate, which is
        // not a whole DER value.
        Bytes label, cert = bob.cert, broken(bob.cert.begin(), bob.cert.begin() + 50);
        // A snapshot of the stored record, so the check after the refused import can show nothing
        // was written.
        auto stored = rig.record(kFullRecord);
        EXPECT_EQ(import(0, os(label), os(broken), key), CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(rig.record(kFullRecord), stored);
        // Slot 1 is refused with a complete, valid certificate, so only the slot id can be the
        // cause.
        EXPECT_EQ(import(1, os(label), os(cert), key), CKR_SLOT_ID_INVALID);
        // The same identity again. The case expects a second entry, not a merge with the first.
        ASSERT_EQ(import(0, os(label), os(cert), key), CKR_OK) << rig.logs();
        auto certs = labels(rig, s, kCert);
        // ASSERT, because the label check below indexes handle 257.
        ASSERT_EQ(certs.size(), 2u);
        // An empty label shows the identifier in hexadecimal.
        EXPECT_EQ(certs[257], halvane::test::hexOf(bob.id, halvane::hex::Case::Upper));
        // After the logout the same valid import must be refused.
        EXPECT_EQ(rig.module()->C_Logout(s), CKR_OK);
        EXPECT_EQ(import(0, os(label), os(cert), key), CKR_USER_NOT_LOGGED_IN);
    });
}

TEST(CryptokiImport, CreatedObjectsJoinTheirEntryByIdAndLeaveWithIt)
{
    logintest::runWithRig([](LoginRig &rig) {
        const ScratchDir scratch;
        const std::string dir = scratch.path();
        // A smaller key than the default 2048 bits.
        Identity dave = makeIdentity(dir, "dave", 1024);
        auto &m = rig.module();
        CK_SESSION_HANDLE pub = rig.openSession();
        CK_OBJECT_HANDLE h = 0;
        auto cert = certTemplate(dave);
        // Creation in a session without a login is refused.
        EXPECT_EQ(m->C_CreateObject(pub, cert.data(), cert.size(), &h), CKR_USER_NOT_LOGGED_IN);

        CK_SESSION_HANDLE s = rig.openAndLogin();
        // A private key without CKA_ID, then its certificate without one:
        // both take the key's identifier and meet in one entry.
        std::string label = "dave";
        auto key = with(privateKeyTemplate(dave), {attr(CKA_LABEL, label)});
        ASSERT_EQ(m->C_CreateObject(s, key.data(), key.size(), &h), CKR_OK) << rig.logs();
        // The private key takes the first entry's private-key handle even though it has no
        // certificate yet.
        EXPECT_EQ(h, 2304u);
        // The certificate has no CKA_ID or label; the checks below show it takes both from the key
        // already stored.
        ASSERT_EQ(m->C_CreateObject(s, cert.data(), cert.size(), &h), CKR_OK);
        EXPECT_EQ(h, 256u);
        EXPECT_EQ(attribute(rig, s, 256, CKA_ID), dave.id);
        EXPECT_EQ(attribute(rig, s, 256, CKA_LABEL), (Bytes{'d', 'a', 'v', 'e'}));
        // A public key of another id is an entry of its own.
        Bytes otherId{0x42};
        // Its CKA_ID differs from the key's identifier, so it starts a second entry and gets 6401
        // rather than 6400.
        auto pubKey = std::vector<CK_ATTRIBUTE>{attr(CKA_CLASS, &kPub, sizeof kPub),
                                                attr(CKA_KEY_TYPE, &kRsa, sizeof kRsa), attr(CKA_ID, otherId),
                                                attr(CKA_MODULUS, dave.rsa[1]), attr(CKA_PUBLIC_EXPONENT, dave.rsa[2])};
        ASSERT_EQ(m->C_CreateObject(s, pubKey.data(), pubKey.size(), &h), CKR_OK);
        EXPECT_EQ(h, 6401u);

        // Values that do not import, and a certificate without a value.
        Bytes junk(40, 0x30);
        // Each template must be refused with its own return code.
        struct Bad {
            const char *name;
            std::vector<CK_ATTRIBUTE> t;
            CK_RV rv;
        } bad[] = {
            {"certificate not DER",
             {attr(CKA_CLASS, &kCert, sizeof kCert), attr(CKA_VALUE, junk)},
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"certificate without value", {attr(CKA_CLASS, &kCert, sizeof kCert)}, CKR_TEMPLATE_INCOMPLETE},
            {"public key without exponent",
             {attr(CKA_CLASS, &kPub, sizeof kPub), attr(CKA_MODULUS, dave.rsa[1])},
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"private key without a prime",
             {attr(CKA_CLASS, &kPriv, sizeof kPriv), attr(CKA_MODULUS, dave.rsa[1]),
              attr(CKA_PUBLIC_EXPONENT, dave.rsa[2]), attr(CKA_PRIVATE_EXPONENT, dave.rsa[3])},
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"data without label",
             {attr(CKA_CLASS, &kData, sizeof kData), attr(CKA_TOKEN, &kTrue, 1), attr(CKA_VALUE, junk)},
             CKR_TEMPLATE_INCOMPLETE},
        };
        for (Bad &b : bad)
            EXPECT_EQ(m->C_CreateObject(s, b.t.data(), b.t.size(), &h), b.rv) << b.name;

        // The certificate's public key goes with the certificate; the
        // private key stays.
        EXPECT_EQ(m->C_DestroyObject(s, 6400), CKR_OBJECT_HANDLE_INVALID) << "never found";
        // A search with an empty template finds everything, which makes its handles usable.
        rig.find(s, {});
        // Destroying the first entry's public key takes the certificate with it, while the private
        // key stays, as the next two checks show.
        EXPECT_EQ(m->C_DestroyObject(s, 6400), CKR_OK);
        EXPECT_TRUE(rig.find(s, {attr(CKA_CLASS, &kCert, sizeof kCert)}).empty());
        EXPECT_EQ(rig.find(s, {attr(CKA_ID, dave.id)}), (std::vector<CK_OBJECT_HANDLE>{2304}));
        // A read-only session removes nothing.
        CK_SESSION_HANDLE ro = rig.openSession(CKF_SERIAL_SESSION);
        // Searched first, so the refusal comes from the read-only session, not from an unfound
        // handle.
        rig.find(ro, {});
        EXPECT_EQ(m->C_DestroyObject(ro, 2304), CKR_SESSION_READ_ONLY);
        // The last object of an entry takes the entry: entry 1 moves to 0
        // and the old handles must be found again.
        EXPECT_EQ(m->C_DestroyObject(s, 2304), CKR_OK);
        // The handle is gone once destroyed; a second destroy is refused.
        EXPECT_EQ(m->C_DestroyObject(s, 2304), CKR_OBJECT_HANDLE_INVALID);
        // After the first entry left, the other public key is found at 6400 instead of 6401.
        EXPECT_EQ(rig.find(s, {attr(CKA_ID, otherId)}), (std::vector<CK_OBJECT_HANDLE>{6400}));

        // The reload shows that the removals and the remaining entry were stored.
        ASSERT_TRUE(rig.restartModule());
        s = rig.openAndLogin();
        EXPECT_EQ(rig.find(s, {attr(CKA_CLASS, &kPub, sizeof kPub)}), (std::vector<CK_OBJECT_HANDLE>{6400}));
        EXPECT_EQ(attribute(rig, s, 6400, CKA_ID), otherId);
        EXPECT_TRUE(rig.find(s, {attr(CKA_CLASS, &kPriv, sizeof kPriv)}).empty());
    });
}

TEST(CryptokiImport, RemovalByIdInvalidatesTheHandlesItMoves)
{
    logintest::runWithRig([](LoginRig &rig) {
        const ScratchDir scratch;
        const std::string dir = scratch.path();
        Identity erin = makeIdentity(dir, "erin", 1024);
        auto &m = rig.module();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        // Three certificates, one entry each: ids 1, 2 and 3, labels "a", "b" and "c".
        for (unsigned char n : {1, 2, 3}) {
            std::string label(1, static_cast<char>('a' + n - 1));
            Bytes id{n};
            auto t = with(certTemplate(erin), {attr(CKA_ID, id), attr(CKA_LABEL, label)});
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(m->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
            // Each entry's certificate handle is one above the last: 256, 257 and 258.
            EXPECT_EQ(h, 255u + n);
        }
        EXPECT_EQ(labels(rig, s, kCert), (std::map<CK_OBJECT_HANDLE, std::string>{{256, "a"}, {257, "b"}, {258, "c"}}));

        auto remove = m.symbol<decltype(&C_RemoveContainerByID)>("C_RemoveContainerByID");
        ASSERT_NE(remove, nullptr);
        unsigned char first = 1, none = 9;
        // Slot 1 is refused before the id is looked at.
        EXPECT_EQ(remove(1, &first, 1), CKR_SLOT_ID_INVALID);
        // Id 9 matches no entry and gives CKR_OBJECT_HANDLE_INVALID.
        EXPECT_EQ(remove(0, &none, 1), CKR_OBJECT_HANDLE_INVALID);
        ASSERT_EQ(remove(0, &first, 1), CKR_OK);
        // The third entry now sits where the first was: handles found
        // before the removal reach nothing until a new search.
        for (CK_OBJECT_HANDLE h : {256ul, 257ul, 258ul, 6400ul}) {
            CK_RV rv = CKR_OK;
            // Only the return code matters here; the value is not used.
            attribute(rig, s, h, CKA_LABEL, &rv);
            EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID) << h;
            EXPECT_EQ(m->C_DestroyObject(s, h), CKR_OBJECT_HANDLE_INVALID) << h;
        }
        // The new search sees the third entry in the first one's place and the second unchanged.
        EXPECT_EQ(labels(rig, s, kCert), (std::map<CK_OBJECT_HANDLE, std::string>{{256, "c"}, {257, "b"}}));

        ASSERT_TRUE(rig.restartModule());
        s = rig.openAndLogin();
        EXPECT_EQ(labels(rig, s, kCert), (std::map<CK_OBJECT_HANDLE, std::string>{{256, "c"}, {257, "b"}}));
        // The module was loaded afresh, so the entry point is looked up again rather than reused.
        remove = m.symbol<decltype(&C_RemoveContainerByID)>("C_RemoveContainerByID");
        EXPECT_EQ(m->C_Logout(s), CKR_OK);
        unsigned char third = 3;
        // Logged out, the removal is refused.
        EXPECT_EQ(remove(0, &third, 1), CKR_USER_NOT_LOGGED_IN);
    });
}

TEST(CryptokiImport, DataObjectThatIsNotStoredIsNotMade)
{
    // The front end refuses records above 2 KiB.
    LoginRig::Options options;
    // Sets the 2 KiB record limit for this rig, so the large object below cannot be stored.
    options.knobs = {"record-limit=2048"};
    logintest::runWithRig(options, [](LoginRig &rig) {
        auto &m = rig.module();
        CK_SESSION_HANDLE pub = rig.openSession();
        std::string label = "small";
        Bytes small{1, 2, 3};
        auto t = dataTemplate(label, small);
        CK_OBJECT_HANDLE h = 0;
        // Without a login even a small data object is refused.
        EXPECT_EQ(m->C_CreateObject(pub, t.data(), t.size(), &h), CKR_USER_NOT_LOGGED_IN);

        CK_SESSION_HANDLE s = rig.openAndLogin();
        ASSERT_EQ(m->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK) << rig.logs();
        // The first data object gets 0x9000.
        EXPECT_EQ(h, 0x9000u);
        // Random bytes do not compress: this record is too large to store.
        Bytes big(8192);
        // A fixed seed gives the same bytes on every run.
        std::mt19937 random(7);
        for (unsigned char &b : big)
            b = static_cast<unsigned char>(random());
        std::string bigLabel = "big";
        auto tooBig = dataTemplate(bigLabel, big);
        h = 0;
        // The refusal must leave the output handle unset; it was reset to 0 just before so that
        // can be seen.
        EXPECT_EQ(m->C_CreateObject(s, tooBig.data(), tooBig.size(), &h), CKR_GENERAL_ERROR);
        EXPECT_EQ(h, 0u);
        // The refused object is not listed, even before a reload.
        EXPECT_EQ(labels(rig, s, kData), (std::map<CK_OBJECT_HANDLE, std::string>{{0x9000, "small"}}));
        // The next change stores the container without it.
        auto again = t;
        std::string label2 = "second";
        again[2] = attr(CKA_LABEL, label2);
        ASSERT_EQ(m->C_CreateObject(s, again.data(), again.size(), &h), CKR_OK);
        // Numbering goes on from the first object, so the refused one took no handle.
        EXPECT_EQ(h, 0x9001u);

        ASSERT_TRUE(rig.restartModule());
        s = rig.openAndLogin();
        // After the reload exactly the two small objects remain, and none has the large one's
        // label.
        auto stored = labels(rig, s, kData);
        EXPECT_EQ(stored.size(), 2u);
        for (const auto &[handle, name] : stored)
            EXPECT_NE(name, "big") << handle;
    });
}

TEST(CryptokiImport, KeySlotObjectsAreDestroyedOnlyByTheUser)
{
    logintest::runWithRig([](LoginRig &rig) {
        auto &m = rig.module();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        // A change makes the module derive its container key on the key,
        // which keeps it in a key slot: a secret-key object.
        std::string label = "x";
        Bytes value{1};
        auto t = dataTemplate(label, value);
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(m->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
        auto secrets = rig.find(s, {attr(CKA_CLASS, &kSecret, sizeof kSecret)});
        std::vector<CK_OBJECT_HANDLE> slots;
        // Only handles 1 to 16 count as key-slot objects here.
        for (CK_OBJECT_HANDLE k : secrets)
            if (k >= 1 && k <= 16)
                slots.push_back(k);
        // ASSERT, because the checks below would pass vacuously with no slots.
        ASSERT_FALSE(slots.empty()) << "no key-slot object on the key";
        // The handles stay known to the session across the logout, so the refusals below come from
        // the missing user.
        EXPECT_EQ(m->C_Logout(s), CKR_OK);
        // Found during the login, but the user is gone.
        for (CK_OBJECT_HANDLE k : slots)
            EXPECT_EQ(m->C_DestroyObject(s, k), CKR_USER_NOT_LOGGED_IN) << k;
        // Handle 3 is refused too, whether or not it was among those found.
        EXPECT_EQ(m->C_DestroyObject(s, 3), CKR_USER_NOT_LOGGED_IN);
        // Logged in again, a new search must still list every key-slot handle found before.
        ASSERT_EQ(rig.login(s), CKR_OK);
        auto after = rig.find(s, {attr(CKA_CLASS, &kSecret, sizeof kSecret)});
        for (CK_OBJECT_HANDLE k : slots)
            EXPECT_NE(std::find(after.begin(), after.end(), k), after.end()) << "key slot " << k << " was deleted";
    });
}

}  // namespace
