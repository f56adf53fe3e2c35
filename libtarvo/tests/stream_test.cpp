// The request and reply stream over a socket pair: the test plays the
// server byte for byte, so splits, strays, delays and broken input are
// exact.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "envelope_reader.h"
#include "tarvo_test_support.h"

using namespace tarvotest;
namespace asn1 = halvane::asn1;

namespace {

// A file reply carrying data.
Bytes fileReply(const Bytes &data)
{
    // Builds a whole Reply choosing the tarvov1 file alternative and DER-encodes it; the checks
    // use EXPECT because ASSERT macros can only return from functions returning void.
    auto reply = asn1::Value<Reply_t>::make(asn_DEF_Reply);
    reply->present = Reply_PR_tarvov1;
    reply->choice.tarvov1.present = ReplyTarvoV1_PR_file;
    EXPECT_TRUE(asn1::setOctets(reply->choice.tarvov1.choice.file.data, data.data(), data.size()));
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Reply, reply.get(), out));
    return out;
}

// Holds a decoded reply on the stack: zeroed first so freeing the contents at destruction releases
// only what decoding allocated, and contents only because the struct itself is not heap memory.
struct V1 {
    ReplyTarvoV1_t value;
    V1() { std::memset(&value, 0, sizeof value); }
    ~V1() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV1, &value); }
};

// Each test gets a fresh PairConnection, the test's end of the socket through which it plays the
// server.
class TarvoStream : public ::testing::Test {
protected:
    PairConnection pair;
};

TEST_F(TarvoStream, RequestGoesOutInAnEnvelopeWithTheGivenIds)
{
    // Zeroed so every optional pointer is null before the path octets are set.
    RequestTarvoV1_t request;
    std::memset(&request, 0, sizeof request);
    request.present = RequestTarvoV1_PR_getdir;
    ASSERT_TRUE(asn1::setOctets(request.choice.getdir.path, "/", 1));
    ASSERT_EQ(tarvo_sendRequestV1(&request, 0x1234, 0x77), 0);
    // The request's octets were allocated by setOctets and are released once sending is done.
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV1, &request);
    auto sent = pair.readEnvelope();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->sessionID, 0x1234);
    ASSERT_NE(sent->transparentID, nullptr);
    EXPECT_EQ(*sent->transparentID, 0x77);
    // The payload must match these bytes exactly, so any change to the request encoding shows up
    // here.
    EXPECT_EQ(spacedHex(asn1::octets(sent->messageData)), "B4 09 A0 07 A3 05 30 03 80 01 2F");
    EXPECT_EQ(tarvo_last_sent_sid(), 0x1234);
}

TEST_F(TarvoStream, ReplyMatchesAndReportsItsIds)
{
    // sendOptions reports the session id it sent with; the reply below is addressed to that same
    // id so it matches.
    const long sid = sendOptions(0x42);
    ASSERT_EQ(sid, 0x42);
    pair.write(envelope(0x42, 0x99, okReplyBytes()));
    V1 reply;
    long gotSid = 0, gotTid = 0;
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, &gotSid, &gotTid), 0) << lastError();
    EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_ok);
    EXPECT_EQ(gotSid, 0x42);
    EXPECT_EQ(gotTid, 0x99);
}

TEST_F(TarvoStream, AbsentTransparentIdReadsAsMinusOne)
{
    sendOptions(5);
    pair.write(envelope(5, std::nullopt, okReplyBytes()));
    V1 reply;
    long tid = 0;
    // A null sid pointer is accepted; only the transparent id is asked for here.
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, &tid), 0);
    EXPECT_EQ(tid, -1);
}

TEST_F(TarvoStream, ReplyInFourBytePiecesDecodesAsAWholeOne)
{
    const Bytes data(3000, 0x5A);  // larger than the receive buffer
    const Bytes wire = envelope(7, 1, fileReply(data));
    sendOptions(7);
    // The writer runs on its own thread so the receive call sees the envelope arrive in four-byte
    // pieces while it waits.
    std::thread writer([&] {
        for (size_t at = 0; at < wire.size(); at += 4) {
            pair.write(Bytes(wire.begin() + static_cast<long>(at),
                             wire.begin() + static_cast<long>(std::min(wire.size(), at + 4))));
            // at moves in steps of 4, so this pauses for 200 microseconds once every 64 pieces,
            // letting the reader drain partial input between bursts.
            if (at % 256 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    V1 reply;
    const int rc = tarvo_receiveReplyV1(&reply.value, nullptr, nullptr);
    // Joined before any ASSERT can return, since a std::thread destroyed while still joinable ends
    // the process.
    writer.join();
    ASSERT_EQ(rc, 0) << lastError();
    ASSERT_EQ(reply.value.present, ReplyTarvoV1_PR_file);
    EXPECT_EQ(asn1::octets(reply.value.choice.file.data), data);
}

TEST_F(TarvoStream, ReplyFarLargerThanTheBufferAndTheNextOneBehindIt)
{
    // 5 MiB and 3 bytes whose values cycle with i * 31 cut to a byte, so a lost, doubled or
    // shifted byte changes the comparison.
    Bytes data(5 * 1024 * 1024 + 3);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31);
    Bytes wire = envelope(8, 1, fileReply(data));
    const Bytes second = envelope(9, 2, okReplyBytes());
    // The second envelope follows the first in one write, so its start can arrive in the same read
    // as the first one's end.
    wire.insert(wire.end(), second.begin(), second.end());
    sendOptions(8);
    // Written from a thread because a write this large blocks until the receive call drains the
    // socket.
    std::thread writer([&] { pair.write(wire); });
    V1 reply;
    const int rc = tarvo_receiveReplyV1(&reply.value, nullptr, nullptr);
    // The error text is saved now because the next receive call sets its own.
    const std::string error = rc == 0 ? std::string() : lastError();
    // The bytes behind the first reply wait in the buffer for the next call.
    sendOptions(9);
    V1 next;
    long sid = 0;
    const int nextRc = tarvo_receiveReplyV1(&next.value, &sid, nullptr);
    const std::string nextError = nextRc == 0 ? std::string() : lastError();
    // The writer is done before anything is checked; a reader that gave up
    // early leaves it blocked on a full socket, which the shutdown ends.
    if (rc != 0 || nextRc != 0)
        ::shutdown(pair.peer(), SHUT_RDWR);
    writer.join();
    ASSERT_EQ(rc, 0) << error;
    EXPECT_EQ(asn1::octets(reply.value.choice.file.data), data);
    EXPECT_EQ(nextRc, 0) << nextError;
    // A sid of 9 shows that the second envelope was read from the bytes left over after the first.
    EXPECT_EQ(sid, 9);
}

TEST_F(TarvoStream, StrayReplyOfAnotherSessionIsDropped)
{
    sendOptions(0x10);
    // The stray envelope carries an error reply; had it been taken, the result would not be the ok
    // reply of session 0x10.
    Bytes wire = envelope(0x11, 1, errorReply(9, "stray"));
    const Bytes real = envelope(0x10, 2, okReplyBytes());
    wire.insert(wire.end(), real.begin(), real.end());
    pair.write(wire);
    V1 reply;
    long sid = 0;
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, &sid, nullptr), 0) << lastError();
    EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_ok);
    EXPECT_EQ(sid, 0x10);
}

TEST_F(TarvoStream, LateReplyIsCompletedByALaterCall)
{
    // The time-out is set short so the first receive gives up while only five bytes have arrived.
    ASSERT_EQ(tarvo_set_timeout(200), 0);
    sendOptions(0x20);
    const Bytes wire = envelope(0x20, 3, okReplyBytes());
    // Half of it now, the rest after the time-out.
    pair.write(Bytes(wire.begin(), wire.begin() + 5));
    V1 reply;
    // The time-out yields TARVO_EIO but leaves the connection open; the five bytes already read
    // are kept, so the second call decodes the envelope once the rest arrives.
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), TARVO_EIO);
    EXPECT_EQ(tarvo_connected(), 1);
    pair.write(Bytes(wire.begin() + 5, wire.end()));
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0) << lastError();
    EXPECT_EQ(reply.value.present, ReplyTarvoV1_PR_ok);
}

// One server reply case: the bytes sent for session 0x30, and the code, last-error text and
// connection state the receive must leave behind.
struct Outcome {
    const char *name;
    Bytes wire;  // what the server sends for session 0x30
    int code;
    const char *text;
    bool staysConnected;
};

// Test names, not bytes, in the test list.
void PrintTo(const Outcome &c, std::ostream *os) { *os << c.name; }

class TarvoStreamOutcome : public ::testing::TestWithParam<Outcome> {
protected:
    PairConnection pair;
};

TEST_P(TarvoStreamOutcome, ResultCodeAndText)
{
    const Outcome &o = GetParam();
    sendOptions(0x30);
    pair.write(o.wire);
    V1 reply;
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), o.code);
    EXPECT_EQ(lastError(), o.text);
    // Of the listed cases, only the oversized envelope is expected to drop the connection.
    EXPECT_EQ(tarvo_connected(), o.staysConnected ? 1 : 0);
}

// The first four cases fail inside a complete envelope and report tarvo reply or reply decoding
// errors; the next two fail on the envelope itself; all six leave the connection open, and only
// the oversized one closes it.
INSTANTIATE_TEST_SUITE_P(Replies, TarvoStreamOutcome,
                         ::testing::Values(Outcome{"version_two_where_one_expected",
                                                   envelope(0x30, 1, hexBytes("B6 08 A1 06 A0 04 30 02 A0 00")),
                                                   TARVO_EPROTOCOL, "Incorrect tarvo reply.", true},
                                           Outcome{"unlisted_alternative", envelope(0x30, 1, hexBytes("B6 02 A2 00")),
                                                   TARVO_EPROTOCOL, "Incorrect tarvo reply.", true},
                                           Outcome{"payload_is_no_reply", envelope(0x30, 1, hexBytes("04 01 00")),
                                                   TARVO_EPROTOCOL, "Reply decoding failed.", true},
                                           Outcome{"truncated_payload", envelope(0x30, 1, hexBytes("B6 04 A0 02 80")),
                                                   TARVO_EPROTOCOL, "Reply decoding failed.", true},
                                           Outcome{"bytes_that_are_no_envelope", hexBytes("FF FF FF FF 00 01"),
                                                   TARVO_EPROTOCOL, "Message decoding failed.", true},
                                           Outcome{"envelope_without_session_id", hexBytes("A5 06 30 04 82 02 41 42"),
                                                   TARVO_EPROTOCOL, "Message decoding failed.", true},
                                           // A header announcing 64 MiB + 16 bytes: refused before any payload is kept.
                                           Outcome{"oversized_envelope",
                                                   [] {
                                                       // Padded with 1000 zero bytes, far short of the
                                                       // announced size, so the refusal has to come from
                                                       // the header alone.
                                                       Bytes b = hexBytes("A5 84 04 00 00 10 30 84 04 00 00 0A");
                                                       b.resize(1000, 0);
                                                       return b;
                                                   }(),
                                                   TARVO_EPROTOCOL, "Reply is too large.", false}),
                         [](const ::testing::TestParamInfo<Outcome> &info) { return std::string(info.param.name); });

TEST_F(TarvoStream, ServerErrorWithoutMessageReportsTheCodesName)
{
    sendOptions(0x40);
    pair.write(envelope(0x40, 1, errorReply(9, nullptr)));
    V1 reply;
    // An error reply is still a well-formed reply, so receiving succeeds and the error is read
    // from its contents.
    ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0);
    ASSERT_EQ(reply.value.present, ReplyTarvoV1_PR_error);
    // With no message text, setErrorMessage falls back to the code's name.
    setErrorMessage(&reply.value.choice.error);
    EXPECT_EQ(lastError(), "fileNotFound");
    EXPECT_EQ(tarvo_get_error_code(reply.value.choice.error.code), TARVO_ENOTFOUND);
}

TEST_F(TarvoStream, ServerErrorTexts)
{
    struct Case {
        long code;
        const char *message;
        const char *text;
    };
    // Codes outside the known range, 30 and -1, give "Unknown"; a message, even an empty one,
    // replaces the code's name.
    for (const Case &c :
         {Case{30, nullptr, "Unknown"}, Case{-1, nullptr, "Unknown"}, Case{22, nullptr, "dataSizeError"},
          Case{0, nullptr, "unknownError"}, Case{9, "Datei fehlt", "Datei fehlt"}, Case{9, "", ""}}) {
        // Every case reuses session 0x50; each receive consumes its whole envelope, so the next
        // case starts clean.
        sendOptions(0x50);
        pair.write(envelope(0x50, 1, errorReply(c.code, c.message)));
        V1 reply;
        ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0);
        setErrorMessage(&reply.value.choice.error);
        EXPECT_EQ(lastError(), c.text) << c.code;
    }
}

TEST_F(TarvoStream, PeerClosingEndsTheConnection)
{
    sendOptions(0x60);
    const Bytes wire = envelope(0x60, 1, okReplyBytes());
    ASSERT_TRUE(pair.readEnvelope());  // a server that read the request, then went away
    // Four bytes, less than a whole envelope, then the peer closes, so the receive meets end of
    // stream in the middle of an envelope.
    pair.write(Bytes(wire.begin(), wire.begin() + 4));
    pair.closePeer();
    V1 reply;
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), TARVO_EIO);
    EXPECT_EQ(lastError(), "Disconnected.");
    // End of stream closes the connection on the library side, and later calls fail with the
    // not-connected texts.
    EXPECT_EQ(tarvo_connected(), 0);
    // Every failure to receive is "no reply" to the caller.
    EXPECT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), TARVO_EIO);
    EXPECT_EQ(lastError(), "Not connected. Receiving is impossible.");
    EXPECT_EQ(tarvo_send("x", 1), TARVO_ENOTCONN);
    EXPECT_EQ(lastError(), "Not connected. Sending is impossible.");
    EXPECT_EQ(tarvo_close(), TARVO_ENOTCONN);
    EXPECT_EQ(lastError(), "Not connected. Closing is impossible.");
}

TEST_F(TarvoStream, RequestThatCannotBeEncoded)
{
    RequestTarvoV1_t request;
    std::memset(&request, 0, sizeof request);  // no command chosen
    EXPECT_EQ(tarvo_sendRequestV1(&request, 0, 0), TARVO_EPROTOCOL);
    EXPECT_EQ(lastError(), "Error encoding request.");
}

TEST(TarvoStreamIds, FirstIdsComeFromRandThenCountUp)
{
    // Run in a child process so resetting the id counters and reseeding rand leave the rest of the
    // test binary alone.
    inChild([] {
        PairConnection pair;
        // As in a process that has sent nothing yet (the binary run whole
        // has used the counters before this child was forked).
        tarvo::state().nextSID = 0;
        tarvo::state().nextTID = 0;
        // The first value rand gives after this seed is recorded, then the seed is set again so
        // the library's own call to rand draws that same value.
        srand(4242);
        const auto first = static_cast<std::uint32_t>(rand());
        srand(4242);
        // An id of 0 lets the library choose the session id; a nonzero result shows that one was
        // chosen.
        ASSERT_NE(sendOptions(0), 0);
        ASSERT_NE(sendOptions(0), 0);
        auto a = pair.readEnvelope();
        auto b = pair.readEnvelope();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->sessionID, static_cast<long>(first));
        EXPECT_EQ(b->sessionID, static_cast<long>(first) + 1);
        // The transparent ID counter draws its own first value the same way.
        ASSERT_NE(a->transparentID, nullptr);
        ASSERT_NE(b->transparentID, nullptr);
        EXPECT_EQ(*b->transparentID, *a->transparentID + 1);
        // An explicit ID leaves the counter where it was.
        ASSERT_EQ(sendOptions(0x777), 0x777);
        ASSERT_NE(sendOptions(0), 0);
        // The envelope of the explicit request is read and dropped.
        pair.readEnvelope();
        auto d = pair.readEnvelope();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->sessionID, static_cast<long>(first) + 2);
    });
}

TEST(TarvoServerErrorMap, EveryErrorCodeMapsToItsResult)
{
    // Indexed by server error code 0 to 22; each entry is the library result that code maps to.
    const int expected[] = {-1,  -33, -27, -16, -10, -6,  -17, -2,  -18, -11, -12, -19,
                            -20, -13, -21, -22, -23, -24, -1,  -28, -10, -29, -32};
    for (long v = 0; v <= 22; ++v)
        EXPECT_EQ(tarvo_get_error_code(v), expected[v]) << v;
    // Negative codes, codes just past the table and a value beyond 32 bits all fall back to -1.
    for (long v : {-1L, 23L, 30L, 1L << 40})
        EXPECT_EQ(tarvo_get_error_code(v), -1) << v;
}

// --- The envelope reader on its own ---------------------------------------

TEST(TarvoEnvelopeReader, IndefiniteEnvelopeIsBoundedByWhatItTook)
{
    // The reader's bound is 4096 bytes; an envelope with no end must stop at it rather than keep
    // growing.
    tarvo::EnvelopeReader reader(4096);
    // An envelope with indefinite lengths whose payload never ends.
    Bytes head = hexBytes("A5 80 30 80 80 01 01 81 01 01 A2 80");
    size_t consumed = 0;
    // The header alone is not a whole envelope; consumed bytes are dropped and the rest is carried
    // into the next feed.
    EXPECT_EQ(reader.feed(head.data(), head.size(), consumed), tarvo::EnvelopeReader::Status::More);
    head.erase(head.begin(), head.begin() + static_cast<long>(consumed));
    tarvo::EnvelopeReader::Status status = tarvo::EnvelopeReader::Status::More;
    Bytes chunk = head;
    // Each round adds 243 bytes (3 + 0xF0), so the bytes fed pass 4096 in the 17th round, far
    // below the 100-round limit.
    for (int i = 0; i < 100 && status == tarvo::EnvelopeReader::Status::More; ++i) {
        Bytes p = hexBytes("04 81 F0");
        p.resize(3 + 0xF0, 0x11);
        chunk.insert(chunk.end(), p.begin(), p.end());
        status = reader.feed(chunk.data(), chunk.size(), consumed);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(consumed));
    }
    EXPECT_EQ(status, tarvo::EnvelopeReader::Status::TooLarge);
}

// Hands wire to the reader piece bytes at a time, as a socket might, until
// the reader stops asking for more; what it has not consumed stays in pending.
tarvo::EnvelopeReader::Status feedInPieces(tarvo::EnvelopeReader &reader, const Bytes &wire, size_t piece,
                                           Bytes &pending)
{
    size_t at = 0;
    tarvo::EnvelopeReader::Status status = tarvo::EnvelopeReader::Status::More;
    // Stops once the reader reports anything but More, or when the wire runs out, in which case
    // More is returned.
    while (status == tarvo::EnvelopeReader::Status::More && at < wire.size()) {
        const size_t n = std::min(piece, wire.size() - at);
        pending.insert(pending.end(), wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n));
        at += n;
        size_t consumed = 0;
        status = reader.feed(pending.data(), pending.size(), consumed);
        // Consumed bytes leave pending; whatever the reader left is fed again with the next piece.
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(consumed));
    }
    return status;
}

TEST(TarvoEnvelopeReader, SameEnvelopeWhateverTheSplit)
{
    const Bytes wire = envelope(0x1234, 0x55, Bytes(700, 0xAB));
    // Piece sizes run from single bytes up to 1000, which exceeds this envelope and so delivers it
    // all at once.
    for (size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u}) {
        tarvo::EnvelopeReader reader(1 << 20);
        Bytes pending;
        const tarvo::EnvelopeReader::Status status = feedInPieces(reader, wire, piece, pending);
        ASSERT_EQ(status, tarvo::EnvelopeReader::Status::Complete) << piece;
        auto m = reader.take();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->sessionID, 0x1234);
        EXPECT_EQ(asn1::octets(m->messageData), Bytes(700, 0xAB));
        // An empty pending means the reader consumed exactly the envelope it was given.
        EXPECT_TRUE(pending.empty());
    }
}

// Every form of envelope reads the same as a whole decode by the codec,
// whether it comes at once or byte by byte: the usual DER form and the
// other BER forms the reader hands on to the codec.
TEST(TarvoEnvelopeReader, EveryFormReadsAsTheCodecDecodesIt)
{
    const Bytes cases[] = {
        envelope(0x1234, 0x55, Bytes(3000, 0xC3)),
        envelope(7, std::nullopt, hexBytes("01 02 03")),
        envelope(-5, -1, Bytes()),
        envelope(0x7FFFFFFFFFFFFFFFL, 0, hexBytes("AA")),
        hexBytes("A5 0B 30 09 80 02 00 05 82 03 AA BB CC"),              // padded integer
        hexBytes("A5 81 0A 30 81 07 80 01 05 82 02 AA BB"),              // long-form lengths
        hexBytes("A5 0F 30 0D 80 01 05 A2 08 04 02 AA BB 04 02 CC DD"),  // data in pieces
        hexBytes("A5 80 30 80 80 01 09 81 01 02 82 01 EE 00 00 00 00"),  // indefinite
    };
    for (const Bytes &wire : cases) {
        // The codec's decode of the whole wire is the reference that each split must match.
        auto expected = asn1::berDecode<Message_t>(asn_DEF_Message, wire.data(), wire.size());
        ASSERT_TRUE(expected.ok()) << spacedHex(wire);
        // Each form is fed whole, then one byte at a time.
        for (size_t piece : {wire.size(), size_t{1}}) {
            tarvo::EnvelopeReader reader(1 << 20);
            Bytes pending;
            const tarvo::EnvelopeReader::Status status = feedInPieces(reader, wire, piece, pending);
            ASSERT_EQ(status, tarvo::EnvelopeReader::Status::Complete) << spacedHex(wire) << " piece " << piece;
            EXPECT_TRUE(pending.empty());
            auto m = reader.take();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->sessionID, expected.value->sessionID) << spacedHex(wire);
            // The transparent id is optional, so its presence is compared before its value.
            ASSERT_EQ(m->transparentID != nullptr, expected.value->transparentID != nullptr) << spacedHex(wire);
            if (m->transparentID) {
                EXPECT_EQ(*m->transparentID, *expected.value->transparentID) << spacedHex(wire);
            }
            EXPECT_EQ(asn1::octets(m->messageData), asn1::octets(expected.value->messageData)) << spacedHex(wire);
        }
    }
}

// The message data can be received straight into place; the window ends
// where the envelope ends, so the next envelope is left to the stream.
TEST(TarvoEnvelopeReader, PayloadWindowEndsWithTheEnvelope)
{
    const Bytes payload(5000, 0x5A);
    Bytes wire = envelope(1, 2, payload);
    const size_t firstSize = wire.size();
    const Bytes next = envelope(3, 4, hexBytes("0B 0C"));
    wire.insert(wire.end(), next.begin(), next.end());

    tarvo::EnvelopeReader reader(1 << 20);
    size_t consumed = 0;
    // All 40 bytes are consumed as header and the start of the payload; the reader then waits for
    // more.
    EXPECT_EQ(reader.feed(wire.data(), 40, consumed), tarvo::EnvelopeReader::Status::More);
    EXPECT_EQ(consumed, 40u);
    size_t window = 0;
    std::uint8_t *into = reader.payloadWindow(window);
    ASSERT_NE(into, nullptr);
    // The window reaches exactly to the first envelope's end, so bytes of the next envelope are
    // never copied into it.
    ASSERT_EQ(window, firstSize - 40);
    std::memcpy(into, wire.data() + 40, 1000);
    // After 1000 bytes the window shrinks by as much, leaving firstSize - 1040.
    EXPECT_EQ(reader.payloadFilled(1000), tarvo::EnvelopeReader::Status::More);
    into = reader.payloadWindow(window);
    ASSERT_EQ(window, firstSize - 1040);
    std::memcpy(into, wire.data() + 1040, window);
    EXPECT_EQ(reader.payloadFilled(window), tarvo::EnvelopeReader::Status::Complete);
    // Once the envelope is complete, the reader offers no window.
    EXPECT_EQ(reader.payloadWindow(window), nullptr);
    auto first = reader.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sessionID, 1);
    EXPECT_EQ(asn1::octets(first->messageData), payload);

    // The next envelope is fed by the ordinary path and decodes on its own, so the reader can be
    // used again after take.
    EXPECT_EQ(reader.feed(wire.data() + firstSize, next.size(), consumed), tarvo::EnvelopeReader::Status::Complete);
    EXPECT_EQ(consumed, next.size());
    auto second = reader.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sessionID, 3);
    EXPECT_EQ(asn1::octets(second->messageData), hexBytes("0B 0C"));
}

// Requests of different sizes one after the other each go out whole and
// exactly as the codec encodes them, the small one after the large one
// included.
TEST_F(TarvoStream, LargeThenSmallRequestGoOutAsEncoded)
{
    // Sizes run from large to empty, so any bytes left over from an earlier send would show up in
    // a later comparison.
    for (size_t size : {size_t{60000}, size_t{3}, size_t{0}}) {
        RequestTarvoV1_t request;
        std::memset(&request, 0, sizeof request);
        request.present = RequestTarvoV1_PR_owrite;
        const Bytes data(size, static_cast<std::uint8_t>(size & 0xFF));
        ASSERT_TRUE(asn1::setOctets(request.choice.owrite.path, "/f", 2));
        ASSERT_TRUE(asn1::setOctets(request.choice.owrite.data, data.data(), data.size()));
        Request_t wrapper;
        std::memset(&wrapper, 0, sizeof wrapper);
        wrapper.present = Request_PR_tarvov1;
        // A shallow struct copy: the wrapper shares the request's octets, so only the request's
        // contents are freed below.
        wrapper.choice.tarvov1 = request;
        Bytes expected;
        ASSERT_TRUE(asn1::derEncode(asn_DEF_Request, &wrapper, expected));
        // Each send gets its own transparent id, 0x100 plus the size, so a mixed-up envelope is
        // caught.
        const int rc = tarvo_sendRequestV1(&request, 0x99, 0x100 + static_cast<long>(size));
        ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV1, &request);
        ASSERT_EQ(rc, 0);
        auto sent = pair.readEnvelope();
        ASSERT_TRUE(sent) << size;
        EXPECT_EQ(sent->sessionID, 0x99);
        ASSERT_NE(sent->transparentID, nullptr);
        EXPECT_EQ(*sent->transparentID, 0x100 + static_cast<long>(size));
        // The bytes sent must equal the codec's own DER encoding of the wrapped request.
        EXPECT_EQ(asn1::octets(sent->messageData), expected) << size;
    }
}

// A file reply reads the same in its DER form and in the other BER forms
// a server may send (data in pieces, long-form lengths, bytes after the
// reply); a reply of another kind beside it keeps its own meaning.
TEST_F(TarvoStream, FileReplyInEveryFormReadsTheSame)
{
    // Each case is a reply body, the alternative it must decode to, and the octets expected in it.
    const struct {
        const char *name;
        Bytes reply;
        ReplyTarvoV1_PR kind;
        Bytes data;
    } cases[] = {
        {"der", fileReply(hexBytes("AA BB CC")), ReplyTarvoV1_PR_file, hexBytes("AA BB CC")},
        {"empty", fileReply(Bytes()), ReplyTarvoV1_PR_file, Bytes()},
        {"pieces", hexBytes("B6 0E A0 0C A6 0A 30 08 A0 06 04 01 AA 04 01 BB"), ReplyTarvoV1_PR_file,
         hexBytes("AA BB")},
        {"long lengths", hexBytes("B6 81 0B A0 81 08 A6 06 30 04 80 02 01 02"), ReplyTarvoV1_PR_file,
         hexBytes("01 02")},
        {"trailing bytes", hexBytes("B6 0A A0 08 A6 06 30 04 80 02 01 02 FF FF"), ReplyTarvoV1_PR_file,
         hexBytes("01 02")},
        {"ticket", hexBytes("B6 09 A0 07 A2 05 30 03 80 01 7E"), ReplyTarvoV1_PR_ticket, hexBytes("7E")},
    };
    for (const auto &c : cases) {
        // sendOptions(0) lets the library pick a session id; the reply is addressed to that id so
        // it is not dropped as stray.
        const long sid = sendOptions(0);
        pair.write(envelope(sid, 1, c.reply));
        V1 reply;
        ASSERT_EQ(tarvo_receiveReplyV1(&reply.value, nullptr, nullptr), 0) << c.name;
        ASSERT_EQ(reply.value.present, c.kind) << c.name;
        // The ticket case keeps its own field, so its octets are read from ticket, not from file.
        const OCTET_STRING_t &got =
            c.kind == ReplyTarvoV1_PR_file ? reply.value.choice.file.data : reply.value.choice.ticket.ticket;
        EXPECT_EQ(asn1::octets(got), c.data) << c.name;
    }
}

}  // namespace
