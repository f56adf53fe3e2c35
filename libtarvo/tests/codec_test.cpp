// The storage protocol's codecs against known bytes: the wire form of
// requests (encoding) and replies (decoding), including BER forms a peer
// may send and alternatives the protocol does not list.
#include <gtest/gtest.h>

#include "tarvo_test_support.h"

extern "C" {
#include "DateRange.h"
#include "DirectoryEntry.h"
#include "DirectoryEntryV2.h"
#include "EVaultDescription.h"
#include "HistoryRecord.h"
#include "Option.h"
}

using namespace tarvotest;
namespace asn1 = halvane::asn1;

namespace {

template <class T> T *make() { return static_cast<T *>(std::calloc(1, sizeof(T))); }

// ASSERT_TRUE inside a void helper only returns from this helper. A failed copy marks the test
// failed, but the fill lambda that called it keeps going.
void setText(OCTET_STRING_t &s, const std::string &text) { ASSERT_TRUE(asn1::setOctets(s, text.data(), text.size())); }

// Copies exactly size bytes from the string's buffer, so embedded NULs survive and no terminator
// is needed. The result compares directly with string literals.
std::string text(const OCTET_STRING_t &s)
{
    return std::string(reinterpret_cast<const char *>(s.buf), static_cast<size_t>(s.size));
}

// Builds a zeroed Request and lets the caller choose its alternatives, then DER-encodes it. An
// encode failure is recorded with a non-fatal EXPECT and whatever bytes came out are still
// returned. The caller's byte comparison then shows what was produced.
Bytes encodeRequest(const std::function<void(Request_t &)> &fill)
{
    auto request = asn1::Value<Request_t>::make(asn_DEF_Request);
    fill(*request);
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Request, request.get(), out));
    return out;
}

// Decodes one whole reply under BER rules and prints the input as spaced hex when that fails. The
// consumed check makes trailing bytes a failure, so each case's hex must hold exactly one reply
// and nothing after it.
asn1::Value<Reply_t> decodeReply(const Bytes &bytes)
{
    auto d = asn1::berDecode<Reply_t>(asn_DEF_Reply, bytes.data(), bytes.size());
    EXPECT_TRUE(d.ok()) << spacedHex(bytes);
    if (d.ok()) {
        EXPECT_EQ(d.consumed, bytes.size());
    }
    // The value is returned even when decoding failed; TarvoReplyBytes asserts on it before any
    // check reads it.
    return std::move(d.value);
}

// One request case: the version alternative, the command alternative under it, how to fill the
// command's members, and the exact DER expected as spaced hex pairs.
struct RequestCase {
    const char *name;
    Request_PR version;
    // One int serves both versions and is cast to the chosen version's own PR enum in encodeCase,
    // so it must be a value of that version's enum.
    int command;                            // the alternative of the version's command CHOICE
    std::function<void(Request_t &)> fill;  // the command's members; none for a NULL command
    const char *bytes;
};

// Sets both CHOICE levels from the case before fill runs, so a fill touches only the command's
// members. For NULL commands such as ticket and admin, fill is null and the two selections are the
// whole content.
Bytes encodeCase(const RequestCase &c)
{
    return encodeRequest([&](Request_t &r) {
        r.present = c.version;
        // Any version other than tarvov1 is treated as tarvov2, so a case must name one of the
        // two.
        if (c.version == Request_PR_tarvov1)
            r.choice.tarvov1.present = static_cast<RequestTarvoV1_PR>(c.command);
        else
            r.choice.tarvov2.present = static_cast<RequestTarvoV2_PR>(c.command);
        if (c.fill)
            c.fill(r);
    });
}

// Test names, not bytes, in the test list.
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class TarvoRequestBytes : public ::testing::TestWithParam<RequestCase> {};

// Checks both directions. Encoding the filled value must give the listed bytes exactly. Decoding
// those bytes and re-encoding must give them again, so encoder and decoder agree on every tag and
// optional member. Comparing spacedHex strings makes a mismatch print readable bytes.
TEST_P(TarvoRequestBytes, EncodeToTheWireForm)
{
    EXPECT_EQ(spacedHex(encodeCase(GetParam())), spacedHex(hexBytes(GetParam().bytes)));
    // And the same bytes decode back to a value that encodes identically.
    const Bytes wire = hexBytes(GetParam().bytes);
    auto d = asn1::berDecode<Request_t>(asn_DEF_Request, wire.data(), wire.size());
    // ASSERT here because a failed decode leaves no value to re-encode.
    ASSERT_TRUE(d.ok());
    Bytes again;
    ASSERT_TRUE(asn1::derEncode(asn_DEF_Request, d.value.get(), again));
    EXPECT_EQ(spacedHex(again), spacedHex(wire));
}

// The last lambda turns each case's name into its test name, so names must be unique and made only
// of letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Requests, TarvoRequestBytes,
    ::testing::Values(
        // [20] { [0] { [3] { SEQUENCE { [0] "/" } } } }: the command's own tag never appears.
        RequestCase{"getdir_root_v1", Request_PR_tarvov1, RequestTarvoV1_PR_getdir,
                    [](Request_t &r) { setText(r.choice.tarvov1.choice.getdir.path, "/"); },
                    "B4 09 A0 07 A3 05 30 03 80 01 2F"},
        RequestCase{"getdir_root_v2", Request_PR_tarvov2, RequestTarvoV2_PR_getdir,
                    [](Request_t &r) { setText(r.choice.tarvov2.choice.getdir.path, "/"); },
                    "B4 09 A1 07 A0 05 30 03 80 01 2F"},
        RequestCase{"ticket_null", Request_PR_tarvov1, RequestTarvoV1_PR_ticket, nullptr, "B4 04 A0 02 80 00"},
        RequestCase{"admin_null", Request_PR_tarvov1, RequestTarvoV1_PR_admin, nullptr, "B4 04 A0 02 92 00"},
        // CreateFileCommandV2 under the member tag [2]; its own [33] is never sent.
        RequestCase{"create_v2_with_realsize", Request_PR_tarvov2, RequestTarvoV2_PR_create,
                    [](Request_t &r) {
                        // overwrite is an optional NULL and realsize an optional INTEGER. Both are
                        // present on the wire only because these pointers are allocated; the NULL
                        // carries no value beyond its presence.
                        CreateFileCommandV2_t &c = r.choice.tarvov2.choice.create;
                        setText(c.path, "p");
                        setText(c.data, "d");
                        setText(c.key, "k");
                        c.overwrite = make<NULL_t>();
                        c.realsize = make<long>();
                        *c.realsize = 5;
                    },
                    "B4 14 A1 12 A2 10 30 0E 80 01 70 81 01 64 82 01 6B 83 00 84 01 05"},
        RequestCase{"read_with_offset_and_size", Request_PR_tarvov1, RequestTarvoV1_PR_read,
                    [](Request_t &r) {
                        // offset and size are optional INTEGERs. 256 needs two content octets and
                        // -1 is negative, so the case covers a multi-octet value and a
                        // two's-complement one.
                        ReadFileCommand_t &c = r.choice.tarvov1.choice.read;
                        setText(c.path, "f");
                        c.offset = make<long>();
                        *c.offset = 256;
                        c.size = make<long>();
                        *c.size = -1;
                    },
                    "B4 10 A0 0E A5 0C 30 0A 80 01 66 81 02 01 00 82 01 FF"},
        // An enumeration under a member tag: [1] around a universal ENUMERATED.
        RequestCase{"open_create_with_key", Request_PR_tarvov1, RequestTarvoV1_PR_open,
                    [](Request_t &r) {
                        // mode is a plain member and key an optional pointer. Because a SEQUENCE
                        // encodes its members in declared order, these bytes also fix path, mode,
                        // key as the order.
                        OpenFileCommand_t &c = r.choice.tarvov1.choice.open;
                        setText(c.path, "f");
                        c.mode = OpenFileMode_create;
                        c.key = make<OCTET_STRING_t>();
                        setText(*c.key, "k");
                    },
                    "B4 11 A0 0F B6 0D 30 0B 80 01 66 A1 03 0A 01 01 82 01 6B"},
        // A CHOICE under a member tag: [17] around the chosen alternative.
        RequestCase{"vendor_create", Request_PR_tarvov1, RequestTarvoV1_PR_vendor,
                    [](Request_t &r) {
                        // Both the command and the nested vendor CHOICE need a chosen alternative;
                        // the inner one is selected here before its string is set.
                        r.choice.tarvov1.choice.vendor.present = VendorCommand_PR_create;
                        setText(r.choice.tarvov1.choice.vendor.choice.create, "x");
                    },
                    "B4 07 A0 05 B1 03 80 01 78"},
        RequestCase{"history_with_range", Request_PR_tarvov1, RequestTarvoV1_PR_history,
                    [](Request_t &r) {
                        // range is optional and allocated zeroed; only fromdate is set, and every
                        // other member of the range stays zero.
                        HistoryCommand_t &c = r.choice.tarvov1.choice.history;
                        setText(c.evault, "v");
                        c.range = make<DateRange_t>();
                        c.range->fromdate = 1;
                    },
                    "B4 10 A0 0E AD 0C 30 0A 80 01 76 A1 05 30 03 80 01 01"},
        // A nested description under [0] in place of its own tag.
        RequestCase{"createevault", Request_PR_tarvov1, RequestTarvoV1_PR_createevault,
                    [](Request_t &r) {
                        // evault is embedded, not a pointer, so its members and limits are set in
                        // place. ttl and the two limits are plain longs and always encoded.
                        CreateEvaultCommand_t &c = r.choice.tarvov1.choice.createevault;
                        setText(c.evault.id, "i");
                        setText(c.evault.user, "u");
                        c.evault.limits.count = 1;
                        c.evault.limits.size = 2;
                        c.ttl = 3;
                    },
                    "B4 1D A0 1B B3 19 30 17 A0 12 30 10 80 01 69 81 01 75 A2 08 30 06 80 01 01 81 01 02 81 01 03"}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

// A zeroed Request has no version chosen, and DER encoding must fail rather than emit bytes. The
// same holds one level down when only the version is set.
TEST(TarvoRequestEncoding, ARequestWithNothingChosenDoesNotEncode)
{
    auto request = asn1::Value<Request_t>::make(asn_DEF_Request);
    Bytes out;
    EXPECT_FALSE(asn1::derEncode(asn_DEF_Request, request.get(), out));
    request->present = Request_PR_tarvov1;  // a version with no command chosen
    EXPECT_FALSE(asn1::derEncode(asn_DEF_Request, request.get(), out));
}

// One reply in its wire form and what must be read from it.
struct ReplyCase {
    const char *name;
    const char *bytes;
    // Runs on the decoded value after TarvoReplyBytes has confirmed decoding succeeded and
    // consumed every byte.
    std::function<void(const Reply_t &)> check;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class TarvoReplyBytes : public ::testing::TestWithParam<ReplyCase> {};

// decodeReply has already failed the test on bad or partly consumed input. The ASSERT stops the
// test before check dereferences an empty value.
TEST_P(TarvoReplyBytes, DecodeFromTheWireForm)
{
    auto reply = decodeReply(hexBytes(GetParam().bytes));
    ASSERT_TRUE(reply);
    GetParam().check(*reply);
}

// Uses EXPECT, not ASSERT, because a fatal gtest assertion cannot be used in a function that
// returns a value. On a wrong alternative, the error member of the union is still returned, but
// the test has already failed.
const Error_t &v1Error(const Reply_t &r)
{
    EXPECT_EQ(r.present, Reply_PR_tarvov1);
    EXPECT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_error);
    return r.choice.tarvov1.choice.error;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TarvoReplyBytes,
    ::testing::Values(
        // [22] { [0] { [1] { SEQUENCE { [0] { ENUMERATED 9 } } } } }
        ReplyCase{"error_without_message", "B6 0B A0 09 A1 07 30 05 A0 03 0A 01 09",
                  [](const Reply_t &r) {
                      EXPECT_EQ(v1Error(r).code, 9);
                      // message is optional, and when it is absent from the bytes it decodes to a
                      // null pointer.
                      EXPECT_EQ(v1Error(r).message, nullptr);
                  }},
        ReplyCase{"error_code_outside_the_enumeration", "B6 0E A0 0C A1 0A 30 08 A0 03 0A 01 1E 81 01 78",
                  [](const Reply_t &r) {
                      const Error_t &e = v1Error(r);
                      // A code outside the listed enumeration is not refused: the decoder keeps
                      // the raw number, so callers must handle codes they do not know.
                      EXPECT_EQ(e.code, 30);
                      ASSERT_NE(e.message, nullptr);
                      EXPECT_EQ(text(*e.message), "x");
                  }},
        ReplyCase{"unlisted_alternative_leaves_nothing_chosen", "B6 02 A2 00",
                  [](const Reply_t &r) { EXPECT_EQ(r.present, Reply_PR_NOTHING); }},
        ReplyCase{"unlisted_v2_result_leaves_nothing_chosen", "B6 04 A1 02 A7 00",
                  [](const Reply_t &r) {
                      // Here the version is recognised but its result alternative is not, so only
                      // the inner level comes back as NOTHING.
                      ASSERT_EQ(r.present, Reply_PR_tarvov2);
                      EXPECT_EQ(r.choice.tarvov2.present, ReplyTarvoV2_PR_NOTHING);
                  }},
        // directory [4] { SEQUENCE { entries [0] { [64] { SEQUENCE { kind [0] { ENUMERATED 1 },
        // filename [1] "a", size [2] 3 } } } } }: list elements carry their own tags.
        ReplyCase{"directory_entry", "B6 18 A0 16 A4 14 30 12 A0 10 BF 40 0D 30 0B A0 03 0A 01 01 81 01 61 82 01 03",
                  [](const Reply_t &r) {
                      ASSERT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_directory);
                      // Lists are read through list.count and list.array, whose elements are
                      // pointers.
                      const auto &list = r.choice.tarvov1.choice.directory.entries.list;
                      ASSERT_EQ(list.count, 1);
                      EXPECT_EQ(list.array[0]->kind, FileKind_dir);
                      EXPECT_EQ(text(list.array[0]->filename), "a");
                      // size is optional in this entry type and comes back as a pointer; here it
                      // is present.
                      ASSERT_NE(list.array[0]->size, nullptr);
                      EXPECT_EQ(*list.array[0]->size, 3);
                  }},
        // options [3] { SEQUENCE { [0] { [61] { SEQUENCE { "n", "v" } } } } }
        ReplyCase{"options", "B6 13 A0 11 A3 0F 30 0D A0 0B BF 3D 08 30 06 80 01 6E 81 01 76",
                  [](const Reply_t &r) {
                      ASSERT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_options);
                      const auto &o = r.choice.tarvov1.choice.options.options.list;
                      ASSERT_EQ(o.count, 1);
                      EXPECT_EQ(text(o.array[0]->name), "n");
                      EXPECT_EQ(text(o.array[0]->value), "v");
                  }},
        // history [10] { SEQUENCE { [0] { [70] { SEQUENCE { time 7, operation [1] { ENUMERATED 7 } } } } } }
        ReplyCase{"history", "B6 15 A0 13 AA 11 30 0F A0 0D BF 46 0A 30 08 80 01 07 A1 03 0A 01 07",
                  [](const Reply_t &r) {
                      ASSERT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_history);
                      const auto &h = r.choice.tarvov1.choice.history.records.list;
                      ASSERT_EQ(h.count, 1);
                      EXPECT_EQ(h.array[0]->time, 7);
                      EXPECT_EQ(h.array[0]->operation, UserOperation_move);
                      // The record carries no path in its bytes, so the optional member decodes to
                      // null.
                      EXPECT_EQ(h.array[0]->path, nullptr);
                  }},
        // [22] { [1] { attr [1] { SEQUENCE { [0] { SEQUENCE { 1, 2, 48, key "k", realsize 40 } } } } } }
        ReplyCase{"v2_attributes_with_realsize",
                  "B6 19 A1 17 A1 15 30 13 A0 11 30 0F 80 01 01 81 01 02 82 01 30 83 01 6B 84 01 28",
                  [](const Reply_t &r) {
                      ASSERT_EQ(r.present, Reply_PR_tarvov2);
                      ASSERT_EQ(r.choice.tarvov2.present, ReplyTarvoV2_PR_attr);
                      // In FileAttributesV2, size is a plain member while realsize and key are
                      // optional pointers, each checked before dereferencing.
                      const FileAttributesV2_t &a = r.choice.tarvov2.choice.attr.attributes;
                      EXPECT_EQ(a.size, 48);
                      ASSERT_NE(a.realsize, nullptr);
                      EXPECT_EQ(*a.realsize, 40);
                      ASSERT_NE(a.key, nullptr);
                      EXPECT_EQ(text(*a.key), "k");
                  }},
        // The deepest reply the server sends in use: a version-2 listing whose
        // entry has every attribute. directory [0] { SEQUENCE { entries [0] {
        // [85] { SEQUENCE { kind [0] { ENUMERATED 0 }, filename [1] "a", attrib [2] {
        // SEQUENCE { 1, 2, 48, key "k", realsize 40 } } } } } } }
        ReplyCase{"v2_directory_entry_with_every_attribute",
                  "B6 28 A1 26 A0 24 30 22 A0 20 BF 55 1D 30 1B A0 03 0A 01 00 81 01 61 A2 11 30 0F 80 01 01 81 01 "
                  "02 82 01 30 83 01 6B 84 01 28",
                  [](const Reply_t &r) {
                      ASSERT_EQ(r.present, Reply_PR_tarvov2);
                      ASSERT_EQ(r.choice.tarvov2.present, ReplyTarvoV2_PR_directory);
                      const auto &list = r.choice.tarvov2.choice.directory.entries.list;
                      ASSERT_EQ(list.count, 1);
                      EXPECT_EQ(list.array[0]->kind, FileKind_file);
                      EXPECT_EQ(text(list.array[0]->filename), "a");
                      // attrib is embedded in the v2 entry rather than a pointer, so it is read by
                      // reference with no null check. Its optional key and realsize still are.
                      const FileAttributesV2_t &a = list.array[0]->attrib;
                      EXPECT_EQ(a.created, 1);
                      EXPECT_EQ(a.modified, 2);
                      EXPECT_EQ(a.size, 48);
                      ASSERT_NE(a.key, nullptr);
                      EXPECT_EQ(text(*a.key), "k");
                      ASSERT_NE(a.realsize, nullptr);
                      EXPECT_EQ(*a.realsize, 40);
                  }},
        // BER forms a peer may send: ok under indefinite lengths.
        ReplyCase{"ber_indefinite_lengths", "B6 80 A0 80 80 00 00 00 00 00",
                  [](const Reply_t &r) { EXPECT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_ok); }},
        // file [6] { SEQUENCE { data [0] as a constructed string of two pieces } }
        ReplyCase{"ber_constructed_string", "B6 12 A0 10 A6 0E 30 0C A0 0A 04 02 61 62 04 01 63 04 01 64",
                  [](const Reply_t &r) {
                      ASSERT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_file);
                      // The decoder joins the pieces of a constructed OCTET STRING into one
                      // buffer, so callers see a single contiguous value.
                      EXPECT_EQ(text(r.choice.tarvov1.choice.file.data), "abcd");
                  }},
        // A long-form length where a short one would do.
        ReplyCase{"ber_long_form_length", "B6 81 04 A0 02 80 00",
                  [](const Reply_t &r) { EXPECT_EQ(r.choice.tarvov1.present, ReplyTarvoV1_PR_ok); }}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

// List elements are recognised by their own tag. The same entry carrying only the universal
// SEQUENCE tag fails to decode instead of yielding an entry.
TEST(TarvoReplyDecoding, ListElementWithoutItsOwnTagIsRefused)
{
    // The directory entry of the table above without its own [64].
    auto bare = hexBytes("B6 15 A0 13 A4 11 30 0F A0 0D 30 0B A0 03 0A 01 01 81 01 61 82 01 03");
    // The double parentheses keep the template call's comma out of the macro's argument list.
    EXPECT_FALSE((asn1::berDecode<Reply_t>(asn_DEF_Reply, bare.data(), bare.size()).ok()));
}

// Each malformed or misdirected input must fail decoding outright. Streaming the hex into the
// failure message names which one did not.
TEST(TarvoReplyDecoding, RefusesBrokenForms)
{
    for (const char *bytes : {
             "B6 05 A0 02 80 00",              // outer length beyond the data
             "B6 04 A0 03 80 00",              // inner length beyond its parent
             "B4 04 A0 02 80 00",              // a request where a reply belongs
             "B6 80 A0 80 80 00 00 01 00 00",  // broken end-of-contents
         }) {
        const Bytes b = hexBytes(bytes);
        EXPECT_FALSE((asn1::berDecode<Reply_t>(asn_DEF_Reply, b.data(), b.size()).ok())) << bytes;
    }
}

// Fixes the envelope helper's bytes for fixed arguments, so tests that build envelopes with it
// rest on a known form.
TEST(TarvoEnvelopeBytes, KnownEnvelope)
{
    EXPECT_EQ(spacedHex(envelope(7, 9, {'A', 'B'})), "A5 0C 30 0A 80 01 07 81 01 09 82 02 41 42");
}

}  // namespace
