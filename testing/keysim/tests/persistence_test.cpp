// The card kept in a state folder: across restarts, against a second
// simulator, and with damaged files.
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "keysim/card_state.h"
#include "keysim/in_process_key.h"
#include "keysim/wrap.h"
#include "support.h"

namespace keysim::test {
namespace {

// Checks that an engine opened on a state folder keeps its card across close and reopen, and that
// the state text round-trips exactly. The tests drive the card through APDUs, close the engine by
// leaving scope or calling reset, then reopen the same folder and compare. They also check the
// folder's lock, file modes and leftover files, that a damaged state file is refused with an error
// and left unchanged, and that an InProcessKey wraps the same persistent engine.
const char kSelect[] = "00A404000AA0000004910000000101";

std::unique_ptr<Engine> openEngine(const std::string &dir, const NewCardOptions &fresh = {})
{
    std::string error;
    // The NewCardOptions only take effect when the folder holds no card yet; the error text is
    // filled when open returns null.
    auto e = Engine::open(dir, EngineConfig{}, fresh, &error);
    // EXPECT rather than ASSERT so the helper can still return; callers follow with ASSERT_TRUE on
    // the null result.
    EXPECT_TRUE(e) << error;
    return e;
}

TEST(KeysimPersistence, KeysTicketAndWrappedFormsSurviveARestart)
{
    TempDir dir;
    Bytes serial, wrapped, info;
    {
        auto e = openEngine(dir / "card");
        ASSERT_TRUE(e);
        ASSERT_EQ(e->transmit(hx(kSelect)).sw, 0x9000);
        ASSERT_EQ(e->transmit(hx("00F0310203030080")).sw, 0x9000);
        ASSERT_EQ(e->transmit(hx("00F0370203414243")).sw, 0x9000);
        ASSERT_EQ(e->transmit(hx("00DA010104746B7431")).sw, 0x9000);
        ASSERT_EQ(e->transmit(hx("00D00004")).sw, 0x9000);
        ASSERT_EQ(e->transmit(hx("00D6000004DEADBEEF")).sw, 0x9000);
        // The reply's data is the wrapped form kept for upload after the restart; the info reply
        // is kept to compare against the reopened card.
        Response w = e->transmit(hx("00F03302"));
        ASSERT_EQ(w.sw, 0x9000);
        wrapped = w.data;
        info = e->transmit(hx("00F03502")).data;
        serial = e->card().serial;
    }
    // Reopening the same folder while the first engine has been destroyed at the end of the block
    // above, which releases the folder.
    auto e = openEngine(dir / "card");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->card().serial, serial);
    ASSERT_EQ(e->transmit(hx(kSelect)).sw, 0x9000);
    EXPECT_EQ(e->transmit(hx("00F03502")).data, info);
    Response t = e->transmit(hx("00DC0000"));
    EXPECT_EQ(std::string(t.data.begin(), t.data.end()), "tkt1");
    EXPECT_EQ(e->transmit(hx("00B00000")).data, hx("DEADBEEF"));
    // A key handed out before the restart is accepted after it.
    Bytes up = hx("00F032FF");
    // The wrapped form follows a single length byte, so this only works while it is at most 255
    // bytes long.
    up.push_back(static_cast<std::uint8_t>(wrapped.size()));
    append(up, wrapped);
    Response r = e->transmit(up);
    ASSERT_EQ(r.sw, 0x9000);
    // The upload reply's first data byte is the slot it landed in; its value must match slot 2,
    // where the key was held before the restart.
    EXPECT_EQ(e->card().slots[r.data.at(0)].value, e->card().slots[2].value);
}

TEST(KeysimPersistence, NewCardOptionsApplyOnlyToAnEmptyFolder)
{
    TempDir dir;
    NewCardOptions first;
    first.serial = hx("0102030405060708");
    first.blank = true;
    {
        auto e = openEngine(dir / "card", first);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->card().serial, *first.serial);
        EXPECT_FALSE(e->card().personalised);
    }
    NewCardOptions second;
    second.serial = hx("1111111111111111");
    // A folder that already holds a card ignores these options, so the first serial and the blank
    // state stay.
    auto e = openEngine(dir / "card", second);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->card().serial, *first.serial);
    EXPECT_FALSE(e->card().personalised);
}

TEST(KeysimPersistence, OneSimulatorPerFolder)
{
    TempDir dir;
    auto first = openEngine(dir / "card");
    ASSERT_TRUE(first);
    std::string error;
    // The first engine still holds the folder, so a second open fails and names the folder as in
    // use.
    EXPECT_FALSE(Engine::open(dir / "card", EngineConfig{}, {}, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    first.reset();
    // After reset releases the folder, a fresh open succeeds.
    EXPECT_TRUE(Engine::open(dir / "card", EngineConfig{}, {}, &error)) << error;
}

TEST(KeysimPersistence, StateFileIsPrivateAndNoTemporaryFilesStay)
{
    TempDir dir;
    auto e = openEngine(dir / "card");
    ASSERT_TRUE(e);
    // Each round selects and sends a second command through the comma operator, so the state is
    // rewritten several times before the folder is listed.
    for (int i = 0; i < 5; ++i)
        e->transmit(hx(kSelect)), e->transmit(hx("00F031FF03010080"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "card/card.state").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: the file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "card").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto &entry : std::filesystem::directory_iterator(dir / "card")) {
        std::string name = entry.path().filename().string();
        // Only the state file and the lock may remain; any other entry, such as a leftover
        // temporary file, fails the test and is printed.
        EXPECT_TRUE(name == "card.state" || name == "lock") << name;
    }
}

TEST(KeysimPersistence, DamagedStateIsReportedNotReplaced)
{
    TempDir dir;
    {
        auto e = openEngine(dir / "card");
        ASSERT_TRUE(e);
    }
    std::string text = readFile(dir / "card/card.state");
    // Appends a slot line whose value is not hex to an otherwise valid state.
    std::ofstream(dir / "card/card.state", std::ios::trunc) << text << "slot 3 1 128 . ZZ\n";
    std::string error;
    EXPECT_FALSE(Engine::open(dir / "card", EngineConfig{}, {}, &error));
    EXPECT_NE(error.find("bad line"), std::string::npos) << error;
    // The open must fail without rewriting the file, so the bad line is still there afterwards.
    EXPECT_NE(readFile(dir / "card/card.state").find("ZZ"), std::string::npos) << "left for inspection";
}

TEST(KeysimStateText, RoundTripsAndRejectsMalformedLines)
{
    CardState card = newCard({});
    card.slots[4].used = true;
    card.slots[4].type = 1;
    card.slots[4].bits = 128;
    // Empty name, ticket and blob check that a present but empty field survives the round trip
    // rather than turning into an absent one.
    card.slots[4].name = {};
    card.slots[4].value = SecureBytes(16, 0x61);
    card.ticket = "";
    card.blob = SecureBytes{};
    std::string error;
    auto back = parseState(serialiseState(card), &error);
    ASSERT_TRUE(back) << error;
    // Serialising the parsed card again must give the very same text.
    EXPECT_EQ(serialiseState(*back), serialiseState(card));
    EXPECT_TRUE(back->ticket.has_value() && back->ticket->empty());
    EXPECT_TRUE(back->blob.has_value() && back->blob->empty());
    EXPECT_TRUE(back->slots[4].name.empty());

    const std::string good = serialiseState(card);
    const char *bad[] = {
        "slot 16 1 128 . 00\n", "slot 1 256 128 . 00\n", "slot 1 1 70000 . 00\n", "slot 1 1 128 . -\n",
        "serial 0102\n",        "personalised 2\n",      "keyset-version 300\n",  "mystery 1\n",
        "wrap-key 00\n",        "recovery 0102\n",
    };
    // Each line, appended to an otherwise valid state, must make the whole parse fail.
    for (const char *line : bad)
        EXPECT_FALSE(parseState(good + line, &error)) << line;
    EXPECT_FALSE(parseState("something else\n", &error));
    std::string noWrap = good;
    // Cuts out the wrap-key line with its newline: the length runs from the line's start to the
    // following LF, plus one for the LF itself; a state without that line must be refused.
    noWrap.erase(noWrap.find("wrap-key"), noWrap.find('\n', noWrap.find("wrap-key")) - noWrap.find("wrap-key") + 1);
    EXPECT_FALSE(parseState(noWrap, &error));
}

TEST(KeysimPersistence, InProcessKeyOnAFolder)
{
    TempDir dir;
    std::string error;
    auto key = InProcessKey::open(dir / "card", EngineConfig{}, {}, &error);
    ASSERT_TRUE(key) << error;
    key->transmit(hx(kSelect));
    // swOf reads the status word from the raw response bytes returned by InProcessKey.
    EXPECT_EQ(swOf(key->transmit(hx("00F0310003010080"))), 0x9000);
    key.reset();
    auto again = InProcessKey::open(dir / "card", EngineConfig{}, {}, &error);
    ASSERT_TRUE(again) << error;
    // Slot 0 was filled before the key was closed, so the reopened engine must show it used.
    EXPECT_TRUE(again->engine().card().slots[0].used);
}

}  // namespace
}  // namespace keysim::test
