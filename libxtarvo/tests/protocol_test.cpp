// The protocol module against the encodings the protocol fixes byte for
// byte, and the decoder's handling of what a server may add.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asn1_codec.h"
#include "xtarvo_decode.h"

extern "C" {
#include "AESCodec.h"
#include "AccessList.h"
#include "AuthResultV3.h"
#include "Codec.h"
#include "FilePart.h"
#include "GZipCodec.h"
#include "Reply.h"
#include "ReplyTarvoV1.h"
#include "Request.h"
#include "RequestTarvoV1.h"
#include "RootVaultEntryV3.h"
}

using halvane::asn1::berDecode;
using halvane::asn1::derEncode;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes encode(asn_TYPE_descriptor_t &type, const void *value)
{
    Bytes out;
    EXPECT_TRUE(derEncode(type, value, out));
    return out;
}

template <class T> halvane::asn1::Value<T> decodeWhole(asn_TYPE_descriptor_t &type, const Bytes &bytes)
{
    auto d = berDecode<T>(type, bytes.data(), bytes.size());
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.consumed, bytes.size());
    return std::move(d.value);
}

}  // namespace

TEST(XtarvoProtocol, VersionRequestOfferingThree)
{
    const Bytes golden{0xB4, 0x07, 0xA0, 0x05, 0xA1, 0x03, 0x02, 0x01, 0x03};
    Request_t r{};
    r.present = Request_PR_tarvov1;
    r.choice.tarvov1.present = RequestTarvoV1_PR_versions;
    long three = 3;
    long *items[] = {&three};
    r.choice.tarvov1.choice.versions.list.array = items;
    r.choice.tarvov1.choice.versions.list.count = 1;
    EXPECT_EQ(encode(asn_DEF_Request, &r), golden);

    auto back = decodeWhole<Request_t>(asn_DEF_Request, golden);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->present, Request_PR_tarvov1);
    ASSERT_EQ(back->choice.tarvov1.choice.versions.list.count, 1);
    EXPECT_EQ(*back->choice.tarvov1.choice.versions.list.array[0], 3);
}

// Requests whose whole content is the alternative's tag, or the empty own
// SEQUENCE that the alternative's tag replaces the own tag of.
TEST(XtarvoProtocol, Version3RequestsWithoutMembers)
{
    struct Case {
        RequestTarvoV3_PR alternative;
        Bytes golden;
    } cases[] = {
        {RequestTarvoV3_PR_getsrvoptions, {0xB4, 0x04, 0xA2, 0x02, 0x80, 0x00}},
        {RequestTarvoV3_PR_getrootdir, {0xB4, 0x06, 0xA2, 0x04, 0xA8, 0x02, 0x30, 0x00}},
        {RequestTarvoV3_PR_continue, {0xB4, 0x05, 0xA2, 0x03, 0x9F, 0x38, 0x00}},
        {RequestTarvoV3_PR_abort, {0xB4, 0x05, 0xA2, 0x03, 0x9F, 0x39, 0x00}},
    };
    for (const Case &c : cases) {
        Request_t r{};
        r.present = Request_PR_tarvov3;
        r.choice.tarvov3.present = c.alternative;
        EXPECT_EQ(encode(asn_DEF_Request, &r), c.golden) << "alternative " << c.alternative;
        auto back = decodeWhole<Request_t>(asn_DEF_Request, c.golden);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->present, Request_PR_tarvov3);
        EXPECT_EQ(back->choice.tarvov3.present, c.alternative);
    }
}

TEST(XtarvoProtocol, WaitAndErrorReplies)
{
    const Bytes wait{0xB6, 0x04, 0xA2, 0x02, 0x91, 0x00};
    Reply_t w{};
    w.present = Reply_PR_tarvov3;
    w.choice.tarvov3.present = ReplyTarvoV3_PR_wait;
    EXPECT_EQ(encode(asn_DEF_Reply, &w), wait);
    auto wb = decodeWhole<Reply_t>(asn_DEF_Reply, wait);
    ASSERT_TRUE(wb);
    EXPECT_EQ(wb->choice.tarvov3.present, ReplyTarvoV3_PR_wait);

    const Bytes indefinite{0xB6, 0x80, 0xA2, 0x02, 0x91, 0x00, 0x00, 0x00};
    auto closed = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, indefinite.data(), indefinite.size());
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(closed.value->choice.tarvov3.present, ReplyTarvoV3_PR_wait);
    // Codec descriptions come from the server too; this one hides an
    // indefinite-length CHOICE closed by 00 0E inside a primitive run.
    const Bytes codec{0x8A, 0x0C, 0xA0, 0x0C, 0xA0, 0x80, 0xA0, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x01, 0x00};
    EXPECT_FALSE(xtarvo::asn1::decodeWhole<Codec_t>(asn_DEF_Codec, codec.data(), codec.size()).ok());
    const Bytes error{0xB6, 0x0B, 0xA2, 0x09, 0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x09};
    Reply_t e{};
    e.present = Reply_PR_tarvov3;
    e.choice.tarvov3.present = ReplyTarvoV3_PR_error;
    e.choice.tarvov3.choice.error.code = ErrorCode_fileNotFound;
    EXPECT_EQ(encode(asn_DEF_Reply, &e), error);
    auto eb = decodeWhole<Reply_t>(asn_DEF_Reply, error);
    ASSERT_TRUE(eb);
    ASSERT_EQ(eb->choice.tarvov3.present, ReplyTarvoV3_PR_error);
    EXPECT_EQ(eb->choice.tarvov3.choice.error.code, ErrorCode_fileNotFound);
    EXPECT_EQ(eb->choice.tarvov3.choice.error.message, nullptr);
}

TEST(XtarvoProtocol, ErrorWithMessageAndUpdateRequiredDecode)
{
    // error updateRequired (33) with the message "x"
    const Bytes bytes{0xB6, 0x0E, 0xA2, 0x0C, 0xA1, 0x0A, 0x30, 0x08, 0xA0, 0x03, 0x0A, 0x01, 0x21, 0x81, 0x01, 'x'};
    auto r = decodeWhole<Reply_t>(asn_DEF_Reply, bytes);
    ASSERT_TRUE(r);
    const Error_t &error = r->choice.tarvov3.choice.error;
    EXPECT_EQ(error.code, ErrorCode_updateRequired);
    ASSERT_NE(error.message, nullptr);
    EXPECT_EQ(error.message->size, 1);
}

TEST(XtarvoProtocol, DefaultCodecDescription)
{
    const Bytes golden{0xAA, 0x0C, 0xA1, 0x0A, 0x81, 0x01, 0x00, 0x82, 0x01, 0x00, 0x83, 0x02, 0x00, 0x80};
    AESCodec_t aes{};
    aes.scheme = SchemeType_cbc;
    aes.padding = PaddingType_pkcs;
    aes.keyLenBits = 128;
    Codec_t codec{};
    codec.present = Codec_PR_aes;
    codec.choice.aes = &aes;
    EXPECT_EQ(encode(asn_DEF_Codec, &codec), golden);
    codec.choice.aes = nullptr;

    auto back = decodeWhole<Codec_t>(asn_DEF_Codec, golden);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->present, Codec_PR_aes);
    EXPECT_EQ(back->choice.aes->keyLenBits, 128);
    EXPECT_EQ(back->choice.aes->next, nullptr);
}

TEST(XtarvoProtocol, NestedCodecReplacesOwnTagWithMemberTag)
{
    // gzip { next aes { cbc, pkcs, 128 } }: inside GZipCodec the [0] takes
    // the place of the Codec's own [10].
    const Bytes golden{0xAA, 0x10, 0xA0, 0x0E, 0xA0, 0x0C, 0xA1, 0x0A, 0x81,
                       0x01, 0x00, 0x82, 0x01, 0x00, 0x83, 0x02, 0x00, 0x80};
    auto back = decodeWhole<Codec_t>(asn_DEF_Codec, golden);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->present, Codec_PR_gzip);
    ASSERT_NE(back->choice.gzip->next, nullptr);
    EXPECT_EQ(back->choice.gzip->next->present, Codec_PR_aes);
    EXPECT_EQ(encode(asn_DEF_Codec, back.get()), golden);
}

TEST(XtarvoProtocol, AdminRoleElementsCarryTheirOwnTag)
{
    // An auth reply's adminroles list with domainadmin: BF 81 7F 03 0A 01 01.
    halvane::asn1::Value<AuthResultV3_t> auth = halvane::asn1::Value<AuthResultV3_t>::make(asn_DEF_AuthResultV3);
    auth->extcred.present = ExtCredential_PR_ldap;
    auto *role = static_cast<long *>(calloc(1, sizeof(long)));
    *role = AdminRoles_domainadmin;
    ASN_SEQUENCE_ADD(&auth->adminroles.list, role);
    Bytes bytes = encode(asn_DEF_AuthResultV3, auth.get());
    const Bytes element{0xBF, 0x81, 0x7F, 0x03, 0x0A, 0x01, 0x01};
    auto found = std::search(bytes.begin(), bytes.end(), element.begin(), element.end());
    EXPECT_NE(found, bytes.end());
    // The record standing alone carries its own tag [258].
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0xBF);
    EXPECT_EQ(bytes[1], 0x82);
    EXPECT_EQ(bytes[2], 0x02);
    auto back = decodeWhole<AuthResultV3_t>(asn_DEF_AuthResultV3, bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->adminroles.list.count, 1);
    EXPECT_EQ(*back->adminroles.list.array[0], AdminRoles_domainadmin);
}

TEST(XtarvoProtocol, EmptyRootDirAndAccessList)
{
    // rootdir reply with no vaults: [4] around the SEQUENCE, [0] empty.
    const Bytes rootdir{0xB6, 0x08, 0xA2, 0x06, 0xA4, 0x04, 0x30, 0x02, 0xA0, 0x00};
    Reply_t r{};
    r.present = Reply_PR_tarvov3;
    r.choice.tarvov3.present = ReplyTarvoV3_PR_rootdir;
    EXPECT_EQ(encode(asn_DEF_Reply, &r), rootdir);
    auto back = decodeWhole<Reply_t>(asn_DEF_Reply, rootdir);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->choice.tarvov3.choice.rootdir.vaults.list.count, 0);

    AccessList_t none{};
    EXPECT_EQ(encode(asn_DEF_AccessList, &none), (Bytes{0x30, 0x00}));
}

TEST(XtarvoProtocol, FilePartWithoutOptionalMembers)
{
    FilePart_t part{};
    halvane::asn1::setOctets(part.id.storage, "stfe", 4);
    halvane::asn1::setOctets(part.id.location, "h:1", 3);
    halvane::asn1::setOctets(part.codec, "", 0);
    Bytes bytes = encode(asn_DEF_FilePart, &part);
    halvane::asn1::freeContents(asn_DEF_FilePart, &part);
    const Bytes golden{0x30, 0x0F, 0xA0, 0x0B, 0x80, 0x04, 's', 't', 'f', 'e', 0x81, 0x03, 'h', ':', '1', 0x81, 0x00};
    EXPECT_EQ(bytes, golden);
}

// What a newer server may add: an alternative beyond the listed ones
// decodes with nothing chosen, as does a Codec of an unknown kind.
TEST(XtarvoProtocol, UnknownExtensionsDecodeWithNothingChosen)
{
    const Bytes reply{0xB6, 0x04, 0x87, 0x02, 0x01, 0x02};  // Reply [7] (unknown)
    auto r = decodeWhole<Reply_t>(asn_DEF_Reply, reply);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->present, Reply_PR_NOTHING);

    const Bytes codec{0xAA, 0x02, 0x89, 0x00};  // Codec [9] (unknown)
    auto c = decodeWhole<Codec_t>(asn_DEF_Codec, codec);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->present, Codec_PR_NOTHING);

    const Bytes v3{0xB6, 0x05, 0xA2, 0x03, 0x9F, 0x3F, 0x00};  // ReplyTarvoV3 [63]
    auto x = decodeWhole<Reply_t>(asn_DEF_Reply, v3);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->present, Reply_PR_tarvov3);
    EXPECT_EQ(x->choice.tarvov3.present, ReplyTarvoV3_PR_NOTHING);
}

TEST(XtarvoProtocol, IndefiniteLengthsFromAServerDecode)
{
    // The wait reply in BER with indefinite lengths.
    const Bytes bytes{0xB6, 0x80, 0xA2, 0x80, 0x91, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto r = decodeWhole<Reply_t>(asn_DEF_Reply, bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->choice.tarvov3.present, ReplyTarvoV3_PR_wait);
}

TEST(XtarvoProtocol, Version2ReplyDecodes)
{
    const Bytes bytes{0xB6, 0x04, 0xA1, 0x02, 0x80, 0x00};  // tarvov2 ok
    auto r = decodeWhole<Reply_t>(asn_DEF_Reply, bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->present, Reply_PR_tarvov2);
    EXPECT_EQ(r->choice.tarvov2.present, ReplyTarvoV2_PR_ok);
}

TEST(XtarvoProtocol, RootVaultEntriesCarryTheirOwnTagInALists)
{
    halvane::asn1::Value<Reply_t> r = halvane::asn1::Value<Reply_t>::make(asn_DEF_Reply);
    r->present = Reply_PR_tarvov3;
    r->choice.tarvov3.present = ReplyTarvoV3_PR_rootdir;
    auto *entry = static_cast<RootVaultEntryV3_t *>(calloc(1, sizeof(RootVaultEntryV3_t)));
    entry->id = 200;
    ASN_SEQUENCE_ADD(&r->choice.tarvov3.choice.rootdir.vaults.list, entry);
    Bytes bytes = encode(asn_DEF_Reply, r.get());
    // [256] EXPLICIT: BF 82 00 around the entry's SEQUENCE; id 200 is 00 C8.
    const Bytes tag{0xBF, 0x82, 0x00};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end()), bytes.end());
    const Bytes id{0x80, 0x02, 0x00, 0xC8};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), id.begin(), id.end()), bytes.end());
}

// A reply from the server is decoded whole: one that does not end exactly
// where the data it came in ends is refused before the generated decoder
// runs. Indefinite lengths are valid BER and decode, but an end-of-contents
// that is a zero octet followed by anything else is malformed: the first
// and the last two refused inputs once made the decoder loop for ever.
TEST(XtarvoProtocol, ReplyNotEndingExactlyAtTheEndOfItsDataIsRefusedAtOnce)
{
    const std::vector<Bytes> refused = {
        {0xB6, 0x80, 0x80, 0x79, 0x24, 0x80, 0x80, 0x80, 0x3C, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
        {0xB6, 0x04, 0xA2, 0x02, 0x91},        // a wait reply cut short
        {0xB6, 0x80, 0xA2, 0x02, 0x91, 0x00},  // indefinite, never closed
        // a value that ends before the data does
        {0xB6, 0x80, 0x80, 0x09, 0xB6, 0x00, 0x00, 0xB6, 0x28, 0xFF, 0x00,
         0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x09},
        {0xB6, 0x04, 0xA2, 0x02, 0x91, 0x00, 0x00},
        {},
        // a CHOICE of indefinite length closed by 00 01 instead of 00 00
        {0xB6, 0x80, 0x80, 0x09, 0xB6, 0x00, 0x00, 0xB6, 0x28, 0xFF, 0x00, 0xB6,
         0x80, 0xA3, 0x80, 0xD1, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    for (const Bytes &data : refused) {
        auto decoded = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, data.data(), data.size());
        EXPECT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.value.get(), nullptr);
    }
    const Bytes wait{0xB6, 0x04, 0xA2, 0x02, 0x91, 0x00};
    auto whole = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, wait.data(), wait.size());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.consumed, wait.size());
    EXPECT_EQ(whole.value->choice.tarvov3.present, ReplyTarvoV3_PR_wait);
    const Bytes indefinite{0xB6, 0x80, 0xA2, 0x02, 0x91, 0x00, 0x00, 0x00};
    auto closed = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, indefinite.data(), indefinite.size());
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(closed.value->choice.tarvov3.present, ReplyTarvoV3_PR_wait);
    // Codec descriptions come from the server too; this one hides an
    // indefinite-length CHOICE closed by 00 0E inside a primitive run.
    const Bytes codec{0x8A, 0x0C, 0xA0, 0x0C, 0xA0, 0x80, 0xA0, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x01, 0x00};
    EXPECT_FALSE(xtarvo::asn1::decodeWhole<Codec_t>(asn_DEF_Codec, codec.data(), codec.size()).ok());
    const Bytes error{0xB6, 0x0B, 0xA2, 0x09, 0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x09};
    auto nested = xtarvo::asn1::decodeWhole<Reply_t>(asn_DEF_Reply, error.data(), error.size());
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested.value->choice.tarvov3.choice.error.code, ErrorCode_fileNotFound);
}
