// The container's ASN.1 form: DER bytes fixed by the module's tagging rules,
// BER forms a peer may send, the SET OF order, malformed input, and the
// public copy.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "container_test_support.h"

namespace {

using namespace containertest;

// Two entries (a certificate with the default mark and a label, an RSA
// pair), version 7, two data objects written as "b" then "a", a short
// msroots. Every byte below follows from the module: [20] around the
// SEQUENCE, implicit member tags, StorageItem alternatives [0]/[1]
// constructed around a universal SEQUENCE inside the explicit [2].
const char *const kGoldenDer = "b4 53 30 51"
                               "  a0 33"
                               "    30 17 80 01 01 81 02 0a ff"
                               "          a2 09 a0 07 30 05 80 01 c1 81 00"
                               "          83 00 84 01 4c"
                               "    30 18 80 01 02 81 01 01"
                               "          a2 10 a1 0e 30 0c 80 02 a1 a2 81 03 01 00 01 82 01 50"
                               "  81 01 03"
                               "  82 01 07"
                               "  a4 10 30 06 80 01 61 81 01 01"
                               "        30 06 80 01 62 81 01 02"
                               "  85 02 30 00";

// Builds exactly the value that kGoldenDer spells out, and the first test compares the two byte
// for byte, so any change here needs the same change in the hex. The data objects go in "b" before
// "a" so the encoder has to reorder the SET OF.
void fillGolden(UserContainer_t &c)
{
    StorageContainer_t *cert = addCertificate(c, 1, {0x0a, 0xff}, {0xc1}, {});
    // isDefault is an optional NULL held by pointer. A zeroed allocation is enough to mark it
    // present.
    cert->isDefault = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    cert->label = newOctets(text("L"));
    addRsaPair(c, 2, {0x01}, {0xa1, 0xa2}, {0x01, 0x00, 0x01}, {0x50});
    c.nextID = 3;
    // version is optional, so it is a pointer. It is present only once allocated, and the value is
    // written through it.
    c.version = static_cast<long *>(std::calloc(1, sizeof(long)));
    *c.version = 7;
    addDataObject(c, text("b"), {0x02});
    addDataObject(c, text("a"), {0x01});
    c.msroots = newOctets({0x30, 0x00});
}

// Checks both directions. First the encoder's bytes are compared with the hand-derived golden
// form. Then a decode must rebuild every field, and the decoded value must encode to the same
// bytes again.
TEST(ContainerCodec, EncodesTheGoldenBytesAndReadsThemBack)
{
    ContainerValue c;
    fillGolden(*c.get());
    Bytes der = derOf(c.get());
    // Both sides are compared as hex text, so a mismatch prints as readable digits instead of raw
    // byte vectors.
    EXPECT_EQ(hexOf(der), hexOf(hexBytes(kGoldenDer)));

    ContainerValue back;
    // The decoder fills a caller-supplied, zeroed structure and returns 0 on success. The other
    // tests rely on this same convention.
    ASSERT_EQ(
        decodeASNContainer(&asn_DEF_UserContainer, back.get(), reinterpret_cast<const char *>(der.data()), der.size()),
        0u);
    ASSERT_EQ(back->data.list.count, 2);
    const StorageContainer_t &e0 = *back->data.list.array[0];
    EXPECT_EQ(e0.id, 1);
    EXPECT_EQ(octets(e0.pkcsID), Bytes({0x0a, 0xff}));
    ASSERT_EQ(e0.data.present, StorageItem_PR_x509pair);
    EXPECT_EQ(octets(e0.data.choice.x509pair.certDer), Bytes({0xc1}));
    // The certificate entry was built with an empty privateKey. octets maps a null buffer to empty
    // as well, so either decoded form passes.
    EXPECT_TRUE(octets(e0.data.choice.x509pair.privateKey).empty());
    EXPECT_NE(e0.isDefault, nullptr);
    ASSERT_NE(e0.label, nullptr);
    EXPECT_EQ(octets(*e0.label), text("L"));

    const StorageContainer_t &e1 = *back->data.list.array[1];
    EXPECT_EQ(e1.id, 2);
    ASSERT_EQ(e1.data.present, StorageItem_PR_rsaPair);
    EXPECT_EQ(octets(e1.data.choice.rsaPair.m), Bytes({0xa1, 0xa2}));
    EXPECT_EQ(octets(e1.data.choice.rsaPair.e), Bytes({0x01, 0x00, 0x01}));
    EXPECT_EQ(octets(e1.data.choice.rsaPair.privateKey), Bytes({0x50}));
    // The RSA entry had no default mark and no label. Optional members absent from the bytes must
    // come back as null pointers.
    EXPECT_EQ(e1.isDefault, nullptr);
    EXPECT_EQ(e1.label, nullptr);

    EXPECT_EQ(back->nextID, 3);
    ASSERT_NE(back->version, nullptr);
    EXPECT_EQ(*back->version, 7);
    // fillGolden never sets directories, so it must stay null after the round trip.
    EXPECT_EQ(back->directories, nullptr);
    ASSERT_NE(back->msroots, nullptr);
    EXPECT_EQ(octets(*back->msroots), Bytes({0x30, 0x00}));
    EXPECT_EQ(derOf(back.get()), der) << "a decoded value encodes to the same bytes";
}

// A zero-filled container still encodes its mandatory parts: the outer tag, the empty entry list
// and nextID, which calloc left at 0.
TEST(ContainerCodec, EmptyContainerStartsWithItsOwnTag)
{
    ContainerValue c;
    EXPECT_EQ(hexOf(derOf(c.get())), "b4073005a000810100");
}

// DER requires the elements of a SET OF in sorted encoding order. The encoder therefore reorders
// data objects added as B then A, and the decoded list shows the sorted order.
TEST(ContainerCodec, DataObjectsComeBackInDerOrder)
{
    ContainerValue c;
    addDataObject(*c.get(), text("B"), text("second"));
    addDataObject(*c.get(), text("A"), text("first"));
    ASSERT_EQ(octets(c->dataObjects->list.array[0]->name), text("B")) << "memory keeps insertion order";

    Bytes der = derOf(c.get());
    ContainerValue back;
    ASSERT_EQ(
        decodeASNContainer(&asn_DEF_UserContainer, back.get(), reinterpret_cast<const char *>(der.data()), der.size()),
        0u);
    ASSERT_NE(back->dataObjects, nullptr);
    ASSERT_EQ(back->dataObjects->list.count, 2);
    // A comes first after decoding, and its payload "first" travelled with it. This shows that the
    // sort moves whole elements, not just names.
    EXPECT_EQ(octets(back->dataObjects->list.array[0]->name), text("A"));
    EXPECT_EQ(octets(back->dataObjects->list.array[0]->data), text("first"));
    EXPECT_EQ(octets(back->dataObjects->list.array[1]->name), text("B"));
}

// The entry list is a SEQUENCE OF, so unlike the data objects it keeps insertion order. Ids 9 then
// 1 must not be sorted into 1 then 9.
TEST(ContainerCodec, EntryListKeepsItsOrder)
{
    ContainerValue c;
    addCertificate(*c.get(), 9, {0x09}, {0x30}, {});
    addCertificate(*c.get(), 1, {0x01}, {0x30}, {});
    Bytes der = derOf(c.get());
    ContainerValue back;
    ASSERT_EQ(
        decodeASNContainer(&asn_DEF_UserContainer, back.get(), reinterpret_cast<const char *>(der.data()), der.size()),
        0u);
    ASSERT_EQ(back->data.list.count, 2);
    EXPECT_EQ(back->data.list.array[0]->id, 9);
    EXPECT_EQ(back->data.list.array[1]->id, 1);
}

// In BER, indefinite lengths are closed by end-of-contents octets. The decoder must accept them
// from a peer, and re-encoding must yield the definite DER form.
TEST(ContainerCodec, AcceptsIndefiniteLengthsFromAPeer)
{
    // The empty container with every constructed length indefinite.
    Bytes ber = hexBytes("b4 80 30 80 a0 80 00 00 81 01 05 00 00 00 00");
    ContainerValue back;
    ASSERT_EQ(
        decodeASNContainer(&asn_DEF_UserContainer, back.get(), reinterpret_cast<const char *>(ber.data()), ber.size()),
        0u);
    EXPECT_EQ(back->data.list.count, 0);
    EXPECT_EQ(back->nextID, 5);
    // This is the empty-container DER form with the nextID of 5 taken from the input, which shows
    // that every length was rewritten as definite.
    EXPECT_EQ(hexOf(derOf(back.get())), "b4073005a000810105");
}

// Pairs each malformed input with a name, so the generated test names and the failure output say
// which case broke.
struct BadInput {
    const char *name;
    Bytes bytes;
};

// gtest calls PrintTo to show a parameter. Printing only the name keeps the byte vector out of the
// output.
void PrintTo(const BadInput &b, std::ostream *os) { *os << b.name; }

class ContainerCodecRefuses : public ::testing::TestWithParam<BadInput> {};

// Every refused input must return 5 and leave no partly filled members behind. That way a caller
// can free or reuse the structure after a failure without leaking.
TEST_P(ContainerCodecRefuses, AndLeavesTheStructureZeroed)
{
    const Bytes &input = GetParam().bytes;
    ContainerValue back;
    EXPECT_EQ(decodeASNContainer(&asn_DEF_UserContainer, back.get(), reinterpret_cast<const char *>(input.data()),
                                 input.size()),
              5u);
    UserContainer_t zero{};
    // Compares bytes with a value-initialised UserContainer_t, so any pointer left set or count
    // left changed after a failure makes this fail.
    EXPECT_EQ(std::memcmp(back.get(), &zero, sizeof zero), 0);
}

// Returns the first n bytes of the golden DER. The outer length still claims the full size, so the
// decoder meets an early end. n must not exceed the golden length.
Bytes goldenPrefix(std::size_t n)
{
    Bytes all = hexBytes(kGoldenDer);
    return Bytes(all.begin(), all.begin() + static_cast<long>(n));
}

// Returns the golden DER with one byte replaced. at must lie inside the encoding, because
// operator[] does no bounds check.
Bytes goldenWith(std::size_t at, std::uint8_t value)
{
    Bytes all = hexBytes(kGoldenDer);
    all[at] = value;
    return all;
}

// The eleven cases are: no input, cuts at three depths, a wrong outer tag, a choice tag that names
// no StorageItem alternative, a missing mandatory nextID, a length far beyond the input,
// end-of-contents inside a definite length, an indefinite form missing its last closing octets,
// and unrelated bytes. Each name also becomes the test-name suffix, so names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Malformed, ContainerCodecRefuses,
                         ::testing::Values(BadInput{"empty", {}}, BadInput{"truncated_header", goldenPrefix(3)},
                                           BadInput{"truncated_in_entry", goldenPrefix(30)},
                                           BadInput{"truncated_before_end", goldenPrefix(84)},
                                           BadInput{"wrong_outer_tag", goldenWith(0, 0x30)},
                                           BadInput{"unknown_choice_alternative", goldenWith(17, 0xa5)},
                                           BadInput{"nextID_missing", hexBytes("b4043002a000")},
                                           BadInput{"length_beyond_data", hexBytes("b4 84 7f ff ff ff 30 00")},
                                           BadInput{"eoc_in_definite", hexBytes("b4 05 30 03 a0 00 00")},
                                           BadInput{"indefinite_not_closed",
                                                    hexBytes("b4 80 30 80 a0 80 00 00 81 01 05 00")},
                                           BadInput{"garbage", hexBytes("de ad be ef 00 11 22 33")}),
                         [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

// The null output pointer, null length pointer, null type descriptor and null target each return
// 7.
TEST(ContainerCodec, NullArgumentsAndCodes)
{
    ContainerValue c;
    char *out = nullptr;
    unsigned long n = 0;
    EXPECT_EQ(encodeASNContainer(&asn_DEF_UserContainer, c.get(), nullptr, &n), 7u);
    EXPECT_EQ(encodeASNContainer(&asn_DEF_UserContainer, c.get(), &out, nullptr), 7u);
    EXPECT_EQ(encodeASNContainer(nullptr, c.get(), &out, &n), 7u);
    EXPECT_EQ(decodeASNContainer(&asn_DEF_UserContainer, nullptr, "x", 1), 7u);

    // An entry with nothing chosen cannot be encoded.
    auto *e = static_cast<StorageContainer_t *>(std::calloc(1, sizeof(StorageContainer_t)));
    // The calloc'd entry has data.present zero, which in asn1c means no alternative is chosen.
    // Giving it a pkcsID leaves the missing choice as its only gap.
    setOctets(e->pkcsID, {1});
    ASSERT_EQ(ASN_SEQUENCE_ADD(&c->data.list, e), 0);
    EXPECT_EQ(encodeASNContainer(&asn_DEF_UserContainer, c.get(), &out, &n), 5u);
    // When encoding fails the output pointer stays null, so the caller has nothing to free.
    EXPECT_EQ(out, nullptr);
}

// compareBuffers returns 1 when the buffers are equal and 0 when they differ, and lengths count as
// well as bytes. "ab" against "ab" matches, equal prefixes of different lengths do not, and two
// empty buffers match even with a null pointer.
TEST(ContainerCodec, CompareBuffers)
{
    const char a[] = "abc", b[] = "abd";
    EXPECT_EQ(compareBuffers(a, 3, a, 3), 1);
    EXPECT_EQ(compareBuffers(a, 3, b, 3), 0);
    EXPECT_EQ(compareBuffers(a, 2, b, 2), 1);
    EXPECT_EQ(compareBuffers(a, 3, a, 2), 0);
    EXPECT_EQ(compareBuffers(nullptr, 0, a, 0), 1);
}

// buildPublicContainer copies ids, pkcsIDs, labels, certificates and RSA public parts, and leaves
// private keys empty. It drops the default mark, data objects, directories and nextID, takes
// version from its second argument, and carries msroots across.
TEST(PublicContainer, CarriesPublicMaterialOnly)
{
    ContainerValue priv;
    StorageContainer_t *cert = addCertificate(*priv.get(), 4, {0x0a, 0xff}, {0x30, 0x01}, {0xee, 0xee});
    cert->isDefault = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
    cert->label = newOctets(text("mine"));
    addRsaPair(*priv.get(), 5, {0x05}, {0xa1, 0xa2}, {0x03}, {0xdd, 0xdd});
    priv->nextID = 6;
    addDataObject(*priv.get(), text("n"), text("secret data"));
    // 37 is the length of kDefaultMsroots, as the last test checks.
    priv->msroots = newOctets(Bytes(cryptoki::kDefaultMsroots, cryptoki::kDefaultMsroots + 37));

    ContainerValue pub;
    ASSERT_EQ(buildPublicContainer(priv.get(), 42, pub.get()), 0u);
    ASSERT_EQ(pub->data.list.count, 2);
    const StorageContainer_t &p0 = *pub->data.list.array[0];
    EXPECT_EQ(p0.id, 4);
    EXPECT_EQ(octets(p0.pkcsID), Bytes({0x0a, 0xff}));
    ASSERT_NE(p0.label, nullptr);
    EXPECT_EQ(octets(*p0.label), text("mine"));
    EXPECT_EQ(p0.isDefault, nullptr) << "the default mark is not copied";
    ASSERT_EQ(p0.data.present, StorageItem_PR_x509pair);
    EXPECT_EQ(octets(p0.data.choice.x509pair.certDer), Bytes({0x30, 0x01}));
    EXPECT_TRUE(octets(p0.data.choice.x509pair.privateKey).empty());

    const StorageContainer_t &p1 = *pub->data.list.array[1];
    ASSERT_EQ(p1.data.present, StorageItem_PR_rsaPair);
    EXPECT_EQ(octets(p1.data.choice.rsaPair.m), Bytes({0xa1, 0xa2}));
    EXPECT_EQ(octets(p1.data.choice.rsaPair.e), Bytes({0x03}));
    EXPECT_TRUE(octets(p1.data.choice.rsaPair.privateKey).empty());

    EXPECT_EQ(pub->nextID, 0);
    ASSERT_NE(pub->version, nullptr);
    EXPECT_EQ(*pub->version, 42);
    EXPECT_EQ(pub->dataObjects, nullptr);
    EXPECT_EQ(pub->directories, nullptr);
    ASSERT_NE(pub->msroots, nullptr);
    EXPECT_EQ(octets(*pub->msroots), Bytes(cryptoki::kDefaultMsroots, cryptoki::kDefaultMsroots + 37));

    // The copy owns its bytes, and an earlier copy is replaced, not leaked.
    priv->data.list.array[0]->pkcsID.buf[0] = 0x00;
    // Changing the source after the copy does not reach the public copy, so the copy's buffers are
    // its own.
    EXPECT_EQ(octets(p0.pkcsID), Bytes({0x0a, 0xff}));
    // Building into an already filled pub replaces its contents. The entry count stays 2 instead
    // of growing to 4.
    ASSERT_EQ(buildPublicContainer(priv.get(), 43, pub.get()), 0u);
    EXPECT_EQ(*pub->version, 43);
    EXPECT_EQ(pub->data.list.count, 2);

    // The public copy encodes as a container of its own.
    EXPECT_FALSE(derOf(pub.get()).empty());
    // A null source container returns 7.
    EXPECT_EQ(buildPublicContainer(nullptr, 0, pub.get()), 7u);
}

TEST(PublicContainer, DefaultMsrootsIsAnEmptySignedData)
{
    // The built-in msroots default, pinned byte for byte against this hex.
    Bytes expected = hexBytes("302306092a864886f70d010702a01630140201013100300b06092a864886f70d0107013100");
    EXPECT_EQ(Bytes(cryptoki::kDefaultMsroots, cryptoki::kDefaultMsroots + 37), expected);
}

}  // namespace
