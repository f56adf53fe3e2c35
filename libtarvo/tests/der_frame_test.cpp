// The DER framing steps the library shares with the simulated server:
// reading a tag and its definite length, and encoding a value in front of
// a string that already lies in place (the bytes must be exactly the
// codec's own), and the store's ciphertext written into a reused buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include "asn1_codec.h"
#include "der_frame.h"
#include "files.h"

extern "C" {
#include "Message.h"
#include "Reply.h"
}

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HeaderCase {
    const char *name;
    Bytes bytes;
    size_t pos;
    bool ok;
    size_t endPos;
    size_t length;
};

TEST(DerFrame, ReadsOneTagAndItsDefiniteLength)
{
    const HeaderCase cases[] = {
        {"short form", {0x30, 0x05, 1, 2, 3, 4, 5}, 0, true, 2, 5},
        {"contents may run past the data", {0x30, 0x05}, 0, true, 2, 5},
        {"one length octet", {0x30, 0x81, 0x80}, 0, true, 3, 128},
        {"two length octets", {0x30, 0x82, 0x01, 0x00}, 0, true, 4, 256},
        {"eight length octets", {0x30, 0x88, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 0, true, 10, 256},
        {"largest size", {0x30, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, true, 10, SIZE_MAX},
        {"from the middle", {0x00, 0x30, 0x01, 0xff}, 1, true, 3, 1},
        {"indefinite", {0x30, 0x80, 0x00, 0x00}, 0, false, 0, 0},
        {"nine length octets", {0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, false, 0, 0},
        {"length octets cut off", {0x30, 0x82, 0x01}, 0, false, 0, 0},
        {"other tag", {0x31, 0x01, 0x00}, 0, false, 0, 0},
        {"one byte", {0x30}, 0, false, 0, 0},
        {"at the end", {0x00, 0x30}, 1, false, 1, 0},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        size_t pos = c.pos;
        size_t length = 12345;
        EXPECT_EQ(tarvo::der::readHeader(c.bytes.data(), c.bytes.size(), pos, 0x30, length), c.ok);
        if (c.ok) {
            EXPECT_EQ(pos, c.endPos);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(pos, c.pos);  // a refusal moves nothing
        }
    }
}

// An envelope around size bytes, encoded in front of them and whole by the
// codec: the two must agree byte for byte.
TEST(DerFrame, EncodesInFrontExactlyAsTheCodecDoes)
{
    for (const size_t size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{65535},
                              size_t{65536}, size_t{70001}}) {
        for (const bool withTid : {false, true}) {
            SCOPED_TRACE("size " + std::to_string(size) + (withTid ? " with tid" : ""));
            const size_t room = tarvo::der::kMaxFront;
            Bytes buffer(room + size);
            for (size_t i = 0; i < size; ++i)
                buffer[room + i] = static_cast<std::uint8_t>(i * 7 + 3);
            Message_t envelope;
            memset(&envelope, 0, sizeof envelope);
            long tid = 0x7fffffffL;
            envelope.sessionID = 0x12345678L;
            envelope.transparentID = withTid ? &tid : nullptr;
            envelope.messageData.buf = buffer.data() + room;
            envelope.messageData.size = static_cast<int>(size);

            Bytes whole;
            ASSERT_TRUE(halvane::asn1::derEncode(asn_DEF_Message, &envelope, whole));
            std::uint8_t *start =
                tarvo::der::encodeBefore(asn_DEF_Message, &envelope, buffer.data() + room, size, room);
            ASSERT_NE(start, nullptr);
            ASSERT_GE(start, buffer.data());
            EXPECT_EQ(Bytes(start, buffer.data() + buffer.size()), whole);
        }
    }
}

TEST(DerFrame, RefusesWhatItCannotFrameInPlace)
{
    Bytes buffer(tarvo::der::kMaxFront + 300, 0x41);
    std::uint8_t *body = buffer.data() + tarvo::der::kMaxFront;
    Message_t envelope;
    memset(&envelope, 0, sizeof envelope);
    envelope.sessionID = 1;
    envelope.messageData.buf = body;
    envelope.messageData.size = 300;

    // The framing (some 15 bytes here) does not fit 5 bytes of room.
    EXPECT_EQ(tarvo::der::encodeBefore(asn_DEF_Message, &envelope, body, 300, 5), nullptr);
    // The string the encoding ends with is not the one named.
    Bytes other(300, 0x41);
    EXPECT_EQ(tarvo::der::encodeBefore(asn_DEF_Message, &envelope, other.data(), other.size(), tarvo::der::kMaxFront),
              nullptr);
    // Nothing may follow the string: a file reply's data is not what ends
    // the envelope around it.
    Reply_t reply;
    memset(&reply, 0, sizeof reply);
    reply.present = Reply_PR_tarvov1;
    reply.choice.tarvov1.present = ReplyTarvoV1_PR_file;
    reply.choice.tarvov1.choice.file.data.buf = body;
    reply.choice.tarvov1.choice.file.data.size = 100;
    EXPECT_EQ(tarvo::der::encodeBefore(asn_DEF_Reply, &reply, body, 99, tarvo::der::kMaxFront), nullptr);
    EXPECT_NE(tarvo::der::encodeBefore(asn_DEF_Reply, &reply, body, 100, tarvo::der::kMaxFront), nullptr);
}

std::string referenceCipher(const std::string &key, const std::string &plain, bool padded)
{
    std::string out;
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(reinterpret_cast<const CryptoPP::byte *>(key.data()),
                                                         key.size());
    CryptoPP::StringSource(plain, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out),
                                                                    padded
                                                                        ? CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING
                                                                        : CryptoPP::BlockPaddingSchemeDef::NO_PADDING));
    return out;
}

// A buffer kept from one store to the next holds whatever the last one
// left: longer, shorter or empty, the new ciphertext must be exactly the
// reference's, with nothing of the old left in or past it.
TEST(StoreCipher, ReusedBufferHoldsExactlyTheNewCiphertext)
{
    const std::string keyText = "0123456789abcdef";
    const halvane::SecretBytes key(keyText.begin(), keyText.end());
    std::string kept;
    struct Step {
        size_t len;
        bool padded;
    };
    const Step steps[] = {{1u << 20, false},        {32, false}, {1u << 20, true}, {0, true}, {5, true},
                          {(1u << 20) + 16, false}, {48, true},  {0, false}};
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.len) + (step.padded ? " padded" : ""));
        std::string plain(step.len, '\0');
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<char>((i * 131 + step.len) & 0xff);
        const std::string expected = referenceCipher(keyText, plain, step.padded);
        tarvo::encryptBlocks(key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), step.padded, kept);
        EXPECT_TRUE(kept == expected);
        std::string fresh;
        tarvo::encryptBlocks(key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), step.padded, fresh);
        EXPECT_TRUE(fresh == expected);
    }
}

}  // namespace
