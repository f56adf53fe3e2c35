// Object templates: the fixed ones attribute by attribute, and the
// per-object ones built from certificates and keys made at build time,
// checked against the certificate's own DER and the private key file.
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include "Templates.h"
#include "container_test_support.h"

namespace {

using namespace containertest;

const std::string kCerts = CONTAINER_TEST_CERTS;

// A template made by the library, released through its free function.
struct Made {
    // Hands the template back to the library's own free function and counts a nonzero result as a
    // failure. A template that was never made (null pointer) is skipped, so a Made can go to a
    // call that fails without leaving anything to free.
    ~Made()
    {
        if (attributes != nullptr) {
            EXPECT_EQ(freeCertTemplate(attributes, count), 0u);
        }
    }
    // Filled by a make call through its address and released once, by the destructor.
    CK_ATTRIBUTE *attributes = nullptr;
    unsigned long count = 0;

    // Types in template order, so a test can compare a whole layout (fixed head, then per-object
    // tail) in one equality.
    std::vector<CK_ATTRIBUTE_TYPE> types() const
    {
        std::vector<CK_ATTRIBUTE_TYPE> t;
        for (unsigned long i = 0; i < count; ++i)
            t.push_back(attributes[i].type);
        return t;
    }
    // Linear search for the first attribute of that type, or null when absent; a later duplicate
    // of the same type is never seen.
    const CK_ATTRIBUTE *find(CK_ATTRIBUTE_TYPE type) const
    {
        for (unsigned long i = 0; i < count; ++i) {
            if (attributes[i].type == type)
                return &attributes[i];
        }
        return nullptr;
    }
    // Tells absent (nullopt) from present-and-empty (empty Bytes). The email and label tests need
    // that difference. A zero length must also come with a null pointer, which is checked here.
    std::optional<Bytes> value(CK_ATTRIBUTE_TYPE type) const
    {
        const CK_ATTRIBUTE *a = find(type);
        if (a == nullptr)
            return std::nullopt;
        if (a->ulValueLen == 0) {
            EXPECT_EQ(a->pValue, nullptr) << "an empty value is a null pointer";
            return Bytes{};
        }
        const auto *p = static_cast<const std::uint8_t *>(a->pValue);
        return Bytes(p, p + a->ulValueLen);
    }
    // Reads a value only when its length is exactly sizeof(CK_ULONG), so a check on
    // CKA_MODULUS_BITS also checks its width; a one-byte value gives nullopt. memcpy avoids
    // relying on the alignment of pValue.
    std::optional<CK_ULONG> ulong(CK_ATTRIBUTE_TYPE type) const
    {
        const CK_ATTRIBUTE *a = find(type);
        if (a == nullptr || a->ulValueLen != sizeof(CK_ULONG))
            return std::nullopt;
        CK_ULONG v;
        std::memcpy(&v, a->pValue, sizeof v);
        return v;
    }
};

// A CK_ULONG as the templates store it: sizeof(CK_ULONG) bytes in host byte order.
Bytes ulongBytes(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
// A CK_BBOOL value: one byte, 1 or 0.
Bytes boolBytes(bool v) { return Bytes{static_cast<std::uint8_t>(v ? 1 : 0)}; }
// The mechanism list as the templates hold it: the values copied byte for byte in host order, so
// the order of the entries is part of the comparison.
Bytes mechanismBytes()
{
    const CK_MECHANISM_TYPE list[] = {0x133, 0x136, 0x132, 0x131, 0x0, 0x1, 0x6};
    Bytes b(sizeof list);
    std::memcpy(b.data(), list, sizeof list);
    return b;
}

// Expected attribute: type and value; nullopt value = present and empty.
struct Expect {
    // An empty value means present with zero length and a null pointer, as expectFixed checks.
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// Compares a template position by position, so the same attributes in another order fail. The
// count is asserted first, which keeps expected[i] in range. Then each entry's type and length are
// checked, and finally either a null pointer (empty value) or the bytes.
void expectFixed(const CK_ATTRIBUTE *attributes, unsigned long count, const std::vector<Expect> &expected)
{
    ASSERT_EQ(count, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Names the index in every failure below.
        SCOPED_TRACE("attribute " + std::to_string(i));
        EXPECT_EQ(attributes[i].type, expected[i].type);
        // Asserted because the memcmp below reads expected.size() bytes from pValue; a shorter
        // value would be read past its end.
        ASSERT_EQ(attributes[i].ulValueLen, expected[i].value.size());
        if (expected[i].value.empty()) {
            EXPECT_EQ(attributes[i].pValue, nullptr);
        } else {
            EXPECT_EQ(std::memcmp(attributes[i].pValue, expected[i].value.data(), expected[i].value.size()), 0);
        }
    }
}

// Shorthands for the lists below: true, false, and an empty value.
const Bytes T = boolBytes(true), F = boolBytes(false), E{};

TEST(FixedTemplates, KeySlotAndUserKeys)
{
    // The key type is given as a raw number and compared as a CK_ULONG, like the class.
    const Bytes secret = ulongBytes(CKO_SECRET_KEY), des3 = ulongBytes(0x15), mech = mechanismBytes();
    expectFixed(userKey, userKeyCount,
                {{CKA_CLASS, secret},
                 {CKA_TOKEN, T},
                 {CKA_LOCAL, T},
                 {CKA_KEY_TYPE, des3},
                 {CKA_ALLOWED_MECHANISMS, mech},
                 {CKA_SENSITIVE, T},
                 {CKA_EXTRACTABLE, F},
                 {CKA_ALWAYS_SENSITIVE, T},
                 {CKA_NEVER_EXTRACTABLE, T},
                 {CKA_TRUSTED, T},
                 {CKA_ENCRYPT, F},
                 {CKA_DECRYPT, F},
                 {CKA_WRAP, T},
                 {CKA_UNWRAP, T},
                 {CKA_DERIVE, T}});
    expectFixed(secondaryKey, secondaryKeyCount,
                {{CKA_CLASS, secret},
                 {CKA_TOKEN, T},
                 {CKA_LOCAL, T},
                 {CKA_KEY_TYPE, des3},
                 {CKA_ALLOWED_MECHANISMS, mech},
                 {CKA_SENSITIVE, F},
                 {CKA_EXTRACTABLE, T},
                 {CKA_ALWAYS_SENSITIVE, F},
                 {CKA_NEVER_EXTRACTABLE, F},
                 {CKA_TRUSTED, F},
                 {CKA_ENCRYPT, T},
                 {CKA_DECRYPT, T},
                 {CKA_WRAP, F},
                 {CKA_UNWRAP, F},
                 {CKA_DERIVE, F}});
    // Neither attribute may appear anywhere in the secondary key template.
    for (unsigned long i = 0; i < secondaryKeyCount; ++i) {
        EXPECT_NE(secondaryKey[i].type, CKA_ID);
        EXPECT_NE(secondaryKey[i].type, CKA_LABEL);
    }
}

// The three fixed heads; the per-object templates tested further down begin with exactly these
// entries. Only the public key head has an empty allowed-mechanism list.
TEST(FixedTemplates, ObjectHeads)
{
    const Bytes mech = mechanismBytes();
    expectFixed(certTemplate, certTemplateCount,
                {{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)},
                 {CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509)},
                 {CKA_TOKEN, T},
                 {CKA_LOCAL, F},
                 {CKA_ALLOWED_MECHANISMS, mech},
                 {CKA_SENSITIVE, F},
                 {CKA_EXTRACTABLE, T},
                 {CKA_ALWAYS_SENSITIVE, F},
                 {CKA_NEVER_EXTRACTABLE, F},
                 {CKA_TRUSTED, F},
                 {CKA_ENCRYPT, T},
                 {CKA_VERIFY, T},
                 {CKA_PRIVATE, T},
                 {CKA_MODIFIABLE, T},
                 {CKA_CERTIFICATE_CATEGORY, ulongBytes(0)},
                 {CKA_OBJECT_ID, E},
                 {CKA_APPLICATION, E}});
    expectFixed(pkeyTemplate, pkeyTemplateCount,
                {{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
                 {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                 {CKA_TOKEN, T},
                 {CKA_LOCAL, T},
                 {CKA_ALLOWED_MECHANISMS, mech},
                 {CKA_SENSITIVE, T},
                 {CKA_EXTRACTABLE, F},
                 {CKA_ALWAYS_SENSITIVE, T},
                 {CKA_NEVER_EXTRACTABLE, T},
                 {CKA_TRUSTED, F},
                 {CKA_DECRYPT, T},
                 {CKA_SIGN, T},
                 {CKA_SIGN_RECOVER, F},
                 {CKA_PRIVATE, T},
                 {CKA_MODIFIABLE, F},
                 {CKA_UNWRAP, F},
                 {CKA_DERIVE, F},
                 {CKA_ALWAYS_AUTHENTICATE, F},
                 {CKA_OBJECT_ID, E},
                 {CKA_APPLICATION, E}});
    expectFixed(pubkeyTemplate, pubkeyTemplateCount,
                {{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
                 {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                 {CKA_TOKEN, T},
                 {CKA_LOCAL, F},
                 {CKA_ALLOWED_MECHANISMS, E},
                 {CKA_SENSITIVE, T},
                 {CKA_EXTRACTABLE, F},
                 {CKA_ALWAYS_SENSITIVE, T},
                 {CKA_NEVER_EXTRACTABLE, T},
                 {CKA_TRUSTED, F},
                 {CKA_ENCRYPT, T},
                 {CKA_VERIFY, T},
                 {CKA_PRIVATE, F},
                 {CKA_MODIFIABLE, F},
                 {CKA_WRAP, F},
                 {CKA_UNWRAP, T},
                 {CKA_OBJECT_ID, E},
                 {CKA_START_DATE, E},
                 {CKA_END_DATE, E},
                 {CKA_APPLICATION, E}});
}

// Modulus and exponent of an RSA private key file, as GnuTLS reads them.
struct RsaNumbers {
    // Big-endian byte strings as GnuTLS exports them, possibly with a leading zero octet, so tests
    // compare them after withoutLeadingZeros.
    Bytes m, e;
};
// Imports the PEM and exports only modulus and exponent (the other outputs are null). It copies
// both, then frees the GnuTLS buffers before deinit so nothing is used after release.
RsaNumbers rsaNumbers(const std::string &keyFile)
{
    Bytes pem = readFile(keyFile);
    gnutls_x509_privkey_t key;
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    // Points into pem, which outlives the import.
    gnutls_datum_t datum{pem.data(), static_cast<unsigned>(pem.size())};
    EXPECT_EQ(gnutls_x509_privkey_import(key, &datum, GNUTLS_X509_FMT_PEM), 0);
    gnutls_datum_t m{}, e{};
    EXPECT_EQ(gnutls_x509_privkey_export_rsa_raw(key, &m, &e, nullptr, nullptr, nullptr, nullptr), 0);
    RsaNumbers out{Bytes(m.data, m.data + m.size), Bytes(e.data, e.data + e.size)};
    gnutls_free(m.data);
    gnutls_free(e.data);
    gnutls_x509_privkey_deinit(key);
    return out;
}

// Drops every leading zero octet, e.g. {00, C0, 01} becomes {C0, 01} and an all-zero input becomes
// empty. A number stored with a sign octet then compares equal to one without.
Bytes withoutLeadingZeros(Bytes b)
{
    while (!b.empty() && b[0] == 0)
        b.erase(b.begin());
    return b;
}

// A CK_DATE: eight ASCII characters YYYYMMDD with no terminator, e.g. "20210304" gives 8 bytes.
Bytes ckDate(const char *yyyymmdd) { return Bytes(yyyymmdd, yyyymmdd + 8); }

// Attributes a certificate template appends after its fixed head, in this order. Ten types, with
// CKA_MODULUS_BITS last, so a template without it has one fewer.
const std::vector<CK_ATTRIBUTE_TYPE> kCertTail = {
    CKA_VALUE,         CKA_LABEL,          CKA_ID,         CKA_ISSUER,   CKA_SUBJECT,
    CKA_SERIAL_NUMBER, kAttributeNssEmail, CKA_START_DATE, CKA_END_DATE, CKA_MODULUS_BITS};

// The full expected type list, the head's types followed by the tail. With certTemplate (17
// entries) and kCertTail (10) it has 27 types.
std::vector<CK_ATTRIBUTE_TYPE> headTypes(const CK_ATTRIBUTE *head, unsigned long n,
                                         const std::vector<CK_ATTRIBUTE_TYPE> &tail)
{
    std::vector<CK_ATTRIBUTE_TYPE> t;
    for (unsigned long i = 0; i < n; ++i)
        t.push_back(head[i].type);
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
}

class CertificateEntry : public ::testing::Test {
protected:
    // Reads <name>.der and adds it as an entry with index 1 and id 0a ff. By default it gets a
    // two-byte private key; passing {} gives an entry with no private key. The fields are parsed
    // here on their own, so template values are checked against something the template code did
    // not make.
    void load(const std::string &name, const Bytes &privateKey = {0x77, 0x88})
    {
        der = readFile(kCerts + "/" + name + ".der");
        ASSERT_FALSE(der.empty());
        entry = addCertificate(*c.get(), 1, {0x0a, 0xff}, der, privateKey);
        auto f = certificateFields(der);
        ASSERT_TRUE(f.has_value());
        fields = *f;
    }
    // Owns the entry; the entry pointer is valid only while c lives.
    ContainerValue c;
    StorageContainer_t *entry = nullptr;
    Bytes der;
    // Issuer, subject and serial parsed from der, used as the reference values.
    CertificateFields fields;
};

TEST_F(CertificateEntry, CertificateTemplateWithEmail)
{
    load("rsa-email");
    // Set after load; the label is read from the entry when the template is made.
    entry->label = newOctets(text("Alice"));
    Made t;
    ASSERT_EQ(makeCertTemplate(entry, &t.attributes, &t.count), 0u);
    EXPECT_EQ(t.types(), headTypes(certTemplate, certTemplateCount, kCertTail));
    EXPECT_EQ(t.value(CKA_VALUE), der);
    // Pointer equality: CKA_VALUE points at the entry's own certDer buffer, so the template is
    // only good while that buffer is unchanged.
    EXPECT_EQ(t.find(CKA_VALUE)->pValue, entry->data.choice.x509pair.certDer.buf) << "borrowed from the entry";
    EXPECT_EQ(t.value(CKA_LABEL), text("Alice"));
    EXPECT_EQ(t.value(CKA_ID), Bytes({0x0a, 0xff}));
    EXPECT_EQ(t.value(CKA_ISSUER), fields.issuer);
    EXPECT_EQ(t.value(CKA_SUBJECT), fields.subject);
    // Six octets, with the leading zero sign octet kept, and equal to the parsed serial.
    EXPECT_EQ(t.value(CKA_SERIAL_NUMBER), Bytes({0x00, 0xc0, 0xff, 0xee, 0x01, 0x02}));
    EXPECT_EQ(t.value(CKA_SERIAL_NUMBER), fields.serial);
    EXPECT_EQ(t.value(kAttributeNssEmail), text("alice@example.org"));
    EXPECT_EQ(t.value(CKA_START_DATE), ckDate("20210304"));
    EXPECT_EQ(t.value(CKA_END_DATE), ckDate("20311112"));
    // Derived from the certificate's RSA key.
    EXPECT_EQ(t.ulong(CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(t.find(CKA_MODULUS_BITS)->ulValueLen, sizeof(CK_ULONG));

    // The issuer is the root's subject.
    auto root = certificateFields(readFile(kCerts + "/ca.der"));
    ASSERT_TRUE(root.has_value());
    // Compared byte for byte, so the issuer is copied from the DER as it stands.
    EXPECT_EQ(t.value(CKA_ISSUER), root->subject);
}

TEST_F(CertificateEntry, CertificateWithoutEmailHasAnEmptyEmailAttribute)
{
    load("rsa-plain");
    Made t;
    ASSERT_EQ(makeCertTemplate(entry, &t.attributes, &t.count), 0u);
    // Present but empty (value() also checks the null pointer), not missing.
    EXPECT_EQ(t.value(kAttributeNssEmail), Bytes{});
    EXPECT_EQ(t.value(CKA_LABEL), Bytes{}) << "no label";
    // A one-octet serial, with no sign octet added.
    EXPECT_EQ(t.value(CKA_SERIAL_NUMBER), Bytes({0x07}));
    EXPECT_EQ(t.value(CKA_SUBJECT), fields.subject);
    EXPECT_EQ(t.value(CKA_START_DATE), ckDate("20200102"));
    EXPECT_EQ(t.value(CKA_END_DATE), ckDate("20301231"));
    EXPECT_EQ(t.ulong(CKA_MODULUS_BITS), 1024u);
}

// Both key templates come from the certificate's public key. Modulus and exponent are checked
// against GnuTLS's reading of the matching key file, with leading zeros stripped on both sides.
TEST_F(CertificateEntry, KeyTemplatesFromTheCertificate)
{
    load("rsa-email");
    RsaNumbers key = rsaNumbers(kCerts + "/rsa-email-key.pem");
    // Tail added after each key head. The private key template gets CKA_SUBJECT here because the
    // entry has a certificate; the RSA pair test below has none.
    const std::vector<CK_ATTRIBUTE_TYPE> keyTail = {CKA_SUBJECT,         CKA_MODULUS_BITS, CKA_MODULUS,
                                                    CKA_PUBLIC_EXPONENT, CKA_LABEL,        CKA_ID};
    {
        // Scoped so this template is freed before the next is made.
        Made t;
        ASSERT_EQ(makeKeyTemplate(entry, &t.attributes, &t.count), 0u);
        EXPECT_EQ(t.types(), headTypes(pkeyTemplate, pkeyTemplateCount, keyTail));
        EXPECT_EQ(t.value(CKA_SUBJECT), fields.subject);
        EXPECT_EQ(t.ulong(CKA_MODULUS_BITS), 2048u) << "CK_ULONG, as in the certificate";
        EXPECT_EQ(withoutLeadingZeros(*t.value(CKA_MODULUS)), withoutLeadingZeros(key.m));
        EXPECT_EQ(withoutLeadingZeros(*t.value(CKA_PUBLIC_EXPONENT)), withoutLeadingZeros(key.e));
        EXPECT_EQ(t.value(CKA_ID), Bytes({0x0a, 0xff}));
    }
    {
        Made t;
        ASSERT_EQ(makePubKeyTemplate(entry, &t.attributes, &t.count), 0u);
        EXPECT_EQ(t.types(), headTypes(pubkeyTemplate, pubkeyTemplateCount, keyTail));
        EXPECT_EQ(t.value(CKA_SUBJECT), fields.subject);
        EXPECT_EQ(t.ulong(CKA_MODULUS_BITS), 2048u);
        EXPECT_EQ(withoutLeadingZeros(*t.value(CKA_MODULUS)), withoutLeadingZeros(key.m));
        EXPECT_EQ(withoutLeadingZeros(*t.value(CKA_PUBLIC_EXPONENT)), withoutLeadingZeros(key.e));
    }
}

TEST_F(CertificateEntry, CertificateWithoutPrivateKeyHasNoKeyTemplate)
{
    load("rsa-plain", {});
    Made t;
    // No private key: the call fails, leaves the out pointer null and the count 0, and Made frees
    // nothing. The public key template still comes from the certificate alone.
    EXPECT_EQ(makeKeyTemplate(entry, &t.attributes, &t.count), 0x82u);
    EXPECT_EQ(t.attributes, nullptr);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(makePubKeyTemplate(entry, &t.attributes, &t.count), 0u);
}

// With an EC certificate the partly built template is handed back along with the error code 7, so
// the caller still owns and frees it.
TEST_F(CertificateEntry, NonRsaCertificateKeepsWhatWasBuilt)
{
    load("ec");
    {
        Made t;
        EXPECT_EQ(makeCertTemplate(entry, &t.attributes, &t.count), 7u);
        ASSERT_NE(t.attributes, nullptr);
        EXPECT_EQ(t.find(CKA_MODULUS_BITS), nullptr);
        EXPECT_EQ(t.value(CKA_SUBJECT), fields.subject);
        // Everything but the modulus bits: 17 + 10 - 1 = 26 attributes.
        EXPECT_EQ(t.count, certTemplateCount + kCertTail.size() - 1);
    }
    {
        Made t;
        EXPECT_EQ(makePubKeyTemplate(entry, &t.attributes, &t.count), 5u);
        ASSERT_NE(t.attributes, nullptr);
        EXPECT_EQ(t.find(CKA_MODULUS), nullptr);
        EXPECT_EQ(t.value(CKA_ID), Bytes({0x0a, 0xff})) << "label and id still follow";
        // 20 head entries plus label and id only: 22, with no subject, bits, modulus or exponent.
        EXPECT_EQ(t.count, pubkeyTemplateCount + 2);
    }
}

TEST_F(CertificateEntry, UnreadableCertificate)
{
    load("rsa-plain");
    // Replaces the stored DER with five bytes the template code can't read as a certificate, as
    // the shortened results show.
    ASSERT_EQ(OCTET_STRING_fromBuf(&entry->data.choice.x509pair.certDer, "\x30\x03\x02\x01\x01", 5), 0);
    Made t;
    EXPECT_EQ(makeCertTemplate(entry, &t.attributes, &t.count), 7u);
    // Only attributes that need no parsing follow the head: value, label and id.
    EXPECT_EQ(t.types(), headTypes(certTemplate, certTemplateCount, {CKA_VALUE, CKA_LABEL, CKA_ID}));
    Made k;
    EXPECT_EQ(makeKeyTemplate(entry, &k.attributes, &k.count), 7u);
    EXPECT_EQ(k.types(), headTypes(pkeyTemplate, pkeyTemplateCount, {CKA_LABEL, CKA_ID}));

    // With an empty DER no template is made at all: 0x82 and a null pointer, for both calls.
    ASSERT_EQ(OCTET_STRING_fromBuf(&entry->data.choice.x509pair.certDer, "", 0), 0);
    Made empty;
    EXPECT_EQ(makeCertTemplate(entry, &empty.attributes, &empty.count), 0x82u);
    EXPECT_EQ(makePubKeyTemplate(entry, &empty.attributes, &empty.count), 0x82u);
    EXPECT_EQ(empty.attributes, nullptr);
}

// A stored RSA pair has no certificate. Its public key template gets an empty subject, and its
// private key template none at all.
TEST(RsaPairEntry, PublicKeyHasEmptySubjectAndPrivateKeyNone)
{
    ContainerValue c;
    RsaNumbers key = rsaNumbers(kCerts + "/rsa-plain-key.pem");
    // Stored without leading zeros, so template values can be compared exactly.
    Bytes m = withoutLeadingZeros(key.m), e = withoutLeadingZeros(key.e);
    StorageContainer_t *entry = addRsaPair(*c.get(), 3, {0x03}, m, e, {0x99});
    entry->label = newOctets(text("pair"));

    Made pub;
    ASSERT_EQ(makePubKeyTemplate(entry, &pub.attributes, &pub.count), 0u);
    EXPECT_EQ(pub.types(),
              headTypes(pubkeyTemplate, pubkeyTemplateCount,
                        {CKA_SUBJECT, CKA_MODULUS_BITS, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LABEL, CKA_ID}));
    EXPECT_EQ(pub.value(CKA_SUBJECT), Bytes{});
    // From the stored modulus: 128 octets × 8 = 1024.
    EXPECT_EQ(pub.ulong(CKA_MODULUS_BITS), 1024u);
    EXPECT_EQ(pub.value(CKA_MODULUS), m);
    EXPECT_EQ(pub.value(CKA_PUBLIC_EXPONENT), e);
    // Unlike a certificate's CKA_VALUE, the modulus is copied out of the entry.
    EXPECT_NE(pub.find(CKA_MODULUS)->pValue, entry->data.choice.rsaPair.m.buf) << "a copy";
    EXPECT_EQ(pub.value(CKA_LABEL), text("pair"));

    Made priv;
    ASSERT_EQ(makeKeyTemplate(entry, &priv.attributes, &priv.count), 0u);
    EXPECT_EQ(priv.types(),
              headTypes(pkeyTemplate, pkeyTemplateCount,
                        {CKA_MODULUS_BITS, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_LABEL, CKA_ID}));
    EXPECT_EQ(priv.find(CKA_SUBJECT), nullptr);
    EXPECT_EQ(priv.ulong(CKA_MODULUS_BITS), 1024u) << "CK_ULONG in key templates too";
    EXPECT_EQ(priv.value(CKA_PUBLIC_EXPONENT), e);

    // A modulus stored with a sign octet still counts its real size.
    Bytes signed_m = m;
    // 129 octets now; the bits stay 1024, so the leading zero is not counted.
    signed_m.insert(signed_m.begin(), 0x00);
    setOctets(entry->data.choice.rsaPair.m, signed_m);
    Made again;
    ASSERT_EQ(makePubKeyTemplate(entry, &again.attributes, &again.count), 0u);
    EXPECT_EQ(again.ulong(CKA_MODULUS_BITS), 1024u);

    Made none;
    EXPECT_EQ(makeCertTemplate(entry, &none.attributes, &none.count), 7u) << "not a certificate";
    // Without an exponent the public key template fails outright and makes nothing.
    setOctets(entry->data.choice.rsaPair.e, {});
    EXPECT_EQ(makePubKeyTemplate(entry, &none.attributes, &none.count), 0x82u);
    EXPECT_EQ(none.attributes, nullptr);
}

// A missing or empty label becomes the PKCS id in upper-case hex, two digits per octet, e.g. {01,
// 23, BC} gives "0123BC". An existing label is kept, and a null entry gives 7.
TEST(EntryLabel, MadeFromPkcsIdWhenMissingOrEmpty)
{
    ContainerValue c;
    // A one-byte DER is enough, so the label is made without reading the certificate.
    StorageContainer_t *missing = addCertificate(*c.get(), 1, {0x0a, 0xff}, {0x30}, {});
    ASSERT_EQ(ensureEntryLabel(missing), 0u);
    ASSERT_NE(missing->label, nullptr);
    EXPECT_EQ(octets(*missing->label), text("0AFF"));

    StorageContainer_t *empty = addCertificate(*c.get(), 2, {0x01, 0x23, 0xbc}, {0x30}, {});
    empty->label = newOctets({});
    ASSERT_EQ(ensureEntryLabel(empty), 0u);
    EXPECT_EQ(octets(*empty->label), text("0123BC"));

    StorageContainer_t *named = addCertificate(*c.get(), 3, {0x01}, {0x30}, {});
    named->label = newOctets(text("kept"));
    ASSERT_EQ(ensureEntryLabel(named), 0u);
    EXPECT_EQ(octets(*named->label), text("kept"));
    EXPECT_EQ(ensureEntryLabel(nullptr), 7u);

    // The label is part of the container from now on.
    Bytes der = derOf(c.get());
    // Found in the hex of the whole encoding, so the label was stored in the entry rather than
    // only reported.
    EXPECT_NE(hexOf(der).find(hexOf(text("0AFF"))), std::string::npos);
}

TEST(OtherTemplates, DataObjectAndTemporaryKey)
{
    ContainerValue c;
    addDataObject(*c.get(), text("name"), text("value"));
    File_t *file = c->dataObjects->list.array[0];
    Made d;
    // The value of a data object is borrowed, and its attributes come in the fixed order below.
    ASSERT_EQ(makeDataTemplate(file, &d.attributes, &d.count), 0u);
    expectFixed(d.attributes, d.count,
                {{CKA_CLASS, ulongBytes(CKO_DATA)},
                 {CKA_LABEL, text("name")},
                 {CKA_VALUE, text("value")},
                 {CKA_TOKEN, T},
                 {CKA_PRIVATE, T},
                 {CKA_OBJECT_ID, E},
                 {CKA_MODIFIABLE, F},
                 {CKA_APPLICATION, E}});
    EXPECT_EQ(d.find(CKA_VALUE)->pValue, file->data.buf) << "borrowed from the container";

    // Three bytes set, the other 21 zero.
    const unsigned char value[24] = {1, 2, 3};
    Made k;
    ASSERT_EQ(makeTempKeyTemplate(value, sizeof value, CKK_DES3, &k.attributes, &k.count), 0u);
    expectFixed(k.attributes, k.count,
                {{CKA_CLASS, ulongBytes(CKO_SECRET_KEY)},
                 {CKA_KEY_TYPE, ulongBytes(CKK_DES3)},
                 {CKA_VALUE, Bytes(value, value + sizeof value)}});

    // Each of these refuses a null object or template with 7.
    EXPECT_EQ(makeDataTemplate(nullptr, &d.attributes, &d.count), 7u);
    EXPECT_EQ(freeDataTemplate(nullptr, 0), 7u);
    EXPECT_EQ(freeKeyTemplate(nullptr, 0), 7u);
}

TEST(OtherTemplates, NullArguments)
{
    ContainerValue c;
    // The entry has a private key, so each 7 below comes from the null argument alone.
    StorageContainer_t *entry = addCertificate(*c.get(), 1, {1}, {0x30}, {1});
    CK_ATTRIBUTE *out = nullptr;
    unsigned long count = 0;
    EXPECT_EQ(makeCertTemplate(nullptr, &out, &count), 7u);
    EXPECT_EQ(makeCertTemplate(entry, nullptr, &count), 7u);
    EXPECT_EQ(makeKeyTemplate(entry, &out, nullptr), 7u);
    EXPECT_EQ(makePubKeyTemplate(nullptr, &out, &count), 7u);
    EXPECT_EQ(makeTempKeyTemplate(nullptr, 4, CKK_DES3, &out, &count), 7u);
}

}  // namespace
