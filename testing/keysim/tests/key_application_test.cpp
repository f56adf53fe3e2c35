// SELECT, the capability replies, the ticket and the confirmations.
#include <chrono>

#include "keysim/applet.h"
#include "support.h"

namespace keysim::test {
namespace {

// SELECT APDUs for the two application AIDs. Which one answers depends on the mode set through
// control.
const char kSelectCurrent[] = "00A404000AA0000004910000000101";
const char kSelectLegacy[] = "00A404000AA00000006203010D0101";

// The expected status for each AID under one mode.
struct SelectCase {
    const char *mode;
    std::uint16_t current, legacy;
};
void PrintTo(const SelectCase &c, std::ostream *os) { *os << "mode " << c.mode; }

class KeysimSelectModes : public KeyTest, public ::testing::WithParamInterface<SelectCase> {};

// Mode none leaves both AIDs unanswered, with 0x6A82.
TEST_P(KeysimSelectModes, EachModeAnswersOnlyItsAid)
{
    const SelectCase &c = GetParam();
    ASSERT_EQ(engine_.control(std::string("set mode ") + c.mode), "ok");
    EXPECT_EQ(send(kSelectCurrent).sw, c.current);
    EXPECT_EQ(send(kSelectLegacy).sw, c.legacy);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeysimSelectModes,
                         ::testing::Values(SelectCase{"current", 0x9000, 0x6A82}, SelectCase{"legacy", 0x6A82, 0x9000},
                                           SelectCase{"none", 0x6A82, 0x6A82}));

// Reads a TLV list the way the host does: tag, length, value.
std::map<int, Bytes> tlvs(const Bytes &data)
{
    std::map<int, Bytes> out;
    for (std::size_t i = 0; i + 2 <= data.size();) {
        std::size_t len = data[i + 1];
        if (i + 2 + len > data.size())
            break;
        out[data[i]] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(i + 2),
                             data.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
        i += 2 + len;
    }
    return out;
}

class KeysimKeyApplication : public KeyTest {};

TEST_F(KeysimKeyApplication, SelectReplyCarriesDisplayAidValuesAndSerial)
{
    Response r = send(kSelectCurrent);
    ASSERT_EQ(r.sw, 0x9000);
    auto t = tlvs(r.data);
    // Defaults: tag 1A is 00 without a display, 80 and 81 are both 01, and 5A is the card serial.
    EXPECT_EQ(t[0x1A], Bytes{0x00});
    EXPECT_EQ(t[0x80], Bytes{0x01});
    EXPECT_EQ(t[0x81], Bytes{0x01});
    EXPECT_EQ(t[0x5A], engine_.card().serial);

    ASSERT_EQ(engine_.control("set display on"), "ok");
    ASSERT_EQ(engine_.control("set aid80 -3"), "ok");
    ASSERT_EQ(engine_.control("set aid81 2"), "ok");
    t = tlvs(send(kSelectCurrent).data);
    EXPECT_EQ(t[0x1A], Bytes{0x01});
    // aid80 -3 is stored as one two's-complement byte, 0xFD.
    EXPECT_EQ(t[0x80], Bytes{0xFD});
    EXPECT_EQ(t[0x81], Bytes{0x02});
}

TEST_F(KeysimKeyApplication, GetInfoFlagsFollowPersonalisationUnlessSet)
{
    selectApp();
    auto t = tlvs(send("00EA0000").data);
    EXPECT_EQ(t[0x10], hx("0102"));
    EXPECT_EQ(t[0x11], hx("0100"));
    // Flag 0x12 follows personalisation: 0x0E on a personalised key and 0x02 after personalised
    // off. set info-flags then overrides it whatever the state.
    EXPECT_EQ(t[0x12], Bytes{0x0E});  // active key
    EXPECT_EQ(t[0x18], hx("312E30"));

    ASSERT_EQ(engine_.control("set personalised off"), "ok");
    EXPECT_EQ(tlvs(send("00EA0000").data)[0x12], Bytes{0x02});
    ASSERT_EQ(engine_.control("set info-flags 08"), "ok");
    ASSERT_EQ(engine_.control("set info18 fw 2.1"), "ok");
    t = tlvs(send("00EA0000").data);
    EXPECT_EQ(t[0x12], Bytes{0x08});
    EXPECT_EQ(t[0x18], hx("667720322E31"));  // "fw 2.1"
}

TEST_F(KeysimKeyApplication, NothingAnswersBeforeTheApplicationIsSelected)
{
    // Before SELECT, both the info command and the list command answer 0x6E00.
    EXPECT_EQ(send("00EA0000").sw, 0x6E00);
    EXPECT_EQ(send("00F03000").sw, 0x6E00);
    selectApp();
    EXPECT_EQ(send("00F03000").sw, 0x9000);
    // A SELECT of something else, or a reset, deselects it again.
    EXPECT_EQ(send("00A4040005A000000001").sw, 0x6A82);
    EXPECT_EQ(send("00F03000").sw, 0x6E00);
    selectApp();
    engine_.reset();
    EXPECT_EQ(send("00F03000").sw, 0x6E00);
}

TEST_F(KeysimKeyApplication, MalformedAndUnknownCommands)
{
    selectApp();
    EXPECT_EQ(send("00EA00").sw, 0x6700);          // shorter than a header
    EXPECT_EQ(send("00F0370003AABB").sw, 0x6700);  // Lc says 3, 2 follow
    // The unknown INS 0x77 answers 0x6D00, and the unknown CLA 0x90 answers 0x6E00.
    EXPECT_EQ(send("00770000").sw, 0x6D00);
    EXPECT_EQ(send("90EA0000").sw, 0x6E00);
    EXPECT_EQ(send("00C00000").sw, 0x6985);  // nothing to get
}

TEST_F(KeysimKeyApplication, TicketIsKeptAndReadBack)
{
    selectApp();
    // No ticket is stored yet, so the read answers 0x6A82.
    EXPECT_EQ(send("00DC0000").sw, 0x6A82);
    Bytes put = hx("00DA0101");
    std::string ticket = "My%20Shop:p:2a";
    // Lc is the ticket length, here 14.
    put.push_back(static_cast<std::uint8_t>(ticket.size()));
    append(put, view(ticket));
    EXPECT_EQ(send(put).sw, 0x9000);
    Response got = send("00DC0000");
    EXPECT_EQ(got.sw, 0x9000);
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), ticket);
    // P1 01 stores the ticket with ticketCcw false. P1 02 below sets it, and P1 03 is refused with
    // 0x6A86.
    EXPECT_FALSE(engine_.card().ticketCcw);

    std::string ccw = "shop@example";
    Bytes put2 = hx("00DA0201");
    put2.push_back(static_cast<std::uint8_t>(ccw.size()));
    append(put2, view(ccw));
    EXPECT_EQ(send(put2).sw, 0x9000);
    EXPECT_TRUE(engine_.card().ticketCcw);
    EXPECT_EQ(send("00DA030103414243").sw, 0x6A86);
}

TEST_F(KeysimKeyApplication, TicketOfMaximumLengthFits)
{
    selectApp();
    // 255 bytes is the most a one-byte Lc can carry, and the read returns all of them in one
    // reply.
    std::string ticket(255, 't');
    Bytes put = hx("00DA0101FF");
    append(put, view(ticket));
    ASSERT_EQ(send(put).sw, 0x9000);
    EXPECT_EQ(send("00DC0000").data.size(), 255u);
}

TEST_F(KeysimKeyApplication, BlankKeyRefusesTicketAsNotPersonalised)
{
    ASSERT_EQ(engine_.control("set personalised off"), "ok");
    selectApp();
    // A blank key refuses the write and keeps no ticket.
    EXPECT_EQ(send("00DA010103414243").sw, 0x9F05);
    EXPECT_FALSE(engine_.card().ticket.has_value());
}

TEST_F(KeysimKeyApplication, KeyWithDisplayConfirmsTheTicketOnTheKey)
{
    ASSERT_EQ(engine_.control("set display on"), "ok");
    ASSERT_EQ(engine_.control("set confirm-delay 250"), "ok");
    selectApp();
    Response r = send("00DA010103414243");
    EXPECT_EQ(r.sw, 0x9000);
    // The confirmation wait is reported in the reply's delay field, not in the status word.
    EXPECT_EQ(r.delay, std::chrono::milliseconds(250));

    ASSERT_EQ(engine_.control("set confirm-refuse on"), "ok");
    r = send("00DA010103585858");
    EXPECT_EQ(r.sw, 0x91FF);
    EXPECT_EQ(*engine_.card().ticket, "ABC");  // the refused ticket was not kept
}

// Without a display, the refusal and delay settings do not affect a ticket write: it answers
// 0x9000 with no delay.
TEST_F(KeysimKeyApplication, KeyWithoutDisplayTakesTheTicketAtOnce)
{
    ASSERT_EQ(engine_.control("set confirm-refuse on"), "ok");
    ASSERT_EQ(engine_.control("set confirm-delay 250"), "ok");
    selectApp();
    Response r = send("00DA010103414243");
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.delay.count(), 0);
}

class KeysimConfirmations : public KeyTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(KeysimConfirmations, WaitForTheUserAndReportRefusal)
{
    selectApp();
    ASSERT_EQ(engine_.control("set confirm-delay 40"), "ok");
    // Each listed APDU asks for confirmation. It reports the 40 ms delay when accepted and answers
    // 0x91FF once refusal is on.
    Response r = send(GetParam());
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.delay.count(), 40);
    ASSERT_EQ(engine_.control("set confirm-refuse on"), "ok");
    EXPECT_EQ(send(GetParam()).sw, 0x91FF);
}

// Class 80, INS D8 commands with P1 10, 40 and 2A, then P1 10 again with five data bytes.
INSTANTIATE_TEST_SUITE_P(Apdus, KeysimConfirmations,
                         ::testing::Values("80D81000", "80D84000", "80D82A00", "80D8100005416C696365"));

TEST_F(KeysimKeyApplication, ControlCommandsRejectNonsense)
{
    // rfind at position 0 tests that the reply starts with "error".
    EXPECT_EQ(engine_.control("set display maybe").rfind("error", 0), 0u);
    EXPECT_EQ(engine_.control("set mode sideways").rfind("error", 0), 0u);
    // A one-byte ATR is refused, while the four-byte one below is kept and returned by atr().
    EXPECT_EQ(engine_.control("set atr 3B").rfind("error", 0), 0u);
    EXPECT_EQ(engine_.control("set nothing 1").rfind("error", 0), 0u);
    EXPECT_EQ(engine_.control("fault F4 * 12").rfind("error", 0), 0u);
    EXPECT_EQ(engine_.control("").rfind("error", 0), 0u);
    ASSERT_EQ(engine_.control("set atr 3B021234"), "ok");
    EXPECT_EQ(engine_.atr(), hx("3B021234"));
}

TEST(KeysimDefaultAtr, EndsWithMakerMarkerAndOneByte)
{
    Bytes atr = defaultAtr();
    ASSERT_GE(atr.size(), 7u);
    // The six bytes just before the final check byte hold the marker.
    EXPECT_EQ(std::string(atr.end() - 7, atr.end() - 1), "Vexlor");
    std::uint8_t tck = 0;
    // The check byte TCK makes the XOR of every byte after TS (index 0), up to and including TCK,
    // equal to zero, as ISO 7816-3 requires when T=1 is offered.
    for (std::size_t i = 1; i < atr.size(); ++i)
        tck ^= atr[i];
    EXPECT_EQ(tck, 0) << "the check byte must make the ATR valid for T=1";
}

}  // namespace
}  // namespace keysim::test
