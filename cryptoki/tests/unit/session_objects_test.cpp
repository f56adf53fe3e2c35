// The object search and the attribute answers over a container put in
// place directly (the stored record needs the key service), and the two
// attribute rules on their own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "Session.h"
#include "Slot.h"

namespace {

using cryptoki::Session;
using cryptoki::Slot;
using Bytes = std::vector<unsigned char>;

// The whole file is returned as bytes. If the file cannot be opened the stream reads nothing and
// the result is empty, which the size check in fillContainer catches for the first certificate.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ASSERT_EQ inside a void helper returns only from this helper. A failed copy is recorded, but the
// caller goes on running.
void setOctets(OCTET_STRING_t &s, const Bytes &b)
{
    ASSERT_EQ(OCTET_STRING_fromBuf(&s, reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size())), 0);
}

// calloc zeroes the entry, so every field not set here (label, the stored item) starts as null or
// zero. The entry is appended to the container's list and is owned by that list from then on.
StorageContainer_t *addEntry(UserContainer_t &c, long id, const Bytes &pkcsID)
{
    auto *e = static_cast<StorageContainer_t *>(calloc(1, sizeof(StorageContainer_t)));
    e->id = id;
    setOctets(e->pkcsID, pkcsID);
    EXPECT_EQ(ASN_SEQUENCE_ADD(&c.data.list, e), 0);
    return e;
}

// Entry 0: a certificate with its private key and a label; entry 1: an RSA
// pair without a label; entry 2: a certificate only.
void fillContainer(UserContainer_t &c)
{
    // The certificate must exist and be larger than 100 bytes. This also guards against an empty
    // read from a missing file.
    Bytes cert = readFile(CONTAINER_TEST_CERTS "/rsa-email.der");
    ASSERT_GT(cert.size(), 100u);
    StorageContainer_t *e = addEntry(c, 1, {0x01});
    e->data.present = StorageItem_PR_x509pair;
    setOctets(e->data.choice.x509pair.certDer, cert);
    setOctets(e->data.choice.x509pair.privateKey, Bytes(32, 0x5a));
    e->label = OCTET_STRING_new_fromBuf(&asn_DEF_OCTET_STRING, "alice", 5);

    // This entry has no label. The search for the label "0AFF" only finds it because a label is
    // made from its id.
    e = addEntry(c, 2, {0x0a, 0xff});
    e->data.present = StorageItem_PR_rsaPair;
    setOctets(e->data.choice.rsaPair.m, Bytes(128, 0xc3));
    setOctets(e->data.choice.rsaPair.e, {0x01, 0x00, 0x01});
    setOctets(e->data.choice.rsaPair.privateKey, Bytes(64, 0x11));

    // Only the certificate is set. The private key stays zeroed from calloc, so this entry yields
    // a certificate and a public key but no private key.
    e = addEntry(c, 3, {0x03});
    e->data.present = StorageItem_PR_x509pair;
    setOctets(e->data.choice.x509pair.certDer, readFile(CONTAINER_TEST_CERTS "/rsa-plain.der"));
    // nextID is one past the highest id used above.
    c.nextID = 4;
}

class SessionObjects : public ::testing::Test {
protected:
    // The container lives on the stack. Once adopted, its list must be empty, so the entries
    // belong to the slot and nothing here frees them.
    void SetUp() override
    {
        UserContainer_t c{};
        fillContainer(c);
        ASSERT_EQ(slot.adoptPublicContainer(&c), CKR_OK);
        EXPECT_EQ(c.data.list.count, 0) << "the slot owns the container now";
        EXPECT_TRUE(slot.publicLoaded);
    }

    // Pulls handles in batches of chunk until a batch comes back empty. The 1000 cap ends a search
    // that never stops. chunk must not exceed 100, the size of batch.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> search, CK_ULONG chunk = 100)
    {
        EXPECT_EQ(session.findKeys(search.data(), search.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        CK_OBJECT_HANDLE batch[100];
        CK_ULONG count = 0;
        do {
            EXPECT_EQ(session.getNextKey(batch, chunk, &count), CKR_OK);
            all.insert(all.end(), batch, batch + count);
        } while (count != 0 && all.size() < 1000);
        // Ends the search so the next findKeys can start. The handles found stay issued, and the
        // attribute tests rely on that.
        session.resetSearch();
        return all;
    }

    Slot slot;
    Session session{1, &slot, Session::kReadWritePublic};
};

TEST_F(SessionObjects, EmptySearchListsEachEntryCertificatePrivateThenPublic)
{
    // Each family numbers its objects by the entry's place in the container. The first entry gives
    // 256, 2304 and 6400. The third entry has no private key and gives 258 and 6402. The second
    // entry has no certificate, so 257 never appears.
    std::vector<CK_OBJECT_HANDLE> expected{256, 2304, 6400, 2305, 6401, 258, 6402};
    EXPECT_EQ(find({}), expected);
    // Reported one at a time, the order and the set stay the same.
    EXPECT_EQ(find({}, 1), expected);
    // The key-slot objects are private: not listed without a login.
    for (CK_OBJECT_HANDLE h = 1; h <= 17; ++h)
        EXPECT_FALSE(slot.handles().isIssued(h)) << h;
}

TEST_F(SessionObjects, SearchByAttributes)
{
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY;
    unsigned char id[] = {0x0a, 0xff};
    // The made label is the id {0x0a, 0xff} written as upper-case hex. It is passed with length 4,
    // without the terminator.
    char label[] = "0AFF";
    struct Case {
        const char *name;
        std::vector<CK_ATTRIBUTE> search;
        std::vector<CK_OBJECT_HANDLE> found;
    } cases[] = {
        {"certificates", {{CKA_CLASS, &cert, sizeof cert}}, {256, 258}},
        {"private keys", {{CKA_CLASS, &priv, sizeof priv}}, {2304, 2305}},
        {"by id", {{CKA_ID, id, sizeof id}}, {2305, 6401}},
        // A label made from the id for an entry without one.
        {"by made label", {{CKA_LABEL, label, 4}}, {2305, 6401}},
        {"id and class", {{CKA_ID, id, sizeof id}, {CKA_CLASS, &priv, sizeof priv}}, {2305}},
        {"wrong length", {{CKA_CLASS, &cert, 4}}, {}},
        // A type no object has.
        {"unknown type", {{CKA_VENDOR_DEFINED + 7, &cert, sizeof cert}}, {}},
    };
    // SCOPED_TRACE names the case in any failure inside this iteration.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.search), c.found);
    }
}

TEST_F(SessionObjects, AttributesOnlyForFoundHandles)
{
    CK_ULONG bits = 0;
    CK_ATTRIBUTE a{CKA_MODULUS_BITS, nullptr, 0};
    // Handle 256 has not been handed out by a search yet, so the object exists but the handle is
    // refused.
    EXPECT_EQ(session.getKeyAttributes(256, &a, 1), CKR_OBJECT_HANDLE_INVALID) << "never found";
    find({});
    // Every template answers the size with a whole CK_ULONG.
    ASSERT_EQ(session.getKeyAttributes(256, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG));
    a = {CKA_MODULUS_BITS, &bits, sizeof bits};
    ASSERT_EQ(session.getKeyAttributes(256, &a, 1), CKR_OK);
    // The bit count comes from the certificate read from rsa-email.der.
    EXPECT_EQ(bits, 2048u);
    a = {CKA_MODULUS_BITS, nullptr, 0};
    // The private key of the first entry answers the same size query as its certificate.
    ASSERT_EQ(session.getKeyAttributes(2304, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG));
    // Certificate DER comes back whole.
    Bytes der(4096);
    a = {CKA_VALUE, der.data(), der.size()};
    ASSERT_EQ(session.getKeyAttributes(256, &a, 1), CKR_OK);
    // ulValueLen now holds the DER length, so the buffer is cut to exactly the returned bytes.
    der.resize(a.ulValueLen);
    EXPECT_EQ(der, readFile(CONTAINER_TEST_CERTS "/rsa-email.der"));
    // An RSA pair's public key has an empty subject, its private key none.
    unsigned char one = 0xEE;
    // An empty value is reported as one byte and written as a zero. This matches the "empty into
    // one byte" case of fillTemplate below.
    a = {CKA_SUBJECT, &one, 1};
    ASSERT_EQ(session.getKeyAttributes(6401, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, 1u);
    EXPECT_EQ(one, 0);
    a = {CKA_SUBJECT, nullptr, 0};
    // When the attribute is missing, the call fails and the length is set to
    // CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(session.getKeyAttributes(2305, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // Handles outside every family.
    slot.handles().issue(18);
    EXPECT_EQ(session.getKeyAttributes(18, &a, 1), CKR_OBJECT_HANDLE_INVALID);
    slot.handles().issue(259);
    EXPECT_EQ(session.getKeyAttributes(259, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SessionObjects, KeySlotObjectsNeedALogin)
{
    CK_ATTRIBUTE a{CKA_CLASS, nullptr, 0};
    // A handle issued during an earlier login stays in the set.
    for (CK_OBJECT_HANDLE h : {1ul, 16ul, 17ul}) {
        // Issued directly, as a login would have done, so only the login check stands between the
        // caller and the object.
        slot.handles().issue(h);
        EXPECT_EQ(session.getKeyAttributes(h, &a, 1), CKR_USER_NOT_LOGGED_IN) << h;
    }
    EXPECT_EQ(session.destroyKey(1), CKR_USER_NOT_LOGGED_IN);
    // Handle 17 gives write-protected where handle 1 gives not-logged-in, so the two handles are
    // checked differently.
    EXPECT_EQ(session.destroyKey(17), CKR_TOKEN_WRITE_PROTECTED);
    // In a read-only session the read-only answer comes before the login check for the same handle
    // 1.
    Session readOnly{2, &slot, Session::kReadOnlyPublic};
    EXPECT_EQ(readOnly.destroyKey(1), CKR_SESSION_READ_ONLY);
}

TEST_F(SessionObjects, ContainerObjectsAreNotChangedOrRemovedWithoutALogin)
{
    find({});
    char label[] = "x";
    CK_ATTRIBUTE a{CKA_LABEL, label, 1};
    // Handle 256 is issued by the search above, yet even a read-write public session cannot change
    // a container object.
    EXPECT_EQ(session.setKeyAttributes(256, &a, 1), CKR_SESSION_READ_ONLY);
    // 300 lies in the certificate family but was never issued.
    EXPECT_EQ(session.setKeyAttributes(300, &a, 1), CKR_OBJECT_HANDLE_INVALID) << "not issued";
    EXPECT_EQ(session.destroyKey(256), CKR_OBJECT_HANDLE_INVALID);
    // The refused destroy left all seven objects in place.
    EXPECT_EQ(find({}).size(), 7u);
}

TEST(AttributeRules, FillTemplateAnswersEveryAttribute)
{
    unsigned char value[3] = {1, 2, 3};
    CK_ATTRIBUTE object[] = {{CKA_VALUE, value, 3}, {CKA_LABEL, nullptr, 0}};
    unsigned char big[8] = {}, small[2] = {}, empty[1] = {0xEE};
    struct Case {
        const char *name;
        CK_ATTRIBUTE asked;
        CK_RV rv;
        CK_ULONG length;
    } cases[] = {
        {"size query", {CKA_VALUE, nullptr, 0}, CKR_OK, 3},
        {"empty value size", {CKA_LABEL, nullptr, 0}, CKR_OK, 1},
        {"too small", {CKA_VALUE, small, 2}, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"empty into nothing", {CKA_LABEL, empty, 0}, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"empty into one byte", {CKA_LABEL, empty, 1}, CKR_OK, 1},
        {"copied", {CKA_VALUE, big, sizeof big}, CKR_OK, 3},
        {"absent", {CKA_ID, big, sizeof big}, CKR_ATTRIBUTE_TYPE_INVALID, CK_UNAVAILABLE_INFORMATION},
    };
    // Each case is copied, so the asked attribute is filled in fresh every time.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cryptoki::fillTemplate(&c.asked, 1, object, 2), c.rv);
        EXPECT_EQ(c.asked.ulValueLen, c.length);
    }
    // The "empty into one byte" case wrote a zero over 0xEE.
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(Bytes(big, big + 3), Bytes(value, value + 3));

    // All are processed; the last failure is the result.
    unsigned char out[4];
    // The first entry is absent and the second too small, but the third is still filled. The
    // result is the last failure seen, CKR_BUFFER_TOO_SMALL.
    CK_ATTRIBUTE several[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, small, 1}, {CKA_VALUE, out, 4}};
    EXPECT_EQ(cryptoki::fillTemplate(several, 3, object, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(several[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(several[2].ulValueLen, 3u);
}

TEST(AttributeRules, MatchTemplates)
{
    CK_OBJECT_CLASS cls = CKO_DATA, other = CKO_CERTIFICATE;
    unsigned char v[2] = {1, 2};
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, v, 2}};
    CK_ATTRIBUTE same[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_ATTRIBUTE differs[] = {{CKA_CLASS, &other, sizeof other}};
    CK_ATTRIBUTE absent[] = {{CKA_ID, v, 2}};
    CK_ATTRIBUTE tooMany[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, v, 2}, {CKA_VALUE, v, 2}};
    CK_ATTRIBUTE nullValue[] = {{CKA_VALUE, nullptr, 2}};
    // An empty template matches any object.
    EXPECT_TRUE(cryptoki::matchTemplates(nullptr, 0, object, 2, false));
    EXPECT_TRUE(cryptoki::matchTemplates(same, 1, object, 2, false));
    EXPECT_FALSE(cryptoki::matchTemplates(differs, 1, object, 2, true));
    // With false, an attribute the object lacks fails the match. With true (next line) it is
    // passed over, but a differing value still fails.
    EXPECT_FALSE(cryptoki::matchTemplates(absent, 1, object, 2, false));
    EXPECT_TRUE(cryptoki::matchTemplates(absent, 1, object, 2, true));
    // Three entries against a two-attribute object fail even with true.
    EXPECT_FALSE(cryptoki::matchTemplates(tooMany, 3, object, 2, true));
    // A null value pointer does not match, even though the type and length agree with the object's
    // CKA_VALUE.
    EXPECT_FALSE(cryptoki::matchTemplates(nullValue, 1, object, 2, false));
}

}  // namespace
