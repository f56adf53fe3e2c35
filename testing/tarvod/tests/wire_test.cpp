// The server on the wire, through a raw socket: writes take the same effect
// whatever form their encoding has (the usual DER form is stored from where
// it arrived, any other goes through the codec), read replies are byte for
// byte the codec's encoding however the connection's buffers were used
// before, and the switched-on deviations still count every reply. Also the
// storage's ranged read behind room for a reply's framing.
#include "wire_rig.h"

#include <tuple>

using namespace tarvod;
using namespace tarvod::test;
namespace asn1 = halvane::asn1;

namespace {

// One write scenario. openFirst opens both files before the write, opened picks the open-file form
// of the request, offset and realsize are optional request fields, tid is the envelope's
// transparent ID if any, and expected is the outcome text of the reply.
struct WriteCase {
    const char *name;
    bool openFirst;
    bool opened;
    size_t dataSize;
    std::optional<long> offset;
    std::optional<long> realsize;
    std::optional<long> tid;
    std::string expected;  // outcome
};

// Each case writes the same data to a fresh pair of files: /aN through a DER request, /bN through
// the same request in indefinite form. The pair's replies, contents and attributes must then
// match.
TEST(ServerWire, WritesTakeTheSameEffectInEitherEncoding)
{
    StateDir dir;
    Storage storage(dir.path() + "/users/default/files");
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Client client(server.port());
    ASSERT_TRUE(client.connected());

    // The files hold 48 bytes but are created with realsize 40, so a write that leaves realsize
    // alone still shows 40 afterwards.
    const Bytes initial = pattern(48, 1);
    const Bytes key = {1, 2, 3, 4};
    const std::string dataSizeError = "error " + std::to_string(static_cast<long>(Code::dataSizeError));
    const std::string rangeError = "error " + std::to_string(static_cast<long>(Code::fileRangeError));
    const std::string badParameters = "error " + std::to_string(static_cast<long>(Code::badParameters));
    // Sizes that pass are multiples of 16, and 10 bytes fails with the data size error. "past the
    // end" starts at 64 in a 48-byte file. 70016 bytes force long-form lengths, and that case
    // sends no transparent ID.
    const WriteCase cases[] = {
        {"at an offset with a size", false, false, 32, 16, 60, 77, "ok"},
        {"no offset, no size", false, false, 16, std::nullopt, std::nullopt, 78, "ok"},
        {"long-form lengths at the end", false, false, 70016, 48, 70050, std::nullopt, "ok"},
        {"empty data", false, false, 0, 48, 48, 79, "ok"},
        {"open file", true, true, 32, 32, 64, 80, "ok"},
        {"open-file write to a file not open", false, true, 16, 0, 16, 81, badParameters},
        {"not whole blocks", false, false, 10, 0, 10, 82, dataSizeError},
        {"past the end", false, false, 16, 64, 80, 83, rangeError},
        {"negative offset", false, false, 16, -16, 16, 84, rangeError},
    };
    // Raised before every request, opens included, so each request carries its own session ID.
    long sid = 1000;
    int index = 0;
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // index is bumped before pattern uses it, so the first case's data is seeded with 1, not
        // with 0.
        const std::string a = "/a" + std::to_string(index), b = "/b" + std::to_string(index);
        ++index;
        // create and read report failure with a true value, so a false one means success here.
        ASSERT_FALSE(storage.create(a, initial, key, false, 40));
        ASSERT_FALSE(storage.create(b, initial, key, false, 40));
        // Only the "open file" case opens first. The case that sets opened without openFirst must
        // fail with badParameters and leave both files unchanged.
        if (c.openFirst) {
            for (const std::string &path : {a, b}) {
                ASSERT_TRUE(client.send(envelopeOf(++sid, 5, openRequest(path))));
                ASSERT_EQ(outcome(client.receive()), "ok");
            }
        }
        const Bytes data = pattern(c.dataSize, static_cast<unsigned>(index));
        const Bytes der = writeRequest(c.opened, a, data, c.offset, c.realsize);
        const Bytes ber = indefiniteForm(writeRequest(c.opened, b, data, c.offset, c.realsize));
        ++sid;
        // Both forms go out with the same session and transparent IDs, so their replies can be
        // compared byte for byte.
        ASSERT_TRUE(client.send(envelopeOf(sid, c.tid, der)));
        const Bytes derReply = client.receive();
        ASSERT_TRUE(client.send(envelopeOf(sid, c.tid, ber)));
        const Bytes berReply = client.receive();
        EXPECT_EQ(outcome(derReply), c.expected);
        EXPECT_EQ(derReply, berReply);
        // The reply answers under the request's IDs.
        auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, derReply.data(), derReply.size());
        ASSERT_TRUE(envelope.ok());
        EXPECT_EQ(envelope.value->sessionID, sid);
        EXPECT_EQ(envelope.value->transparentID != nullptr, c.tid.has_value());

        Bytes storedA, storedB;
        ASSERT_FALSE(storage.read(a, std::nullopt, std::nullopt, storedA));
        ASSERT_FALSE(storage.read(b, std::nullopt, std::nullopt, storedB));
        // Checked whether the write succeeded or not: both encodings must leave the same bytes and
        // realsize, and the key is never touched.
        EXPECT_EQ(storedA, storedB);
        Attributes attrA, attrB;
        ASSERT_FALSE(storage.attributes(a, attrA));
        ASSERT_FALSE(storage.attributes(b, attrB));
        EXPECT_EQ(attrA.realsize, attrB.realsize);
        EXPECT_EQ(attrA.key, std::optional<Bytes>(key));
        if (c.expected == "ok") {
            // Expected content is initial up to the offset, then data, then the rest of initial if
            // data ended short. For "no offset, no size" that is 16 new bytes followed by
            // initial[16..48); "empty data" at 48 leaves initial as it was.
            const size_t at = static_cast<size_t>(c.offset.value_or(0));
            Bytes expected(initial.begin(), initial.begin() + static_cast<long>(at));
            expected = concat(expected, data);
            if (expected.size() < initial.size())
                expected.insert(expected.end(), initial.begin() + static_cast<long>(expected.size()), initial.end());
            EXPECT_EQ(storedA, expected);
            // realsize takes the request's value when one was sent and otherwise stays 40.
            EXPECT_EQ(attrA.realsize, c.realsize ? c.realsize : std::optional<std::int64_t>(40));
        } else {
            EXPECT_EQ(storedA, initial);
            EXPECT_EQ(attrA.realsize, std::optional<std::int64_t>(40));
        }
    }
}

// One read scenario: opened picks the open-file form of the request, and offset and size are
// optional.
struct ReadCase {
    const char *name;
    bool opened;
    std::string path;
    std::optional<long> offset;
    std::optional<long> size;
};

// One connection reads large, small, empty and large again, so a buffer it
// keeps between reads must never leak old bytes or sizes into a reply.
TEST(ServerWire, ReadRepliesAreTheCodecsEncoding)
{
    StateDir dir;
    Storage storage(dir.path() + "/users/default/files");
    const Bytes big = pattern(70016, 2), small = pattern(96, 3);
    ASSERT_FALSE(storage.create("/big", big, Bytes{9}, false, 70000));
    ASSERT_FALSE(storage.create("/small", small, Bytes{9}, false, 90));
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // Opened once, because "range inside" and "large again" read /big through the open-file form.
    ASSERT_TRUE(client.send(envelopeOf(1, 2, openRequest("/big"))));
    ASSERT_EQ(outcome(client.receive()), "ok");

    const ReadCase cases[] = {
        {"whole large file", false, "/big", std::nullopt, std::nullopt},
        {"whole small file", false, "/small", std::nullopt, std::nullopt},
        {"range inside", true, "/big", 16, 4096},
        {"empty range at the end", false, "/small", 96, 16},
        {"range running past the end", false, "/small", 80, 64},
        {"large again", true, "/big", 0, 70016},
    };
    long sid = 500;
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &file = c.path == "/big" ? big : small;
        const size_t from = static_cast<size_t>(c.offset.value_or(0));
        // The count is clamped to what lies past the offset. "range running past the end" reads
        // 80+64 in 96 bytes and gets 16; "empty range at the end" starts at 96 and gets 0; with no
        // size the whole rest is read.
        const size_t count = std::min(file.size() - from, c.size ? static_cast<size_t>(*c.size) : file.size());
        ++sid;
        // The codec builds the expected reply from the same session ID and a transparent ID of
        // sid*3, so the server's reply must match it byte for byte.
        const Bytes expected = envelopeOf(
            sid, sid * 3,
            fileReplyOf(Bytes(file.begin() + static_cast<long>(from), file.begin() + static_cast<long>(from + count))));
        ASSERT_TRUE(client.send(envelopeOf(sid, sid * 3, readRequest(c.opened, c.path, c.offset, c.size))));
        EXPECT_EQ(client.receive(), expected);
    }
    // A failed read answers with the error, and the next one is whole again.
    ASSERT_TRUE(client.send(envelopeOf(++sid, std::nullopt, readRequest(false, "/missing", 0, 16))));
    EXPECT_EQ(outcome(client.receive()), "error " + std::to_string(static_cast<long>(Code::fileNotFound)));
    ASSERT_TRUE(client.send(envelopeOf(++sid, std::nullopt, readRequest(false, "/small", 16, 32))));
    EXPECT_EQ(client.receive(),
              envelopeOf(sid, std::nullopt, fileReplyOf(Bytes(small.begin() + 16, small.begin() + 48))));
}

// A deviation switched on for the second reply only: the first and third
// read replies go out as they are, the second after a stray envelope.
TEST(ServerWire, DeviationsCountEveryReadReply)
{
    StateDir dir;
    Storage storage(dir.path() + "/users/default/files");
    const Bytes small = pattern(96, 4);
    ASSERT_FALSE(storage.create("/f", small, Bytes{9}, false, 96));
    // The stray fault is set for reply 2 only.
    RunningServer server(dir.path(), {FaultRule{Fault::Stray, 2}});
    ASSERT_TRUE(server.started());
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const Bytes expectedReply = fileReplyOf(small);
    for (long sid = 10; sid < 13; ++sid) {
        SCOPED_TRACE(sid);
        ASSERT_TRUE(client.send(envelopeOf(sid, 7, readRequest(false, "/f", std::nullopt, std::nullopt))));
        // The second read is preceded by a stray envelope under session ID 12 carrying the same
        // file reply. The third read still gets exactly one reply, which shows the stray was
        // counted with the replies.
        if (sid == 11) {
            EXPECT_EQ(client.receive(), envelopeOf(sid + 1, 7, expectedReply));
        }
        EXPECT_EQ(client.receive(), envelopeOf(sid, 7, expectedReply));
    }
}

TEST(StorageRead, PlacesTheRangeBehindTheRoomAskedFor)
{
    StateDir dir;
    Storage storage(dir.path() + "/files");
    const Bytes data = pattern(4096, 5);
    ASSERT_FALSE(storage.create("/f", data, Bytes{1}, false, 4096));
    // A buffer kept from earlier use: longer, then shorter than the result.
    Bytes out(10000, 0xEE);
    for (const auto &[front, offset, size] :
         {std::tuple{size_t{40}, 16L, 100L}, std::tuple{size_t{0}, 0L, 4096L}, std::tuple{size_t{8}, 4000L, 500L},
          std::tuple{size_t{128}, 4096L, 16L}}) {
        SCOPED_TRACE(std::to_string(front) + " " + std::to_string(offset));
        // The last argument asks for that many bytes of room in front of the range; their content
        // is not checked.
        ASSERT_FALSE(storage.read("/f", offset, size, out, front));
        // For example front 8 and offset 4000 with size 500 give 96 bytes and an out of 104. Front
        // 128 at offset 4096 gives 0 bytes and an out of exactly 128.
        const size_t count = std::min(static_cast<size_t>(size), data.size() - static_cast<size_t>(offset));
        ASSERT_EQ(out.size(), front + count);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(front), out.end()),
                  Bytes(data.begin() + offset, data.begin() + offset + static_cast<long>(count)));
    }
    // Offset 5000 lies past the 4096-byte file, so the read reports failure.
    EXPECT_TRUE(storage.read("/f", 5000, 16, out, 8));
}

}  // namespace
