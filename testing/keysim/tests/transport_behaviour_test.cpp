// T=0 style answers (61xx, 6Cxx) and the fault switches.
#include "keysim/faults.h"
#include "keysim/in_process_key.h"
#include "support.h"

namespace keysim::test {
namespace {

class KeysimT0Behaviour : public KeyTest {
protected:
    // Every test here starts with the application selected.
    void SetUp() override { selectApp(); }
    int usedSlots()
    {
        int n = 0;
        for (const KeySlot &k : engine_.card().slots)
            n += k.used;
        return n;
    }
};

TEST_F(KeysimT0Behaviour, GetResponseServesTheDataAfter61xx)
{
    ASSERT_EQ(engine_.control("set get-response on"), "ok");
    Response first = send("00EA0000");
    // 0x61 with 0x10 says sixteen bytes wait for GET RESPONSE; no data comes with it.
    EXPECT_EQ(first.sw, 0x6110);
    EXPECT_TRUE(first.data.empty());
    Response rest = send("00C0000010");
    EXPECT_EQ(rest.sw, 0x9000);
    EXPECT_EQ(rest.data.size(), 16u);
    // Once served, the held data is gone and another GET RESPONSE fails.
    EXPECT_EQ(send("00C0000010").sw, 0x6985) << "served once";
    // Replies without data come straight back.
    EXPECT_EQ(send("00F0370003414243").sw, 0x9000);
}

TEST_F(KeysimT0Behaviour, GetResponseInPiecesAndAbandonedReplies)
{
    ASSERT_EQ(engine_.control("set get-response on"), "ok");
    ASSERT_EQ(send("00EA0000").sw, 0x6110);
    Response part = send("00C0000006");
    EXPECT_EQ(part.data.size(), 6u);
    // Taking six of sixteen bytes leaves ten, so the status is 0x610A.
    EXPECT_EQ(part.sw, 0x610A);
    EXPECT_EQ(send("00C000000A").data.size(), 10u);
    // Any other APDU drops a reply nobody fetched.
    ASSERT_EQ(send("00EA0000").sw, 0x6110);
    // A new command discards the unfetched reply; its own four bytes are then held as 0x6104.
    EXPECT_EQ(send("00F0400400").sw, 0x6104);
    EXPECT_EQ(send("00C0000004").data.size(), 4u);
}

TEST_F(KeysimT0Behaviour, WrongLengthAsksForTheApduAgainAndRunsItOnce)
{
    ASSERT_EQ(engine_.control("set wrong-length on"), "ok");
    // Le absent (4-byte APDU): 6C xx, then the same APDU with Le appended.
    EXPECT_EQ(send("00F031FF03010080").sw, 0x6C01);
    // The command already ran before the 0x6C reply, so the repeat must reuse the stored answer.
    EXPECT_EQ(usedSlots(), 1) << "the command ran when first sent";
    Response again = send("00F031FF0301008001");
    EXPECT_EQ(again.sw, 0x9000);
    EXPECT_EQ(again.data, Bytes{0});
    EXPECT_EQ(usedSlots(), 1) << "and not again";

    // Le present but wrong: replaced at offset 4 of a 5-byte APDU.
    EXPECT_EQ(send("00F0400800").sw, 0x6C08);
    Response random = send("00F0400808");
    EXPECT_EQ(random.sw, 0x9000);
    EXPECT_EQ(random.data.size(), 8u);

    // The right Le from the start gets the data at once.
    EXPECT_EQ(send("00EA000010").sw, 0x9000);
    // A different APDU instead of the repeat is a new command.
    EXPECT_EQ(send("00EA0000").sw, 0x6C10);
    EXPECT_EQ(send("00F0350000").sw, 0x6C17);
}

TEST_F(KeysimT0Behaviour, WrongLengthAndGetResponseTogether)
{
    ASSERT_EQ(engine_.control("set wrong-length on"), "ok");
    ASSERT_EQ(engine_.control("set get-response on"), "ok");
    // Wrong-length comes first; the repeat with the right Le is then held back by get-response.
    EXPECT_EQ(send("00EA0000").sw, 0x6C10);
    EXPECT_EQ(send("00EA000010").sw, 0x6110);
    EXPECT_EQ(send("00C0000010").data.size(), 16u);
}

TEST(KeysimWithLe, PatchesWhereTheHostWould)
{
    // Le is added after a four-byte header or after Lc and data, and an existing final Le is
    // replaced: 00DA010103414243 has Lc 03 and three data bytes, so 05 is appended.
    EXPECT_EQ(withLe(hx("00B00000"), 0x10), hx("00B0000010"));
    EXPECT_EQ(withLe(hx("00B0000000"), 0x10), hx("00B0000010"));
    EXPECT_EQ(withLe(hx("00DA010103414243"), 0x05), hx("00DA01010341424305"));
    EXPECT_EQ(withLe(hx("00DA01010341424300"), 0x05), hx("00DA01010341424305"));
}

struct FaultCase {
    const char *rule;
    const char *apdu;
    std::uint16_t sw;
};
// gtest prints the rule text for each parameter instead of raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.rule; }

class KeysimFaultSwitches : public KeyTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KeysimFaultSwitches, AnswerOnceThenBehaveNormally)
{
    const FaultCase &c = GetParam();
    selectApp();
    ASSERT_EQ(engine_.control(std::string("fault ") + c.rule), "ok");
    Response faulted = send(c.apdu);
    // The faulted reply carries only the chosen status word.
    EXPECT_EQ(faulted.sw, c.sw);
    EXPECT_TRUE(faulted.data.empty());
    // A rule without a count fires once, so the same APDU then succeeds.
    EXPECT_EQ(send(c.apdu).sw, 0x9000);
}

INSTANTIATE_TEST_SUITE_P(
    StatusWords, KeysimFaultSwitches,
    ::testing::Values(FaultCase{"F0 30 9302", "00F03000", 0x9302}, FaultCase{"F0 * 9305", "00F03000", 0x9305},
                      FaultCase{"F0 30 6800", "00F03000", 0x6800}, FaultCase{"* * 6E00", "00F03000", 0x6E00},
                      FaultCase{"F0 40 6A84", "00F0401000", 0x6A84},
                      FaultCase{"DA 01 9F05", "00DA010103414243", 0x9F05},
                      FaultCase{"DA * 91FF", "00DA010103414243", 0x91FF}, FaultCase{"EA 00 6F00", "00EA0000", 0x6F00},
                      FaultCase{"A4 04 6A82", "00A404000AA0000004910000000101", 0x6A82}));

TEST_F(KeysimT0Behaviour, ProcessFaultsLeaveTheOperationInPlace)
{
    int slot = importKey(1, 128, Bytes(16, 9));
    Bytes select{0x00, 0xF2, 0x03, static_cast<std::uint8_t>(slot), 0x00};
    ASSERT_EQ(send(select).sw, 0x9000);
    // The trailing 2 makes the rule fire twice before normal answers return.
    ASSERT_EQ(engine_.control("fault F4 * 9101 2"), "ok");
    EXPECT_EQ(send("00F4010010000102030405060708090A0B0C0D0E0F").sw, 0x9101);
    EXPECT_EQ(send("00F4010010000102030405060708090A0B0C0D0E0F").sw, 0x9101);
    Response ok = send("00F4010010000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(ok.sw, 0x9000);
    // The third try still succeeds on the key selected earlier, so the faulted tries left the
    // selection in place.
    EXPECT_EQ(ok.data.size(), 24u);
    // always keeps the rule firing until fault clear removes it.
    ASSERT_EQ(engine_.control("fault F4 01 9105 always"), "ok");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(send("00F4010010000102030405060708090A0B0C0D0E0F").sw, 0x9105);
    EXPECT_EQ(engine_.control("fault clear"), "ok");
    EXPECT_EQ(send("00F4010010000102030405060708090A0B0C0D0E0F").sw, 0x9000);
}

TEST(KeysimFaultRules, ParseTable)
{
    struct Row {
        const char *text;
        bool ok;
        int ins, p1;
        std::uint16_t sw;
        // Fields may be separated by spaces or colons; * gives -1 for INS or P1, no count gives 1,
        // and always gives -1. A count of 0, a non-number, a three-digit INS, a short status word
        // or a missing field is rejected.
        int remaining;
    } rows[] = {
        {"F4 * 9101", true, 0xF4, -1, 0x9101, 1},
        {"F0:30:6A84:3", true, 0xF0, 0x30, 0x6A84, 3},
        {"* * 6E00 always", true, -1, -1, 0x6E00, -1},
        {"F4 * 91", false, 0, 0, 0, 0},
        {"F4 * 9101 0", false, 0, 0, 0, 0},
        {"F4 * 9101 x", false, 0, 0, 0, 0},
        {"F44 * 9101", false, 0, 0, 0, 0},
        {"F4", false, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        auto rule = parseFaultRule(r.text);
        ASSERT_EQ(rule.has_value(), r.ok) << r.text;
        if (!rule)
            continue;
        EXPECT_EQ(rule->ins, r.ins) << r.text;
        EXPECT_EQ(rule->p1, r.p1) << r.text;
        EXPECT_EQ(rule->sw, r.sw) << r.text;
        EXPECT_EQ(rule->remaining, r.remaining) << r.text;
        // describe must produce text that parses back to the same status word.
        EXPECT_EQ(parseFaultRule(describe(*rule))->sw, r.sw) << "describe round-trips";
    }
}

TEST(KeysimInProcessKey, AnswersUntilRemovedAndComesBackReset)
{
    InProcessKey key;
    EXPECT_EQ(swOf(key.transmit(hx("00A404000AA0000004910000000101"))), 0x9000);
    EXPECT_EQ(swOf(key.transmit(hx("00F03000"))), 0x9000);
    key.remove();
    EXPECT_FALSE(key.present());
    // A removed key answers nothing at all.
    EXPECT_TRUE(key.transmit(hx("00F03000")).empty());
    key.insert();
    // Reinsertion resets the key, so the application must be selected again.
    EXPECT_EQ(swOf(key.transmit(hx("00F03000"))), 0x6E00) << "a reinserted key starts unselected";
    EXPECT_EQ(key.atr(), defaultAtr());
}

TEST(KeysimInProcessKey, WaitsOutTheConfirmation)
{
    EngineConfig config;
    config.confirmDelay = std::chrono::milliseconds(120);
    InProcessKey key(config);
    key.transmit(hx("00A404000AA0000004910000000101"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(swOf(key.transmit(hx("80D81000"))), 0x9000);
    // The reply must take at least the configured confirmation delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

}  // namespace
}  // namespace keysim::test
