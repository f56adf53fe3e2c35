// Helpers shared by the container and template tests: building container
// values, a token-library context on a simulated key held in the process,
// and a small DER reader that is independent of the codecs under test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/hex_text.h>

#include "Container.h"
#include "keysim_token.h"
#include "vxtoken.h"

namespace containertest {

using Bytes = std::vector<std::uint8_t>;

using halvane::test::hexBytes;
using halvane::test::hexOf;

// Reads a whole file as bytes. A file that cannot be opened yields an empty vector.
inline Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A null buffer reads as empty, so absent and zero-length octet strings compare equal.
inline Bytes octets(const OCTET_STRING_t &s) { return s.buf == nullptr ? Bytes{} : Bytes(s.buf, s.buf + s.size); }

inline void setOctets(OCTET_STRING_t &s, const Bytes &b)
{
    // An ASSERT inside a void helper only returns from the helper. The calling test carries on,
    // though the failure is recorded.
    ASSERT_EQ(OCTET_STRING_fromBuf(&s, reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size())), 0);
}

// A heap OCTET STRING for optional members such as labels and msroots, which are held by pointer.
inline OCTET_STRING_t *newOctets(const Bytes &b)
{
    return OCTET_STRING_new_fromBuf(&asn_DEF_OCTET_STRING, reinterpret_cast<const char *>(b.data()),
                                    static_cast<int>(b.size()));
}

// A UserContainer_t on the heap that frees what it holds.
struct ContainerValue {
    // calloc gives the zeroed state that the codecs treat as an empty container.
    ContainerValue() : value(static_cast<UserContainer_t *>(std::calloc(1, sizeof(UserContainer_t)))) {}
    ~ContainerValue()
    {
        // Members are released through the library first, then the outer allocation itself.
        freeContainerContents(value);
        std::free(value);
    }
    // Copying is deleted because two copies would free the same pointers.
    ContainerValue(const ContainerValue &) = delete;
    ContainerValue &operator=(const ContainerValue &) = delete;
    UserContainer_t *operator->() const { return value; }
    UserContainer_t *get() const { return value; }
    UserContainer_t *value;
};

// Appends an x509pair entry and returns it, so the caller can still set optional members such as
// isDefault and label.
inline StorageContainer_t *addCertificate(UserContainer_t &c, long id, const Bytes &pkcsID, const Bytes &certDer,
                                          const Bytes &privateKey)
{
    auto *e = static_cast<StorageContainer_t *>(std::calloc(1, sizeof(StorageContainer_t)));
    e->id = id;
    setOctets(e->pkcsID, pkcsID);
    e->data.present = StorageItem_PR_x509pair;
    setOctets(e->data.choice.x509pair.certDer, certDer);
    setOctets(e->data.choice.x509pair.privateKey, privateKey);
    EXPECT_EQ(ASN_SEQUENCE_ADD(&c.data.list, e), 0);
    return e;
}

// Appends an rsaPair entry with modulus, exponent and private key, and returns it like
// addCertificate.
inline StorageContainer_t *addRsaPair(UserContainer_t &c, long id, const Bytes &pkcsID, const Bytes &m, const Bytes &e,
                                      const Bytes &privateKey)
{
    auto *entry = static_cast<StorageContainer_t *>(std::calloc(1, sizeof(StorageContainer_t)));
    entry->id = id;
    setOctets(entry->pkcsID, pkcsID);
    entry->data.present = StorageItem_PR_rsaPair;
    setOctets(entry->data.choice.rsaPair.m, m);
    setOctets(entry->data.choice.rsaPair.e, e);
    setOctets(entry->data.choice.rsaPair.privateKey, privateKey);
    EXPECT_EQ(ASN_SEQUENCE_ADD(&c.data.list, entry), 0);
    return entry;
}

inline void addDataObject(UserContainer_t &c, const Bytes &name, const Bytes &data)
{
    // The SET OF is allocated on first use, so a container without data objects keeps the null
    // pointer the codec tests expect.
    if (c.dataObjects == nullptr)
        c.dataObjects =
            static_cast<UserContainer::UserContainer__dataObjects *>(std::calloc(1, sizeof(*c.dataObjects)));
    auto *f = static_cast<File_t *>(std::calloc(1, sizeof(File_t)));
    setOctets(f->name, name);
    setOctets(f->data, data);
    EXPECT_EQ(ASN_SET_ADD(&c.dataObjects->list, f), 0);
}

inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// DER-encodes through the library; empty on failure.
inline Bytes derOf(UserContainer_t *c)
{
    char *out = nullptr;
    unsigned long n = 0;
    if (encodeASNContainer(&asn_DEF_UserContainer, c, &out, &n) != 0)
        return {};
    Bytes b(out, out + n);
    // The library's output is malloc'd, so it is released with std::free once it has been copied.
    std::free(out);
    return b;
}

// A malloc'd buffer handed out by the library.
struct Buffer {
    ~Buffer() { std::free(data); }
    char *data = nullptr;
    unsigned long length = 0;
    Bytes bytes() const { return Bytes(data, data + length); }
};

// A token-library context whose key is a simulated key in this process.
class KeyContext {
public:
    // By default each context gets its own simulated key. Passing one in lets several contexts
    // share a key.
    explicit KeyContext(std::shared_ptr<keysim::InProcessKey> key = tokentest::makeKey())
        : key_(std::move(key)), ctx_(vxtoken_getContext())
    {
        token_ = new tokentest::KeysimToken(key_);
        token_->connect(nullptr);
        // The context owns the token object from here on.
        vxtoken_setParam(ctx_, VXTOKEN_PARAM_TOKEN, token_);
    }
    // Releasing the context also disposes of the token it owns, so token_ must not be used after
    // this.
    ~KeyContext() { vxtoken_releaseContext(ctx_); }
    KeyContext(const KeyContext &) = delete;
    KeyContext &operator=(const KeyContext &) = delete;

    operator VXTokenContext() const { return ctx_; }
    tokentest::KeysimToken &token() { return *token_; }
    keysim::InProcessKey &key() { return *key_; }

    // The key-store commands (F0 P1 ...) sent so far with the given P1.
    std::size_t sentKeyCommands(std::uint8_t p1) const
    {
        std::size_t n = 0;
        // Counts the F0 commands whose third byte, P1, matches. Commands shorter than three bytes
        // are skipped.
        for (const auto &apdu : token_->sentWithIns(0xF0)) {
            if (apdu.size() >= 3 && apdu[2] == p1)
                ++n;
        }
        return n;
    }

    // The key's slot bitmap as the token library lists it.
    Bytes slotList()
    {
        // Two bytes of bitmap are read. The returned count must stay below 256.
        Bytes list(2);
        uint32_t count = vxtoken_getKeysList(ctx_, list.data(), static_cast<unsigned char>(list.size()));
        EXPECT_LT(count, 256u);
        return list;
    }

private:
    std::shared_ptr<keysim::InProcessKey> key_;
    VXTokenContext ctx_;
    tokentest::KeysimToken *token_;
};

// --- a minimal DER reader ----------------------------------------------------

struct Tlv {
    std::uint8_t tag = 0;
    std::size_t headerStart = 0;  // offset of the identifier octet
    // Offset just past the length octets.
    std::size_t contentStart = 0;
    std::size_t length = 0;
    std::size_t end() const { return contentStart + length; }
};

// The element at offset pos of data (single-octet tags, definite lengths).
inline std::optional<Tlv> readTlv(const Bytes &data, std::size_t pos)
{
    // At least an identifier octet and one length octet must fit.
    if (pos + 2 > data.size())
        return std::nullopt;
    Tlv t;
    t.tag = data[pos];
    t.headerStart = pos;
    std::size_t q = pos + 1;
    std::size_t len = data[q++];
    // Long form: the low seven bits count the length octets. Zero (the indefinite form) and more
    // than four are refused.
    if (len & 0x80) {
        std::size_t count = len & 0x7F;
        if (count == 0 || count > 4 || q + count > data.size())
            return std::nullopt;
        len = 0;
        while (count-- > 0)
            len = len << 8 | data[q++];
    }
    // The content must lie inside data, so end() never exceeds its size.
    if (q + len > data.size())
        return std::nullopt;
    t.contentStart = q;
    t.length = len;
    return t;
}

// Returns header and content together, for comparing a Name byte for byte. content below drops the
// header.
inline Bytes whole(const Bytes &data, const Tlv &t)
{
    return Bytes(data.begin() + static_cast<long>(t.headerStart), data.begin() + static_cast<long>(t.end()));
}
inline Bytes content(const Bytes &data, const Tlv &t)
{
    return Bytes(data.begin() + static_cast<long>(t.contentStart), data.begin() + static_cast<long>(t.end()));
}

// The fields of a certificate's tbsCertificate that the templates report.
struct CertificateFields {
    Bytes serial;   // INTEGER contents
    Bytes issuer;   // whole Name
    Bytes subject;  // whole Name
};

// Walks Certificate, then tbsCertificate, then its fields in order. The optional [0] version is
// skipped when present, so the serial is the first or second element.
inline std::optional<CertificateFields> certificateFields(const Bytes &der)
{
    auto cert = readTlv(der, 0);
    if (!cert)
        return std::nullopt;
    auto tbs = readTlv(der, cert->contentStart);
    if (!tbs)
        return std::nullopt;
    std::size_t pos = tbs->contentStart;
    // Each call reads the element at pos and moves past it. After a failed read pos stays put, so
    // every later read fails too.
    auto next = [&]() {
        auto t = readTlv(der, pos);
        if (t)
            pos = t->end();
        return t;
    };
    auto first = next();
    if (!first)
        return std::nullopt;
    std::optional<Tlv> serial = first;
    // 0xA0 is the explicit [0] tag that wraps the version.
    if (first->tag == 0xA0)  // version
        serial = next();
    auto algorithm = next();
    auto issuer = next();
    auto validity = next();
    auto subject = next();
    if (!serial || !algorithm || !issuer || !validity || !subject)
        return std::nullopt;
    return CertificateFields{content(der, *serial), whole(der, *issuer), whole(der, *subject)};
}

}  // namespace containertest
