// AsnEncoderWrapper: DER into an array the object owns, with the failing
// type and structure named in the error.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "AsnEncoderWrapper.h"
#include "asn1_codec.h"

extern "C" {
#include "JavaCardMessage.h"
#include "KeyData.h"
#include "SRPMessage.h"
#include "SessionMessage.h"
}

namespace {

using vxtoken::AsnEncoderWrapper;
namespace asn1 = halvane::asn1;

// Copies the wrapper's encoded bytes into a vector so tests can compare them with EXPECT_EQ. A
// null data pointer gives an empty vector instead of building a range from null.
std::vector<uint8_t> bytes(const AsnEncoderWrapper &w)
{
    if (!w.getEncodedData())
        return {};
    return std::vector<uint8_t>(w.getEncodedData(), w.getEncodedData() + w.getEncodedSize());
}

// Prints only the low 32 bits of the pointer as eight hex digits, the form the expected error
// texts use. On 64-bit builds the mask drops the upper half before the narrowing cast.
std::string addressText(const void *p)
{
    // Eight digits plus the terminator need nine bytes. snprintf truncates rather than overruns if
    // the format ever grows.
    char text[16];
    snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p) & 0xffffffffu));
    return text;
}

// Builds a SessionMessage with the v1 alternative chosen, the given ssid, handlerType 10 and a
// two-byte payload. EXPECT is used instead of ASSERT because gtest's ASSERT macros cannot return
// from a function that returns a value.
asn1::Value<SessionMessage_t> srpInit(int64_t ssid)
{
    auto m = asn1::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
    m->present = SessionMessage_PR_v1;
    EXPECT_TRUE(asn1::setInt64(m->choice.v1.ssid, ssid));
    EXPECT_TRUE(asn1::setInt64(m->choice.v1.handlerType, 10));
    // payload is a pointer member, so it must be allocated before setOctets can fill the
    // OCTET_STRING it points to.
    m->choice.v1.payload = static_cast<OCTET_STRING_t *>(calloc(1, sizeof(OCTET_STRING_t)));
    EXPECT_TRUE(asn1::setOctets(*m->choice.v1.payload, "\x80\x00", 2));
    return m;
}

TEST(AsnEncoderWrapper, EncodesDerAndReplacesTheEarlierEncoding)
{
    AsnEncoderWrapper w;
    // A wrapper that has not encoded anything reports a null array and size 0.
    EXPECT_EQ(w.getEncodedData(), nullptr);
    EXPECT_EQ(w.getEncodedSize(), 0u);

    auto m = srpInit(5);
    // encode returns 0 on success. The error text is streamed so that a failing run shows the
    // wrapper's own message.
    ASSERT_EQ(w.encode(&asn_DEF_SessionMessage, m.get()), 0) << w.getError();
    EXPECT_EQ(bytes(w),
              (std::vector<uint8_t>{0xBF, 0x32, 0x0C, 0xA0, 0x0A, 0x80, 0x01, 0x05, 0x81, 0x01, 0x0A, 0x82, 0x02, 0x80,
                                    0x00}));
    EXPECT_EQ(w.getErrorCode(), 0);

    // An ssid wider than 32 bits makes the integer encoding longer. The expected bytes come from
    // asn1::derEncode, so both encoders must agree. The size check shows the second encode
    // replaced the first output rather than appending to it.
    auto big = srpInit(0x123456789LL);
    ASSERT_EQ(w.encode(&asn_DEF_SessionMessage, big.get()), 0);
    EXPECT_EQ(bytes(w), asn1::derEncode(asn_DEF_SessionMessage, big.get()).value());
    EXPECT_EQ(w.getEncodedSize(), 19u);
}

TEST(AsnEncoderWrapper, SizingFailureNamesTheFailingTypeAndStructure)
{
    AsnEncoderWrapper w;
    auto good = srpInit(1);
    // Encoding a good value first lets the following checks show that a failed call also discards
    // the earlier array.
    ASSERT_EQ(w.encode(&asn_DEF_SessionMessage, good.get()), 0);

    // A CHOICE with nothing chosen cannot be encoded.
    auto empty = asn1::Value<SessionMessage_t>::make(asn_DEF_SessionMessage);
    // Both the return value and getErrorCode report -1 on failure.
    EXPECT_EQ(w.encode(&asn_DEF_SessionMessage, empty.get()), -1);
    EXPECT_EQ(w.getErrorCode(), -1);
    EXPECT_EQ(std::string(w.getError()),
              "Failed to compute size for SessionMessage(addr " + addressText(empty.get()) + ")");
    // The earlier encoding is gone.
    EXPECT_EQ(w.getEncodedData(), nullptr);
    EXPECT_EQ(w.getEncodedSize(), 0u);

    // Deep inside: the member that failed is named, not the outer value.
    auto card = asn1::Value<JavaCardMessage_t>::make(asn_DEF_JavaCardMessage);
    card->present = JavaCardMessage_PR_getRecoveryKey;  // its RecoveryData has nothing chosen
    EXPECT_EQ(w.encode(&asn_DEF_JavaCardMessage, card.get()), -1);
    EXPECT_EQ(std::string(w.getError()),
              "Failed to compute size for RecoveryData(addr " + addressText(&card->choice.getRecoveryKey) + ")");
}

// A type whose encoder sizes correctly but fails when it writes.
const asn_TYPE_descriptor_t *g_real = nullptr;

// During the sizing pass (no consumer callback), the call is forwarded to the real KeyData
// encoder, so the size computation succeeds. During the writing pass it reports encoded -1 and
// names td and sptr as the failed type and structure, which the wrapper puts in its error text.
asn_enc_rval_t failWhenWriting(asn_TYPE_descriptor_t *td, void *sptr, int tagMode, ber_tlv_tag_t tag,
                               asn_app_consume_bytes_f *cb, void *key)
{
    if (!cb)
        return g_real->der_encoder(td, sptr, tagMode, tag, cb, key);
    asn_enc_rval_t rv;
    rv.encoded = -1;
    rv.failed_type = td;
    rv.structure_ptr = sptr;
    return rv;
}

TEST(AsnEncoderWrapper, WritingFailureIsReported)
{
    // The copy keeps KeyData's name, so the error still says KeyData. Only der_encoder is swapped.
    // g_real must be set before encoding, since failWhenWriting forwards through it.
    asn_TYPE_descriptor_t broken = asn_DEF_KeyData;
    g_real = &asn_DEF_KeyData;
    broken.der_encoder = failWhenWriting;
    auto key = asn1::Value<KeyData_t>::make(asn_DEF_KeyData);
    ASSERT_TRUE(asn1::setOctets(key->key, "k", 1));
    ASSERT_TRUE(asn1::setOctets(key->data, "d", 1));

    AsnEncoderWrapper w;
    // A successful encode with the unmodified descriptor first, so the failure below must also
    // clear its output.
    ASSERT_EQ(w.encode(&asn_DEF_KeyData, key.get()), 0);
    EXPECT_EQ(w.encode(&broken, key.get()), -1);
    EXPECT_EQ(std::string(w.getError()), "Failed to encode KeyData(addr " + addressText(key.get()) + ")");
    EXPECT_EQ(w.getEncodedData(), nullptr);
    EXPECT_EQ(w.getEncodedSize(), 0u);
}

TEST(AsnEncoderWrapper, WritesStayWithinTheSizedArray)
{
    AsnEncoderWrapper w;
    // Nothing sized yet: only empty writes fit.
    EXPECT_EQ(w.write("x", 0), 0);
    // writeWrapper is the callback form that takes the wrapper as its key argument. One byte does
    // not fit into the empty array, so it returns -1.
    EXPECT_EQ(AsnEncoderWrapper::writeWrapper("x", 1, &w), -1);

    auto srp = asn1::Value<SRPMessage_t>::make(asn_DEF_SRPMessage);
    srp->present = SRPMessage_PR_init;
    ASSERT_EQ(w.encode(&asn_DEF_SRPMessage, srp.get()), 0);
    EXPECT_EQ(bytes(w), (std::vector<uint8_t>{0x80, 0x00}));
    // The array is exactly as long as the encoding.
    EXPECT_EQ(w.write("y", 1), -1);
    EXPECT_EQ(w.getEncodedSize(), 2u);
}

}  // namespace
