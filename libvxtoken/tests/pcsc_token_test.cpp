// The reader key against a real pcscd with the simulated key as vpcd's card:
// connecting, T=0 status words, card resets by other programs, transactions,
// adopted card handles, removal and cancel.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include <gtest/gtest.h>

#include "PCSCToken.h"
#include "PCSCTokenRemoval.h"
#include "TokenHandle.h"
#include "VadiDISession.h"
#include <halvane/reader_rig.h>
#include "vxtoken.h"

namespace {

using namespace pcsctest;
using vxtoken::PCSCToken;

// Turns hex digit pairs into bytes, two characters per byte, for example "00B0" into {0x00, 0xB0}.
// The loop runs only while i+1 is inside the string, so a trailing odd character is dropped and an
// empty string gives no bytes. A non-hex pair makes std::stoul throw.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// sendAPDU's result, and the reply in *reply.
int sendApdu(vxtoken::TokenDevice &key, const Bytes &apdu, Bytes *reply = nullptr)
{
    // sendAPDU gets the buffer's size in length and writes the reply's length back into it.
    unsigned char buffer[300];
    size_t length = sizeof buffer;
    int result = key.sendAPDU(apdu.data(), apdu.size(), buffer, &length);
    if (reply)
        reply->assign(buffer, buffer + (result == 0 || length <= sizeof buffer ? length : 0));
    return result;
}

// With a reader name, connect gets a TokenInfo naming it; with nullptr, connect gets no TokenInfo
// at all and picks a reader itself. A failed connect is recorded as a non-fatal failure and the
// unconnected key is still returned, so the caller's own checks go on and report what breaks.
std::unique_ptr<PCSCToken> connectedKey(const char *reader = nullptr)
{
    auto key = std::make_unique<PCSCToken>();
    TokenInfo info{const_cast<char *>(reader), VXTOKEN_KIND_PCSC, nullptr};
    if (key->connect(reader ? &info : nullptr) != 0)
        ADD_FAILURE() << "connect: " << key->getError();
    return key;
}

// --- the Le patch after 6C xx -------------------------------------------

struct LeCase {
    // Hex text of the APDU handed to apduWithLe.
    const char *apdu;
    // Whether apduWithLe must accept the APDU and write a patched copy.
    bool patched;
    // Hex of the patched APDU; compared only when patched is true.
    const char *expected;
};

TEST(PCSCApduWithLe, SetsLeOnlyOnWellFormedShortApdus)
{
    // Every accepted row gets Le 0x10. For example, "00B00000" is a bare four-byte header, so 10
    // is appended. "00DA0101034142437F" has Lc 03, three data bytes and Le 7F, so the 7F becomes
    // 10. Rows whose data length disagrees with Lc, extended lengths, short headers and empty
    // input are all refused.
    const LeCase cases[] = {
        {"00B00000", true, "00B0000010"},                    // case 1: Le appended
        {"00B0000000", true, "00B0000010"},                  // case 2: Le replaced
        {"00DA0101034142", false, ""},                       // Lc 3, two data bytes: cut short
        {"00DA010103414243", true, "00DA01010341424310"},    // case 3: Le appended
        {"00DA0101034142437F", true, "00DA01010341424310"},  // case 4: Le replaced
        {"00DA010101414243", false, ""},                     // Lc 1, three data bytes
        {"00DA010101414243444546", false, ""},               // far longer than Lc says
        {"00B00000000002AABB", false, ""},                   // extended lengths (Lc 00)
        {"00B000", false, ""},                               // no header
        {"", false, ""},
    };
    for (const LeCase &c : cases) {
        Bytes apdu = hex(c.apdu);
        // out starts with a stray 0xEE byte. The comparison after a patch therefore also shows
        // that apduWithLe replaces the vector's content rather than appending to it.
        std::vector<unsigned char> out{0xEE};
        bool patched = vxtoken::apduWithLe(apdu.data(), apdu.size(), 0x10, out);
        EXPECT_EQ(patched, c.patched) << c.apdu;
        // For refused inputs out is not checked, so nothing here fixes what apduWithLe leaves in
        // it.
        if (c.patched) {
            EXPECT_EQ(out, hex(c.expected)) << c.apdu;
        }
    }
    // A null APDU pointer with a nonzero length must be refused. The output vector is a throwaway
    // that the temporary unique_ptr frees at the end of the statement.
    EXPECT_FALSE(vxtoken::apduWithLe(nullptr, 5, 0x10, *std::make_unique<std::vector<unsigned char>>()));
}

TEST(PCSCCardHandle, NarrowedHandlesWidenBackUnchanged)
{
    // SCARDHANDLE is signed here, since brace-initialising it from -1 would not compile otherwise.
    // -1 and INT32_MIN make the widening back rely on sign extension to give the same value.
    for (SCARDHANDLE handle :
         {SCARDHANDLE{1}, SCARDHANDLE{0x7FFFFFFF}, SCARDHANDLE{-1}, SCARDHANDLE{INT32_MIN}, SCARDHANDLE{0x12345678}}) {
        int32_t narrowed = 0;
        ASSERT_TRUE(vxtoken::cardHandleToInt32(handle, &narrowed)) << handle;
        EXPECT_EQ(vxtoken::cardHandleFromInt32(narrowed), handle);
    }
    int32_t untouched = 7;
    // 1 << 40 needs more than 32 bits, and 0x80000000 is one past INT32_MAX; both are refused. A
    // refused narrowing must not write the output, which stays 7.
    EXPECT_FALSE(vxtoken::cardHandleToInt32(SCARDHANDLE{1} << 40, &untouched));
    EXPECT_FALSE(vxtoken::cardHandleToInt32(SCARDHANDLE{0x80000000L}, &untouched));
    EXPECT_EQ(untouched, 7);
}

TEST(PCSCTokenUnconnected, ReportsNoCardWithoutTouchingTheService)
{
    // No ReaderRig is made and runIsolated is not used. Each answer here comes from a key that
    // never connected.
    PCSCToken key;
    EXPECT_EQ(key.isValid(), 0);
    EXPECT_STREQ(key.getError(), "No connection with Key");
    EXPECT_EQ(key.reconnect(false), -1);
    // A failing assignHandle replaces the error text, so getError now reports the invalid handle
    // rather than the missing connection.
    EXPECT_EQ(key.assignHandle(0, SCARD_PCI_T1, nullptr, 0), -1);
    EXPECT_STREQ(key.getError(), "Internal error, invalid Key handle");
    int zero = 0;
    // setHCard refuses both a pointer to a zero handle and a null pointer.
    EXPECT_EQ(key.setHCard(&zero), -1);
    EXPECT_EQ(key.setHCard(nullptr), -1);
    std::unique_ptr<vxtoken::TokenRemoval> watcher(key.getTokenRemovalObj());
    ASSERT_TRUE(watcher);
    // A watcher made from a key with no card handle reports a removal (1) instead of a card
    // present.
    EXPECT_EQ(watcher->wait(1000), 1) << "a key without card handle is gone";
    // The exported open call likewise returns no handle for a zero or null card handle.
    EXPECT_EQ(vxtoken_openTokenByHCard(&zero, SCARD_PCI_T1, nullptr, 0), nullptr);
    EXPECT_EQ(vxtoken_openTokenByHCard(nullptr, SCARD_PCI_T1, nullptr, 0), nullptr);
}

// --- against pcscd ----------------------------------------------------------

TEST(PCSCTokenReader, ConnectsToTheReaderWithTheCardAndSelectsTheKey)
{
    runIsolated([] {
        {
            PCSCToken key;
            // No ReaderRig exists yet, so connect fails with the service error rather than "No Key
            // found".
            EXPECT_EQ(key.connect(nullptr), -1);
            EXPECT_STREQ(key.getError(), "Cannot connect to SmartCard (PCSC) service.");
        }
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());

        std::unique_ptr<vxtoken::TokenDevice> any(vxtoken::TokenDevice::createToken(nullptr));
        // createToken with no TokenInfo must yield a PCSCToken while the rig's reader holds a
        // card.
        ASSERT_NE(dynamic_cast<PCSCToken *>(any.get()), nullptr) << rig.logs();
        const Bytes &atr = any->getAtr();
        ASSERT_GE(atr.size(), 7u);
        // The six bytes before the ATR's final byte must read as the simulated key's name; the
        // final byte itself is left out of the comparison.
        EXPECT_EQ(std::string(atr.end() - 7, atr.end() - 1), "Vexlor");
        // The key's ATR must equal what a second client reads from the same card. If that client
        // cannot connect, the expected value is empty and the check fails.
        EXPECT_EQ(atr, rig.watcher().connect() == SCARD_S_SUCCESS ? rig.watcher().atr() : Bytes{});
        EXPECT_EQ(any->selectAID(), 0) << any->getError();
        EXPECT_EQ(statusWord(any->getSelectReply()), 0x9000);
        EXPECT_EQ(any->isValid(), 1);

        std::unique_ptr<PCSCToken> named = connectedKey(kReader);
        // Connecting by kReader must settle on T=1.
        EXPECT_EQ(named->getProtocol(), static_cast<unsigned long>(SCARD_PROTOCOL_T1));
        Bytes reply;
        EXPECT_EQ(sendApdu(*named, kSelectCurrent, &reply), 0);
        EXPECT_EQ(sendApdu(*named, kGetInfo, &reply), 0);
        // Only the first two bytes of the info reply are compared.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), (Bytes{0x10, 0x02}));

        PCSCToken other;
        TokenInfo elsewhere{const_cast<char *>("Another Reader 00 00"), VXTOKEN_KIND_PCSC, nullptr};
        // A reader name that is not listed gives the same error as an empty reader.
        EXPECT_EQ(other.connect(&elsewhere), -1);
        EXPECT_STREQ(other.getError(), "No Key found");

        ASSERT_TRUE(rig.eject()) << rig.logs();
        // After the eject, neither an unnamed connect nor createToken finds a key, so an empty
        // reader is never taken.
        EXPECT_EQ(other.connect(nullptr), -1);
        EXPECT_STREQ(other.getError(), "No Key found") << "an empty reader is no key";
        EXPECT_EQ(vxtoken::TokenDevice::createToken(nullptr), nullptr);
    });
}

// The reader a key object is connected to, as the service reports it.
std::string readerOf(const PCSCToken &key)
{
    // SCardStatus writes the reader's name into name and its length back into nameLength. Any
    // failure, for example on a handle that is no longer connected, gives an empty string, so a
    // name comparison then fails instead of reading garbage.
    char name[256];
    DWORD nameLength = sizeof name, state = 0, proto = 0, atrLength = MAX_ATR_SIZE;
    BYTE atr[MAX_ATR_SIZE];
    if (SCardStatus(key.getCardHandle(), name, &nameLength, &state, &proto, atr, &atrLength) != SCARD_S_SUCCESS)
        return "";
    return name;
}

TEST(PCSCTokenReader, WithoutANameTakesTheFirstReaderHoldingACard)
{
    runIsolated([] {
        // The rig starts with its first reader's card out and a second key running, and
        // ready(false) is used for that state.
        ReaderRig rig({"--ejected"});
        rig.startSecondKey();
        ASSERT_TRUE(rig.ready(false));
        PCSCToken key;
        // connect is retried until it succeeds or 15 s pass.
        ASSERT_TRUE(waitFor([&] { return key.connect(nullptr) == 0; }, 15s)) << rig.logs();
        EXPECT_EQ(readerOf(key), "Virtual PCD 00 01") << "the only reader with a card";
        ASSERT_TRUE(rig.insert());
        PCSCToken first;
        ASSERT_EQ(first.connect(nullptr), 0);
        // Once both readers hold cards, an unnamed connect takes kReader, the first one listed.
        EXPECT_EQ(readerOf(first), kReader) << "both hold cards: the first of the listing";
        TokenInfo second{const_cast<char *>("Virtual PCD 00 01"), VXTOKEN_KIND_PCSC, nullptr};
        // Calling connect again on a connected key, this time with a name, succeeds and moves the
        // key to that reader.
        ASSERT_EQ(first.connect(&second), 0) << "connecting again replaces the card";
        EXPECT_EQ(readerOf(first), "Virtual PCD 00 01");
    });
}

// One T=0 scenario: the keysim switches turned on, the APDU sent, and a log line that must show up
// exactly once more after the send.
struct StatusWordCase {
    const char *knobs;    // keysim switches turned on
    const char *apdu;     // sent through the key
    const char *expects;  // what keysim must have seen
};

TEST(PCSCTokenReader, AnswersT0StatusWordsOnTheCallersBehalf)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        std::unique_ptr<PCSCToken> key = connectedKey();
        ASSERT_EQ(key->selectAID(), 0);
        // plain is the GET INFO reply taken before this test sets any switch, and every case's
        // reply must match it.
        Bytes plain;
        ASSERT_EQ(sendApdu(*key, kGetInfo, &plain), 0);
        ASSERT_GT(plain.size(), 2u);

        // "00EA0000" is a bare header and "00EA000001" carries an Le. With get-response the key
        // must fetch the data itself with a GET RESPONSE of length 5. With wrong-length it must
        // send the same command again with an Le. The last row needs both steps.
        const StatusWordCase cases[] = {
            {"get-response", "00EA0000", "GET RESPONSE 00C00000 len=5"},
            {"wrong-length", "00EA0000", "(sent again with Le)"},    // case 1 gains an Le
            {"wrong-length", "00EA000001", "(sent again with Le)"},  // case 2, Le replaced
            {"wrong-length get-response", "00EA0000", "GET RESPONSE 00C00000 len=5"},
        };
        for (const StatusWordCase &c : cases) {
            SCOPED_TRACE(std::string(c.knobs) + " " + c.apdu);
            std::string knobs = c.knobs;
            // Both switches are set in every case, on if the case names them and off otherwise, so
            // nothing carries over from an earlier case.
            for (const char *knob : {"get-response", "wrong-length"})
                ASSERT_EQ(
                    rig.control(std::string("set ") + knob + (knobs.find(knob) != std::string::npos ? " on" : " off")),
                    "ok");
            // Counting before the send makes the check mean exactly one new log line for this
            // case, whatever earlier cases left in the log.
            size_t before = countOf(rig.keyLog(), c.expects);
            Bytes reply;
            EXPECT_EQ(sendApdu(*key, hex(c.apdu), &reply), 0) << key->getError();
            EXPECT_EQ(reply, plain) << "the caller sees the data as if the key had sent it at once";
            EXPECT_EQ(countOf(rig.keyLog(), c.expects), before + 1) << rig.keyLog();
        }
        // SELECT (case 3 with Lc 0A) goes through both too.
        EXPECT_EQ(key->selectAID(), 0) << key->getError();
        EXPECT_EQ(statusWord(key->getSelectReply()), 0x9000);
        EXPECT_TRUE(key->getSelectCapabilities().aidValue == 1);
    });
}

TEST(PCSCTokenReader, ReconnectsAndRepeatsWhenAnotherProgramResetTheCard)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        OtherClient &other = rig.watcher();
        ASSERT_EQ(other.connect(), SCARD_S_SUCCESS);
        std::unique_ptr<PCSCToken> key = connectedKey();
        ASSERT_EQ(key->selectAID(), 0);

        // A status check meets the reset first: present, after a reset.
        ASSERT_EQ(other.reset(), SCARD_S_SUCCESS);
        // After another client resets the card, the first isValid reports 2 and the next reports
        // 1: the reset is reported once, then cleared.
        EXPECT_EQ(key->isValid(), 2);
        EXPECT_EQ(key->isValid(), 1);

        // An exchange meets it: reconnect, then the same APDU once more; the
        // card sees the SELECT once (the first attempt never reached it).
        ASSERT_EQ(other.reset(), SCARD_S_SUCCESS);
        // The SELECT header count rises by exactly one: the attempt that met the reset never
        // reached the card, and only the repeat after the reconnect did.
        size_t selects = countOf(rig.keyLog(), "00A40400");
        EXPECT_EQ(key->selectAID(), 0) << key->getError();
        EXPECT_EQ(countOf(rig.keyLog(), "00A40400"), selects + 1);
        EXPECT_EQ(sendApdu(*key, kGetInfo), 0) << "the repeated SELECT came after the reset";

        // Opening a transaction meets it.
        ASSERT_EQ(other.reset(), SCARD_S_SUCCESS);
        // startTransaction meets the reset too, reconnects and still locks the card. The other
        // client's SELECT is held back until endTransaction runs.
        EXPECT_EQ(key->startTransaction(), 0) << key->getError();
        EXPECT_TRUE(key->isInTransaction());
        EXPECT_TRUE(waitsUntil(other, kSelectCurrent, [&] { EXPECT_EQ(key->endTransaction(false), 0); }))
            << "the card is ours while the transaction runs";
    });
}

TEST(PCSCTokenReader, NestedTransactionsHoldTheCardUntilTheOutermostEnds)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        OtherClient &other = rig.watcher();
        ASSERT_EQ(other.connect(), SCARD_S_SUCCESS);
        std::unique_ptr<PCSCToken> key = connectedKey();

        // With depth 0 the public endTransaction returns 0, while _endTransaction returns -1.
        EXPECT_EQ(key->endTransaction(false), 0) << "nothing to end";
        EXPECT_EQ(key->_endTransaction(false), -1);
        ASSERT_EQ(key->startTransaction(), 0);
        ASSERT_EQ(key->startTransaction(), 0);
        // Each startTransaction adds one to the depth, so two starts give 2.
        EXPECT_EQ(key->getTransactionDepth(), 2);
        EXPECT_EQ(key->selectAID(), 0) << "the holder of the transaction still talks to the card";
        // An inner end ignores its reset flag: the depth drops, the lock stays, and GET INFO still
        // succeeds.
        EXPECT_EQ(key->endTransaction(true), 0);
        EXPECT_TRUE(key->isInTransaction()) << "an inner end leaves the card locked";
        EXPECT_EQ(sendApdu(*key, kGetInfo), 0) << "and does not reset it";

        // The other program gets the card only when the outermost end ran,
        // and that end reset it.
        LONG outcome = 0;
        // outcome takes the other client's result. SCARD_W_RESET_CARD there shows that the
        // outermost end reset the card as it released the lock.
        EXPECT_TRUE(waitsUntil(
            other, kGetInfo, [&] { EXPECT_EQ(key->endTransaction(true), 0); }, &outcome));
        EXPECT_EQ(outcome, SCARD_W_RESET_CARD);
        EXPECT_FALSE(key->isInTransaction());
        EXPECT_EQ(key->getTransactionDepth(), 0);
        // The application is no longer selected after the reset.
        EXPECT_EQ(sendApdu(*key, kGetInfo), 0x6E00);
    });
}

TEST(PCSCTokenReader, ConversationRunsInOneTransactionAndResetsWhenTheKeyMayHaveChanged)
{
    // handler is handed to the session; resets says whether cleanup must leave the card reset.
    struct Case {
        long handler;
        bool resets;
    };
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        OtherClient &other = rig.watcher();
        ASSERT_EQ(other.connect(), SCARD_S_SUCCESS);
        std::unique_ptr<PCSCToken> key = connectedKey();
        // Handler 1 ends the conversation without a reset; handler 3 ends it with one.
        for (Case c : {Case{1, false}, Case{3, true}}) {
            SCOPED_TRACE("handler " + std::to_string(c.handler));
            vxtoken::VadiDISession session(nullptr, nullptr, nullptr, deadContext);
            session.setHandler(c.handler);
            unsigned char opening[1024];
            unsigned long length = sizeof opening;
            // init opens the conversation inside a transaction. opening receives a non-empty
            // reply, with length passed in as capacity and read back.
            ASSERT_EQ(key->init(&session, opening, &length), 0) << key->getError();
            EXPECT_GT(length, 0u);
            EXPECT_TRUE(key->isInTransaction());
            LONG outcome = 0;
            EXPECT_TRUE(waitsUntil(
                other, kSelectCurrent, [&] { key->cleanup(&session); }, &outcome));
            EXPECT_EQ(outcome, c.resets ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS);
            // After a reset the other client's handle has to be reconnected, with
            // SCARD_LEAVE_CARD, before it can be used again. The result of that call is not
            // checked.
            if (outcome == SCARD_W_RESET_CARD) {
                DWORD active = 0;
                SCardReconnect(other.card(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active);
            }
            EXPECT_FALSE(key->isInTransaction());
            // cleanup also detaches the session from the key.
            EXPECT_EQ(key->getSession(), nullptr);
            // With the reset the other program's SELECT never reached the
            // card, which answers as a fresh card would.
            EXPECT_EQ(sendApdu(*key, kGetInfo), c.resets ? 0x6E00 : 0);
        }
    });
}

TEST(PCSCTokenReader, AdoptsTheHostsCardHandleWithoutTakingIt)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        OtherClient &host = rig.watcher();
        ASSERT_EQ(host.connect(), SCARD_S_SUCCESS);
        int32_t narrowed = 0;
        // The context parameter carries an int, so the host's handle must narrow to 32 bits.
        ASSERT_TRUE(vxtoken::cardHandleToInt32(host.card(), &narrowed)) << "the service's handles fit 32 bits";
        int value = narrowed;

        // Through context parameter 23.
        VXTokenContext ctx = vxtoken_getContext();
        // Setting the card handle makes the context build a key on it, and VXTOKEN_PARAM_TOKEN
        // hands that key back as a TokenDevice pointer.
        ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, &value), 0);
        auto *adopted = dynamic_cast<PCSCToken *>(
            reinterpret_cast<vxtoken::TokenDevice *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN)));
        ASSERT_NE(adopted, nullptr);
        // The test deletes the adopted key itself through owned, after the context has been
        // released.
        std::unique_ptr<PCSCToken> owned(adopted);
        EXPECT_TRUE(adopted->isAdopted());
        EXPECT_EQ(adopted->getCardHandle(), host.card());
        EXPECT_EQ(adopted->getAtr(), host.atr());
        // Handing over the same handle a second time also succeeds.
        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, &value), 0) << "the same handle again";
        EXPECT_EQ(adopted->selectAID(), 0) << adopted->getError();
        // On a borrowed handle, startTransaction returns 0 but takes no lock. A third client can
        // still transmit, and endTransaction(true) resets nothing, so GET INFO still succeeds
        // afterwards.
        EXPECT_EQ(adopted->startTransaction(), 0);
        EXPECT_FALSE(adopted->isInTransaction()) << "no card transaction on a borrowed handle";
        OtherClient third;
        ASSERT_TRUE(third.establish());
        ASSERT_EQ(third.connect(), SCARD_S_SUCCESS);
        EXPECT_EQ(third.transmit(kGetInfo), SCARD_S_SUCCESS) << "others still reach the card";
        EXPECT_EQ(adopted->endTransaction(true), 0);
        EXPECT_EQ(sendApdu(*adopted, kGetInfo), 0) << "nor a reset";
        // XOR with a constant gives a value that is not a live handle. setParam returns -1 and the
        // key keeps the host's handle.
        int bogus = value ^ 0x5A5A5A5;
        EXPECT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_PCSC_CARD_HANDLE, &bogus), -1);
        EXPECT_EQ(adopted->getCardHandle(), host.card()) << "a handle that does not answer is not taken";
        vxtoken_releaseContext(ctx);
        owned.reset();
        // The host's handle still transmits after the key object is gone, so deleting an adopted
        // key leaves that handle connected.
        EXPECT_EQ(host.transmit(kGetInfo), SCARD_S_SUCCESS) << "the host's handle outlives the key object";

        // Through the exported call, with and without a protocol request.
        Bytes atr = host.atr();
        // One pass asks for T=1 and one passes no protocol; both must end up with T=1.
        for (const SCARD_IO_REQUEST *pci : {SCARD_PCI_T1, static_cast<const SCARD_IO_REQUEST *>(nullptr)}) {
            _TokenHandle *handle =
                vxtoken_openTokenByHCard(&value, pci, atr.data(), static_cast<unsigned char>(atr.size()));
            ASSERT_NE(handle, nullptr);
            auto *key = dynamic_cast<PCSCToken *>(handle->token);
            ASSERT_NE(key, nullptr);
            EXPECT_TRUE(key->isAdopted());
            EXPECT_EQ(key->getAtr(), atr);
            EXPECT_EQ(key->getProtocol(), static_cast<unsigned long>(SCARD_PROTOCOL_T1));
            EXPECT_EQ(vxtoken_isTokenValid(handle), 1);
            EXPECT_EQ(key->selectAID(), 0) << key->getError();
            // Closing the token handle drops the adopted key, and the host's handle still works
            // after every pass.
            vxtoken_closeToken(handle);
            EXPECT_EQ(host.transmit(kGetInfo), SCARD_S_SUCCESS);
        }
    });
}

TEST(PCSCTokenReader, RemovalWatcherReportsTheEjectNotAReset)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        OtherClient &other = rig.watcher();
        ASSERT_EQ(other.connect(), SCARD_S_SUCCESS);
        std::unique_ptr<PCSCToken> key = connectedKey();
        std::unique_ptr<vxtoken::TokenRemoval> watcher(key->getTokenRemovalObj());
        ASSERT_NE(watcher, nullptr);

        auto start = std::chrono::steady_clock::now();
        // The wait sleeps whole pauses between polls, so a 250 ms limit on a present card returns
        // 0 only after at least 300 ms.
        EXPECT_EQ(watcher->wait(250), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "three polls 100 ms apart";

        ASSERT_EQ(other.reset(), SCARD_S_SUCCESS);
        EXPECT_EQ(watcher->wait(150), 0) << "a reset card is still in the reader";
        // The key's own waitForRemoval likewise treats the reset card as present.
        EXPECT_EQ(key->waitForRemoval(150), 0);

        // The eject comes from another thread after 300 ms. With limit 0 the wait has no time-out
        // and returns only on removal, and the 10 s bound catches a wait that never ends.
        std::thread ejector([&] {
            std::this_thread::sleep_for(300ms);
            rig.control("eject");
        });
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(watcher->wait(0), 1) << "no time-out: until the card goes";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        ejector.join();
        // Once the card is out, isValid gives 0 and both later waits report the removal.
        EXPECT_EQ(key->isValid(), 0);
        EXPECT_EQ(key->waitForRemoval(5000), 1);

        // A _TokenHandle built around the key on the stack is enough for the exported wait call.
        _TokenHandle handle{key.get()};
        EXPECT_EQ(vxtoken_waitTokenRemoval(&handle, 5000), 1);
    });
}

// The removal wait runs on its own thread while the key may be closed on
// another (a PKCS#11 host finalising, a key replaced): closing the key's
// card handle must not pull anything from under the wait, and the watcher
// still tells an eject and a swapped card.
TEST(PCSCTokenReader, RemovalWatcherOutlivesTheKeyAndSeesASwappedCard)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        std::unique_ptr<PCSCToken> key = connectedKey();
        std::unique_ptr<vxtoken::TokenRemoval> watcher(key->getTokenRemovalObj());
        ASSERT_NE(watcher, nullptr);

        std::atomic<int> waited{-1};
        // The wait polls on its own thread while the key is deleted 150 ms in. It still ends with
        // 0, because the card never left.
        std::thread waiter([&] { waited = watcher->wait(600); });
        std::this_thread::sleep_for(150ms);
        key.reset();  // disconnects while the wait polls
        waiter.join();
        EXPECT_EQ(waited.load(), 0) << "the card itself stayed in the reader";

        // Out and in again while nobody waits is still a removal.
        ASSERT_TRUE(rig.eject());
        ASSERT_TRUE(rig.insert());
        // The watcher outlives its key. A card that went out and came back between waits is
        // reported as a removal (1).
        EXPECT_EQ(watcher->wait(2000), 1);
    });
}

TEST(PCSCTokenReader, CancelResetsTheCardAndLeavesTheKeyUsable)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready());
        std::unique_ptr<PCSCToken> key = connectedKey();
        ASSERT_EQ(key->selectAID(), 0);
        // cancel runs on its own thread, which is joined before the checks. Afterwards the
        // application is deselected, a new SELECT works, and the key is valid again.
        std::thread canceller([&] { key->cancel(); });
        canceller.join();
        EXPECT_EQ(sendApdu(*key, kGetInfo), 0x6E00) << "the reset deselected the application";
        EXPECT_EQ(key->selectAID(), 0);
        EXPECT_EQ(key->isValid(), 1);
    });
}

}  // namespace
