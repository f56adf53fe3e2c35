// Certificates and keys entering and leaving a container in memory: the key
// identifier that joins the objects of one identity, merging by CKA_ID,
// removal of objects and entries, data objects.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Import.h"

namespace {

using namespace cryptoki::import;

// The whole file as bytes; a file that cannot be opened gives an empty vector.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An empty OCTET STRING gives empty bytes without reading its buffer.
Bytes octets(const OCTET_STRING_t &s) { return s.size ? Bytes(s.buf, s.buf + s.size) : Bytes(); }

Bytes datumBytes(const gnutls_datum_t &d) { return Bytes(d.data, d.data + d.size); }

// The RSA key of the test certificate rsa-email and its PEM private key.
struct TestKey {
    // DER certificate, the RSA components from the PEM key, and the key identifier GnuTLS computes
    // for that key.
    Bytes cert, n, e, d, p, q, u, keyIdOfPrivateKey;

    // Reads both files from the CONTAINER_TEST_CERTS directory, parses the PEM with GnuTLS and
    // exports the raw RSA integers.
    static TestKey load()
    {
        TestKey k;
        k.cert = readFile(CONTAINER_TEST_CERTS "/rsa-email.der");
        Bytes pem = readFile(CONTAINER_TEST_CERTS "/rsa-email-key.pem");
        gnutls_x509_privkey_t key;
        EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
        gnutls_datum_t in{pem.data(), static_cast<unsigned>(pem.size())};
        EXPECT_EQ(gnutls_x509_privkey_import(key, &in, GNUTLS_X509_FMT_PEM), 0);
        gnutls_datum_t n{}, e{}, d{}, p{}, q{}, u{};
        EXPECT_EQ(gnutls_x509_privkey_export_rsa_raw(key, &n, &e, &d, &p, &q, &u), 0);
        // Unsigned integers without the sign byte GnuTLS may put in front.
        auto strip = [](Bytes b) {
            while (b.size() > 1 && b[0] == 0)
                b.erase(b.begin());
            return b;
        };
        k.n = strip(datumBytes(n));
        k.e = strip(datumBytes(e));
        k.d = strip(datumBytes(d));
        k.p = strip(datumBytes(p));
        k.q = strip(datumBytes(q));
        k.u = strip(datumBytes(u));
        unsigned char id[64];
        size_t size = sizeof id;
        // size is in/out: 64 bytes of room, set to the real length of the identifier.
        EXPECT_EQ(gnutls_x509_privkey_get_key_id(key, 0, id, &size), 0);
        k.keyIdOfPrivateKey.assign(id, id + size);
        // The exported integers were allocated by GnuTLS and are released with its own free.
        for (gnutls_datum_t *x : {&n, &e, &d, &p, &q, &u})
            gnutls_free(x->data);
        gnutls_x509_privkey_deinit(key);
        return k;
    }
};

TEST(ImportKeyId, CertificatePublicAndPrivateKeyGiveTheSameIdentifier)
{
    TestKey k = TestKey::load();
    ASSERT_GT(k.cert.size(), 100u);
    Bytes fromCert, fromPublic;
    // The identifier from the certificate, from the modulus and exponent, and GnuTLS's one for the
    // private key must match, since this value joins the objects of one identity.
    ASSERT_EQ(certificateKeyId(k.cert.data(), k.cert.size(), &fromCert), CKR_OK);
    ASSERT_EQ(rsaKeyId(k.n, k.e, &fromPublic), CKR_OK);
    EXPECT_EQ(fromCert.size(), 20u);
    EXPECT_EQ(fromCert, fromPublic);
    EXPECT_EQ(fromCert, k.keyIdOfPrivateKey);
    // A leading zero (a signed encoding of the modulus) is the same integer.
    Bytes padded = k.n;
    padded.insert(padded.begin(), 0);
    Bytes fromPadded;
    ASSERT_EQ(rsaKeyId(padded, k.e, &fromPadded), CKR_OK);
    EXPECT_EQ(fromPadded, fromCert);
}

TEST(ImportKeyId, UnusableInputIsRefused)
{
    TestKey k = TestKey::load();
    Bytes id;
    // An empty modulus or exponent is refused.
    EXPECT_EQ(rsaKeyId({}, k.e, &id), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(rsaKeyId(k.n, {}, &id), CKR_ATTRIBUTE_VALUE_INVALID);
    // The first 40 bytes of a valid certificate: truncated DER.
    Bytes notDer(k.cert.begin(), k.cert.begin() + 40);
    EXPECT_EQ(certificateKeyId(notDer.data(), notDer.size(), &id), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_FALSE(certificateImports(notDer.data(), notDer.size()));
    EXPECT_FALSE(certificateImports(nullptr, 0));
    EXPECT_TRUE(certificateImports(k.cert.data(), k.cert.size()));
    // The refusals left the output empty.
    EXPECT_TRUE(id.empty());
}

TEST(ImportKeyId, PrivateKeyComponentsMustFormAKey)
{
    TestKey k = TestKey::load();
    EXPECT_TRUE(rsaPrivateKeyImports(k.n, k.e, k.d, k.p, k.q, k.u));
    // Missing q: the components no longer form a key.
    EXPECT_FALSE(rsaPrivateKeyImports(k.n, k.e, k.d, k.p, {}, k.u));
    EXPECT_TRUE(rsaPublicKeyImports(k.n, k.e));
    EXPECT_FALSE(rsaPublicKeyImports(k.n, {}));
}

// ---- merging ---------------------------------------------------------------------

// A container freed at the end of the test.
struct Container {
    // Zero-initialized; the destructor frees everything the container holds when the test ends.
    UserContainer_t c{};
    ~Container() { freeContainerContents(&c); }
    StorageContainer_t *at(int i) { return c.data.list.array[i]; }
    int count() const { return c.data.list.count; }
};

// Distinct short values, so a merge result shows whose bytes survived.
const Bytes kCert{0x30, 0x82, 0x01};
const Bytes kOtherCert{0x30, 0x82, 0x02};
const Bytes kWrapped{0xAA, 0xAB};
const Bytes kOtherWrapped{0xBB};
const Bytes kN{0xC1, 0xC2}, kE{0x01, 0x00, 0x01};
const Bytes kOtherN{0xD1}, kOtherE{0x03};

// A new entry of the given kind; other picks the second set of values. The public key case leaves
// the switch and is built after it.
EntryPtr freshOf(ObjectKind kind, bool other)
{
    switch (kind) {
    case ObjectKind::kCertificate:
        return other ? newCertificateEntry(kOtherCert.data(), kOtherCert.size())
                     : newCertificateEntry(kCert.data(), kCert.size());
    case ObjectKind::kPrivateKey:
        return other ? newPrivateKeyEntry(kOtherWrapped.data(), kOtherWrapped.size())
                     : newPrivateKeyEntry(kWrapped.data(), kWrapped.size());
    case ObjectKind::kPublicKey:
        break;
    }
    return other ? newPublicKeyEntry(kOtherN, kOtherE) : newPublicKeyEntry(kN, kE);
}

// What an entry holds: kind ('x' x509pair, 'r' rsaPair) and its values.
struct Shape {
    // 'x' for an x509pair entry, 'r' for an rsaPair; fields the entry lacks stay empty.
    char kind;
    Bytes cert, m, e, key;
    bool operator==(const Shape &) const = default;
};

// Anything that is not an x509pair is read as an rsaPair.
Shape shapeOf(StorageContainer_t *entry)
{
    if (entry->data.present == StorageItem_PR_x509pair)
        return {
            'x', octets(entry->data.choice.x509pair.certDer), {}, {}, octets(entry->data.choice.x509pair.privateKey)};
    const RSAPair_t &r = entry->data.choice.rsaPair;
    return {'r', {}, octets(r.m), octets(r.e), octets(r.privateKey)};
}

// Prints sizes so failing comparisons are readable.
std::ostream &operator<<(std::ostream &out, const Shape &s)
{
    return out << s.kind << " cert=" << s.cert.size() << " m=" << s.m.size() << " e=" << s.e.size()
               << " key=" << s.key.size();
}

// Puts one object in (id 7 0x01), then a second object with the same id.
struct MergeCase {
    const char *name;
    std::vector<ObjectKind> existing;  // objects put in first, in order
    ObjectKind added;
    Shape expected;
};

// Failure messages show the case name instead of raw bytes.
void PrintTo(const MergeCase &c, std::ostream *out) { *out << c.name; }

class ImportMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ImportMerge, ObjectWithTheSameIdJoinsTheEntry)
{
    const MergeCase &mc = GetParam();
    Container box;
    // The first placed object takes id 5 and moves nextID to 6; the merge must not take another.
    box.c.nextID = 5;
    const Bytes id{0x07, 0x01};
    const Bytes label{'b', 'o', 'b'};
    StorageContainer_t *placed = nullptr;
    for (size_t i = 0; i < mc.existing.size(); ++i)
        ASSERT_EQ(
            placeObject(&box.c, freshOf(mc.existing[i], false), mc.existing[i], id, i == 0 ? &label : nullptr, &placed),
            CKR_OK);
    ASSERT_EQ(box.count(), 1);
    StorageContainer_t *first = box.at(0);
    // The added object uses the other values and the same id.
    ASSERT_EQ(placeObject(&box.c, freshOf(mc.added, true), mc.added, id, nullptr, &placed), CKR_OK);
    ASSERT_EQ(box.count(), 1) << "merged, not appended";
    EXPECT_EQ(placed, first);
    EXPECT_EQ(shapeOf(first), mc.expected);
    // Identity and label stay.
    EXPECT_EQ(first->id, 5);
    EXPECT_EQ(box.c.nextID, 6);
    EXPECT_EQ(octets(first->pkcsID), id);
    ASSERT_NE(first->label, nullptr);
    EXPECT_EQ(octets(*first->label), label);
}

using K = ObjectKind;
// A public and a private key with one id form an rsaPair; a certificate turns it into an x509pair
// that keeps the wrapped key and drops modulus and exponent; a public key added to a certificate
// is not stored; a new certificate replaces the old one.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportMerge,
    ::testing::Values(
        MergeCase{"KeyPairTakesNewPrivateKey",
                  {K::kPublicKey, K::kPrivateKey},
                  K::kPrivateKey,
                  {'r', {}, kN, kE, kOtherWrapped}},
        MergeCase{"KeyPairTakesNewPublicKey", {K::kPrivateKey}, K::kPublicKey, {'r', {}, kOtherN, kOtherE, kWrapped}},
        MergeCase{"KeyBecomesIdentityWithCertificate",
                  {K::kPrivateKey, K::kPublicKey},
                  K::kCertificate,
                  {'x', kOtherCert, {}, {}, kWrapped}},
        MergeCase{"CertificateTakesPrivateKey", {K::kCertificate}, K::kPrivateKey, {'x', kCert, {}, {}, kOtherWrapped}},
        MergeCase{"CertificateIgnoresPublicKey", {K::kCertificate}, K::kPublicKey, {'x', kCert, {}, {}, {}}},
        MergeCase{"CertificateIsReplaced",
                  {K::kCertificate, K::kPrivateKey},
                  K::kCertificate,
                  {'x', kOtherCert, {}, {}, kWrapped}}),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return std::string(info.param.name); });

TEST(ImportMerge, OtherIdsMakeNewEntriesAndALabelIsReplaced)
{
    Container box;
    // Ids are taken from nextID in order: 3, then 4, leaving 5.
    box.c.nextID = 3;
    StorageContainer_t *a = nullptr, *b = nullptr, *again = nullptr;
    const Bytes label1{'x'}, label2{'y', 'z'};
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kCertificate, false), K::kCertificate, {0x01}, &label1, &a), CKR_OK);
    // A longer id that starts with the same byte is another id.
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kPrivateKey, false), K::kPrivateKey, {0x01, 0x00}, nullptr, &b), CKR_OK);
    ASSERT_EQ(box.count(), 2);
    EXPECT_EQ(a->id, 3);
    EXPECT_EQ(b->id, 4);
    EXPECT_EQ(box.c.nextID, 5);
    EXPECT_EQ(b->label, nullptr);
    // findEntryByPkcsId compares the whole id and returns the entry index, or -1 when none
    // matches.
    EXPECT_EQ(findEntryByPkcsId(&box.c, Bytes{0x01, 0x00}.data(), 2), 1);
    EXPECT_EQ(findEntryByPkcsId(&box.c, Bytes{0x02}.data(), 1), -1);

    // The same id {0x01} merges into the first entry, and a given label replaces the one it had.
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kPrivateKey, true), K::kPrivateKey, {0x01}, &label2, &again), CKR_OK);
    EXPECT_EQ(again, a);
    ASSERT_NE(a->label, nullptr);
    EXPECT_EQ(octets(*a->label), label2);
    EXPECT_EQ(indexOfEntry(&box.c, again), 0);

    // A plain append never merges: the same id twice is two entries.
    ASSERT_EQ(appendEntry(&box.c, newIdentityEntry(kCert.data(), kCert.size(), kWrapped.data(), kWrapped.size())),
              CKR_OK);
    ASSERT_EQ(appendEntry(&box.c, newIdentityEntry(kCert.data(), kCert.size(), kWrapped.data(), kWrapped.size())),
              CKR_OK);
    EXPECT_EQ(box.count(), 4);
    // Appended entries still take ids from nextID: 5 and then 6.
    EXPECT_EQ(box.at(3)->id, 6);
}

TEST(ImportMerge, ContainerWithMergedEntriesEncodesAndDecodes)
{
    Container box;
    StorageContainer_t *placed = nullptr;
    // Two objects with id 0x09 merge into one entry; the 0x0A key makes a second, so two entries
    // go to DER.
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kPrivateKey, false), K::kPrivateKey, {0x09}, nullptr, &placed), CKR_OK);
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kCertificate, false), K::kCertificate, {0x09}, nullptr, &placed), CKR_OK);
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kPrivateKey, false), K::kPrivateKey, {0x0A}, nullptr, &placed), CKR_OK);
    long index = -1;
    // Data objects live in their own list, not among the entries.
    ASSERT_EQ(appendDataObject(&box.c, {'n'}, {}, &index), CKR_OK);
    char *der = nullptr;
    unsigned long length = 0;
    ASSERT_EQ(encodeASNContainer(&asn_DEF_UserContainer, &box.c, &der, &length), 0u);
    Container back;
    EXPECT_EQ(decodeASNContainer(&asn_DEF_UserContainer, &back.c, der, length), 0u);
    // The encoder allocated der; it is released here with free.
    free(der);
    ASSERT_EQ(back.count(), 2);
    EXPECT_EQ(shapeOf(back.at(0)), shapeOf(box.at(0)));
    // A lone private key is an rsaPair with empty modulus and exponent.
    EXPECT_EQ(shapeOf(back.at(1)), (Shape{'r', {}, {}, {}, kWrapped}));
    ASSERT_NE(back.c.dataObjects, nullptr);
    EXPECT_EQ(back.c.dataObjects->list.count, 1);
}

// ---- removal ------------------------------------------------------------------------

// Entries 0..count-1 with pkcsID {i}: certificates with private keys.
void fill(Container &box, int count)
{
    // Appends identity entries, then sets each pkcsID to the one byte i.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(appendEntry(&box.c, newIdentityEntry(kCert.data(), kCert.size(), kWrapped.data(), kWrapped.size())),
                  CKR_OK);
    for (int i = 0; i < count; ++i) {
        unsigned char id = static_cast<unsigned char>(i);
        ASSERT_EQ(OCTET_STRING_fromBuf(&box.at(i)->pkcsID, reinterpret_cast<const char *>(&id), 1), 0);
    }
}

TEST(ImportRemoval, TheLastEntryTakesTheRemovedPlace)
{
    Container box;
    fill(box, 3);
    // Removing index 0 moves the last entry (id 2) into its place, so the order of entries is not
    // kept.
    EXPECT_TRUE(removeEntryAt(&box.c, 0));
    ASSERT_EQ(box.count(), 2);
    EXPECT_EQ(octets(box.at(0)->pkcsID), Bytes{2});
    EXPECT_EQ(octets(box.at(1)->pkcsID), Bytes{1});
    EXPECT_TRUE(removeEntryAt(&box.c, 1));
    // After the second removal index 1 is past the end; -1 is refused too.
    EXPECT_FALSE(removeEntryAt(&box.c, 1));
    EXPECT_FALSE(removeEntryAt(&box.c, -1));
    ASSERT_EQ(box.count(), 1);
    EXPECT_EQ(octets(box.at(0)->pkcsID), Bytes{2});
}

struct DropCase {
    const char *name;
    // Objects placed into entry 0 under id 0x01, in order.
    std::vector<ObjectKind> made;  // objects of entry 0
    ObjectKind dropped;
    Dropped result;
    Shape left;  // when the entry stays
};

void PrintTo(const DropCase &c, std::ostream *out) { *out << c.name; }

class ImportDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(ImportDrop, DestroyRules)
{
    const DropCase &dc = GetParam();
    Container box;
    StorageContainer_t *placed = nullptr;
    for (ObjectKind k : dc.made)
        ASSERT_EQ(placeObject(&box.c, freshOf(k, false), k, {0x01}, nullptr, &placed), CKR_OK);
    // A second entry shows that only entry 0 is touched and, when entry 0
    // goes, takes its place.
    ASSERT_EQ(placeObject(&box.c, freshOf(K::kPublicKey, false), K::kPublicKey, {0x02}, nullptr, &placed), CKR_OK);
    ASSERT_EQ(box.count(), 2);
    Shape before = shapeOf(box.at(0));
    // dropObject tells whether nothing, one object or the whole entry went.
    EXPECT_EQ(dropObject(&box.c, 0, dc.dropped), dc.result);
    switch (dc.result) {
    case Dropped::kNothing:
        EXPECT_EQ(shapeOf(box.at(0)), before);
        EXPECT_EQ(box.count(), 2);
        break;
    case Dropped::kObject:
        EXPECT_EQ(shapeOf(box.at(0)), dc.left);
        EXPECT_EQ(box.count(), 2);
        break;
    case Dropped::kEntry:
        ASSERT_EQ(box.count(), 1);
        EXPECT_EQ(octets(box.at(0)->pkcsID), Bytes{0x02});
        break;
    }
}

// Removing an identity's certificate or its public key clears the certificate and keeps the key;
// removing its key keeps the certificate; a pair keeps the other half; a lone object takes its
// entry with it; a kind the entry lacks changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportDrop,
    ::testing::Values(
        DropCase{"CertificateWithKeyLeavesKey",
                 {K::kCertificate, K::kPrivateKey},
                 K::kCertificate,
                 Dropped::kObject,
                 {'x', {}, {}, {}, kWrapped}},
        DropCase{"LoneCertificateTakesEntry", {K::kCertificate}, K::kCertificate, Dropped::kEntry, {}},
        DropCase{"PublicKeyOfIdentityTakesCertificate",
                 {K::kCertificate, K::kPrivateKey},
                 K::kPublicKey,
                 Dropped::kObject,
                 {'x', {}, {}, {}, kWrapped}},
        DropCase{"PublicKeyOfLoneCertificateTakesEntry", {K::kCertificate}, K::kPublicKey, Dropped::kEntry, {}},
        DropCase{"KeyOfIdentityLeavesCertificate",
                 {K::kCertificate, K::kPrivateKey},
                 K::kPrivateKey,
                 Dropped::kObject,
                 {'x', kCert, {}, {}, {}}},
        DropCase{"KeyOfPairLeavesPublicKey",
                 {K::kPrivateKey, K::kPublicKey},
                 K::kPrivateKey,
                 Dropped::kObject,
                 {'r', {}, kN, kE, {}}},
        DropCase{"PublicKeyOfPairLeavesKey",
                 {K::kPrivateKey, K::kPublicKey},
                 K::kPublicKey,
                 Dropped::kObject,
                 {'r', {}, {}, {}, kWrapped}},
        DropCase{"LoneKeyTakesEntry", {K::kPrivateKey}, K::kPrivateKey, Dropped::kEntry, {}},
        DropCase{"NoCertificateInKeyPair", {K::kPrivateKey, K::kPublicKey}, K::kCertificate, Dropped::kNothing, {}},
        DropCase{"NoKeyInCertificateEntry", {K::kCertificate}, K::kPrivateKey, Dropped::kNothing, {}},
        DropCase{"NoPublicKeyInLoneKey", {K::kPrivateKey}, K::kPublicKey, Dropped::kNothing, {}}),
    [](const ::testing::TestParamInfo<DropCase> &info) { return std::string(info.param.name); });

TEST(ImportRemoval, NoSuchEntry)
{
    Container box;
    // An empty container has no entry 0.
    EXPECT_EQ(dropObject(&box.c, 0, K::kCertificate), Dropped::kNothing);
    fill(box, 1);
    // Past the end and negative indexes.
    EXPECT_EQ(dropObject(&box.c, 1, K::kCertificate), Dropped::kNothing);
    EXPECT_EQ(dropObject(&box.c, -1, K::kCertificate), Dropped::kNothing);
}

TEST(ImportDataObjects, AppendAndRemoveKeepTheOrderOfTheOthers)
{
    Container box;
    // No data object list exists yet.
    EXPECT_FALSE(removeDataObjectAt(&box.c, 0));
    for (unsigned char c : {'a', 'b', 'c', 'd'}) {
        long index = -1;
        // Each append returns its index, 0 to 3.
        ASSERT_EQ(appendDataObject(&box.c, {c}, {c, c}, &index), CKR_OK);
        EXPECT_EQ(index, c - 'a');
    }
    // Removing 'b' shifts the later objects down, keeping their order, unlike entries.
    EXPECT_TRUE(removeDataObjectAt(&box.c, 1));
    // Only three remain, so index 3 is past the end.
    EXPECT_FALSE(removeDataObjectAt(&box.c, 3));
    auto &list = box.c.dataObjects->list;
    ASSERT_EQ(list.count, 3);
    std::string names;
    for (int i = 0; i < list.count; ++i)
        names += static_cast<char>(list.array[i]->name.buf[0]);
    EXPECT_EQ(names, "acd");
    EXPECT_EQ(octets(list.array[2]->data), (Bytes{'d', 'd'}));
}

}  // namespace
