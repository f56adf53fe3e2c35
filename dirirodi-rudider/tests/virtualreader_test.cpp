// The virtual card reader's control against a scripted PC/SC layer: the
// reader listing, the connection, the vendor control codes with their
// argument bytes, the pairing record and a whole pairing.
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/log_mirror.h>

#include "support.h"
#include "key/virtualreader.h"

namespace {

// What the scripted reader driver answers and what it was asked.
struct Driver {
    // One scripted answer: a return code and, on success, the bytes copied into the caller's
    // buffer; a default Reply is success with no bytes.
    struct Reply {
        LONG rv = SCARD_S_SUCCESS;
        std::string bytes;
    };
    // Successive reader lists (the last one stays).
    std::deque<std::string> readerLists{std::string("\0", 1)};
    // Handed out one per connect call, front first; once the queue is empty every connect
    // succeeds.
    std::deque<LONG> connectResults;
    // Per control code, a queue of replies where the last one stays and answers every later call;
    // a code with no queue answers success with no bytes.
    std::map<DWORD, std::deque<Reply>> controls;
    // Read through operator[], so an attribute never set answers as a default Reply: success with
    // no bytes.
    std::map<DWORD, Reply> attributes;
    // Written into the first reader state by getStatusChange, but only when statusChangeResult is
    // success.
    DWORD eventState = 0;
    LONG statusChangeResult = SCARD_S_SUCCESS;

    // Ordered trace of calls as text, such as "connect <reader> <share> <protocols>" or "control
    // 42000905", which the tests compare whole or search.
    std::vector<std::string> calls;
    // Hex of each control call's input bytes, empty when the input pointer is null.
    std::vector<std::string> controlInputs;
    std::vector<DWORD> controlBufferSizes;
    int sleeps = 0;
    // dwCurrentState that the last getStatusChange was given; it stays 0xFFFFFFFF until the first
    // wait.
    DWORD lastCurrentState = 0xFFFFFFFF;
};

// Points at the fixture's Driver while a test runs, set in SetUp and cleared in TearDown; the
// lambdas in scripted() capture nothing, so this global is how they read the script and record
// calls.
Driver *driver = nullptr;

// Lower-case hex, two digits per byte: the bytes 04 03 02 01 give "04030201"; iterating as
// unsigned char keeps bytes above 0x7f from printing sign-extended.
std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

VReaderPcscApi scripted()
{
    // Value-initialised, so any entry point not assigned below stays null.
    VReaderPcscApi api{};
    // The context 77 written here is the one the traces later expect in "cancel 77" and "release
    // 77".
    api.establishContext = [](DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) -> LONG {
        *context = 77;
        driver->calls.push_back("establish");
        return SCARD_S_SUCCESS;
    };
    api.releaseContext = [](SCARDCONTEXT context) -> LONG {
        driver->calls.push_back("release " + std::to_string(context));
        return SCARD_S_SUCCESS;
    };
    api.cancel = [](SCARDCONTEXT context) -> LONG {
        driver->calls.push_back("cancel " + std::to_string(context));
        return SCARD_S_SUCCESS;
    };
    // Two-step listing: a null buffer asks only the current list's length, and the filling call
    // may first advance to the next list. With lists of 30 then 60 bytes, the query returns 30,
    // the fill moves to the 60-byte list and fails with SCARD_E_INSUFFICIENT_BUFFER and length 60;
    // a repeat then succeeds because the last list stays.
    api.listReaders = [](SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) -> LONG {
        const std::string list = driver->readerLists.front();
        if (readers == nullptr) {
            *length = static_cast<DWORD>(list.size());
            return SCARD_S_SUCCESS;
        }
        // The set changes between the length query and the listing.
        if (driver->readerLists.size() > 1)
            driver->readerLists.pop_front();
        const std::string now = driver->readerLists.front();
        if (now.size() > *length) {
            *length = static_cast<DWORD>(now.size());
            return SCARD_E_INSUFFICIENT_BUFFER;
        }
        std::copy(now.begin(), now.end(), readers);
        *length = static_cast<DWORD>(now.size());
        return SCARD_S_SUCCESS;
    };
    api.connect = [](SCARDCONTEXT, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card, LPDWORD) -> LONG {
        driver->calls.push_back(std::string("connect ") + reader + " " + std::to_string(share) + " " +
                                std::to_string(protocols));
        LONG rv = SCARD_S_SUCCESS;
        if (!driver->connectResults.empty()) {
            rv = driver->connectResults.front();
            driver->connectResults.pop_front();
        }
        // The handle 5 is written only on success, and the traces expect it back as "disconnect
        // 5".
        if (rv == SCARD_S_SUCCESS)
            *card = 5;
        return rv;
    };
    api.disconnect = [](SCARDHANDLE card, DWORD) -> LONG {
        driver->calls.push_back("disconnect " + std::to_string(static_cast<long>(card)));
        return SCARD_S_SUCCESS;
    };
    api.control = [](SCARDHANDLE, DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                     LPDWORD returned) -> LONG {
        // A null input pointer is recorded as no bytes instead of being read.
        driver->controlInputs.push_back(hex(std::string(static_cast<const char *>(in), in ? inLength : 0)));
        driver->controlBufferSizes.push_back(outLength);
        char name[16];
        // The code is printed as eight hex digits so traces can be matched against names like
        // "control 42000918".
        std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(code));
        driver->calls.push_back(std::string("control ") + name);
        Driver::Reply reply;
        auto &queue = driver->controls[code];
        if (!queue.empty()) {
            reply = queue.front();
            if (queue.size() > 1)
                queue.pop_front();
        }
        // An error reply returns before anything is copied, leaving the output buffer untouched.
        if (reply.rv != SCARD_S_SUCCESS)
            return reply.rv;
        // Replies are checked against the offered buffer: the argument-only commands offer 0 bytes
        // and get the default empty reply, so they succeed.
        if (reply.bytes.size() > outLength)
            return SCARD_E_INSUFFICIENT_BUFFER;
        std::copy(reply.bytes.begin(), reply.bytes.end(), static_cast<char *>(out));
        *returned = static_cast<DWORD>(reply.bytes.size());
        return SCARD_S_SUCCESS;
    };
    api.getAttrib = [](SCARDHANDLE, DWORD attribute, LPBYTE out, LPDWORD length) -> LONG {
        // Copied by value from the map; an unset attribute yields success with no bytes.
        const Driver::Reply reply = driver->attributes[attribute];
        if (reply.rv != SCARD_S_SUCCESS)
            return reply.rv;
        if (reply.bytes.size() > *length)
            return SCARD_E_INSUFFICIENT_BUFFER;
        std::copy(reply.bytes.begin(), reply.bytes.end(), out);
        *length = static_cast<DWORD>(reply.bytes.size());
        return SCARD_S_SUCCESS;
    };
    api.status = [](SCARDHANDLE, LPSTR, LPDWORD, LPDWORD state, LPDWORD, LPBYTE atr, LPDWORD atrLength) -> LONG {
        *state = SCARD_SPECIFIC;
        const std::string bytes("\x3b\x8a\x80\x01", 4);
        std::copy(bytes.begin(), bytes.end(), atr);
        *atrLength = 4;
        return SCARD_S_SUCCESS;
    };
    api.getStatusChange = [](SCARDCONTEXT, DWORD, SCARD_READERSTATE *states, DWORD) -> LONG {
        // Records the state the caller says it last saw, so tests can check what each wait started
        // from.
        driver->lastCurrentState = states[0].dwCurrentState;
        if (driver->statusChangeResult == SCARD_S_SUCCESS)
            states[0].dwEventState = driver->eventState;
        return driver->statusChangeResult;
    };
    // Counts waits instead of sleeping, so polling runs at once and tests can assert how many
    // waits happened.
    api.sleepMs = [](unsigned) { ++driver->sleeps; };
    return api;
}

// Every line the log library writes during the test.
class VReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before any scripted entry point runs; the mirror then captures log lines for
        // log().
        driver = &d;
        mirror.emplace();
        ASSERT_TRUE(mirror->ready());
    }
    void TearDown() override
    {
        // The mirror is dropped before the global is cleared.
        mirror.reset();
        driver = nullptr;
    }
    std::string log() { return mirror->text(); }

    Driver d;
    // Optional so it is built in SetUp, where ready() can be asserted, and destroyed in TearDown.
    std::optional<halvane::test::LogMirror> mirror;
};

// Builds a PC/SC multi-string: each name ends in NUL and the list ends in one more, so {"A","B"}
// gives "A\0B\0\0" and an empty list gives the single NUL used for "no reader".
std::string multi(std::initializer_list<std::string> names)
{
    std::string list;
    for (const std::string &n : names)
        list += n + '\0';
    return list + '\0';
}

// Readers are kept by the prefix "Vexlor Virtual Card Reader": a name one character short is
// dropped, the exact prefix is kept, and a list that grows during listing is read in full.
TEST_F(VReaderTest, OnlyVirtualReadersAreListed)
{
    struct Case {
        const char *name;
        std::deque<std::string> lists;
        std::vector<std::string> expected;
    } cases[] = {
        {"one ordinary, one virtual",
         {multi({"Virtual PCD 00 00", "Vexlor Virtual Card Reader 01"})},
         {"Vexlor Virtual Card Reader 01"}},
        {"name shorter than the prefix", {multi({"Vexlor Virtual Card Reade", "Vexlor"})}, {}},
        {"exactly the prefix", {multi({"Vexlor Virtual Card Reader"})}, {"Vexlor Virtual Card Reader"}},
        {"no reader", {std::string(1, '\0')}, {}},
        {"a reader added between length and listing",
         {multi({"Vexlor Virtual Card Reader 01"}),
          multi({"Vexlor Virtual Card Reader 01", "Vexlor Virtual Card Reader 02"})},
         {"Vexlor Virtual Card Reader 01", "Vexlor Virtual Card Reader 02"}},
    };
    for (const Case &c : cases) {
        d.readerLists = c.lists;
        std::vector<VReader *> readers = VReader::getReaders(scripted());
        std::vector<std::string> names;
        for (VReader *r : readers)
            names.push_back(r->getName());
        EXPECT_EQ(names, c.expected) << c.name;
        VReader::freeReaders(readers);
        // freeReaders is expected to empty the caller's vector as well as release the readers.
        EXPECT_TRUE(readers.empty());
    }
    // Names of readers that are not kept still appear in the log.
    EXPECT_NE(log().find("Reader: Virtual PCD 00 00"), std::string::npos) << log();
}

TEST_F(VReaderTest, OpenConnectsOnceInDirectModeAndFallsBackToShared)
{
    {
        VReader reader("Vexlor Virtual Card Reader 01", scripted());
        EXPECT_EQ(reader.open(), 0);
        EXPECT_EQ(reader.open(), 0);
        reader.close();
        EXPECT_EQ(static_cast<long>(reader.hCard), -1);
    }
    // The trace holds a single connect despite two open calls, in direct mode with no protocols,
    // then "disconnect 5" and "disconnect -1", and finally cancel and release of context 77.
    const std::vector<std::string> once = {
        "establish",    "connect Vexlor Virtual Card Reader 01 " + std::to_string(SCARD_SHARE_DIRECT) + " 0",
        "disconnect 5", "disconnect -1",
        "cancel 77",    "release 77"};
    EXPECT_EQ(d.calls, once);

    d.calls.clear();
    // The direct connect fails with a sharing violation; the retry in shared mode with T0|T1
    // succeeds, so it is the third call after establish and the direct connect.
    d.connectResults = {static_cast<LONG>(SCARD_E_SHARING_VIOLATION), SCARD_S_SUCCESS};
    VReader shared("Vexlor Virtual Card Reader 01", scripted());
    EXPECT_EQ(shared.open(), 0);
    ASSERT_EQ(d.calls.size(), 3u);
    EXPECT_EQ(d.calls[2],
              "connect Vexlor Virtual Card Reader 01 " + std::to_string(SCARD_SHARE_SHARED) + " " +
                  std::to_string(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));

    // Once this single result is used up, a retry would succeed, so open returning
    // SCARD_E_NO_SMARTCARD shows that only a sharing violation leads to the shared retry.
    d.connectResults = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)};
    VReader failing("Vexlor Virtual Card Reader 02", scripted());
    EXPECT_EQ(failing.open(), static_cast<int>(SCARD_E_NO_SMARTCARD));
    EXPECT_NE(log().find("Error in SCardConnect: 8010000c"), std::string::npos) << log();
}

TEST_F(VReaderTest, ControlCodesCarryTheirArgumentsLittleEndian)
{
    VReader reader("Vexlor Virtual Card Reader 01", scripted());
    ASSERT_EQ(reader.open(), 0);
    EXPECT_EQ(reader.enableDiscovery(0x01020304), 0);
    EXPECT_EQ(reader.disableDiscovery(), 0);
    EXPECT_EQ(reader.startDHPairing(0xA1B2C3D4), 0);
    EXPECT_EQ(reader.approveDHPairing(7), 0);
    EXPECT_EQ(reader.stopPairing(), 0);
    EXPECT_EQ(reader.eject(), 0);
    // Arguments travel as four little-endian bytes: 0x01020304 becomes "04030201" and 7 becomes
    // "07000000"; commands without an argument send no bytes.
    const std::vector<std::string> inputs = {"04030201", "", "d4c3b2a1", "07000000", "", ""};
    EXPECT_EQ(d.controlInputs, inputs);
    EXPECT_EQ(d.controlBufferSizes, std::vector<DWORD>(6, 0));
    // The last six traced calls are the six controls, after establish and connect.
    std::vector<std::string> controls(d.calls.end() - 6, d.calls.end());
    const std::vector<std::string> codes = {"control 42000905", "control 42000906", "control 42000918",
                                            "control 42000909", "control 42000902", "control 42000006"};
    EXPECT_EQ(controls, codes);

    // A queued error for the eject code is returned unchanged and logged with its hex value.
    d.controls[VReader::IOCTL_SMARTCARD_EJECT] = {{static_cast<LONG>(SCARD_E_NOT_TRANSACTED), ""}};
    EXPECT_EQ(reader.eject(), static_cast<int>(SCARD_E_NOT_TRANSACTED));
    EXPECT_NE(log().find("Error in SCardControl: 80100016"), std::string::npos) << log();
}

TEST_F(VReaderTest, FlagQueriesAreTrueForAnyNonZeroByte)
{
    VReader reader("Vexlor Virtual Card Reader 01", scripted());
    ASSERT_EQ(reader.open(), 0);
    struct Case {
        std::string reply;
        bool expected;
    } cases[] = {{std::string(4, '\0'), false},
                 {std::string("\0\x01\0\0", 4), true},
                 {std::string("\x01", 1), true},
                 {std::string(), false}};
    for (const Case &c : cases) {
        d.controls[VReader::IOCTL_SMARTCARD_DISCOVERY_ENABLED] = {{SCARD_S_SUCCESS, c.reply}};
        d.controls[VReader::IOCTL_SMARTCARD_PAIRING_ENABLED] = {{SCARD_S_SUCCESS, c.reply}};
        // Each flag starts as the opposite of the expected value, so the test sees that the query
        // writes it.
        bool discovery = !c.expected, pairing = !c.expected;
        EXPECT_EQ(reader.isDiscoveryEnabled(discovery), 0);
        EXPECT_EQ(reader.isPairingEnabled(pairing), 0);
        EXPECT_EQ(discovery, c.expected) << hex(c.reply);
        EXPECT_EQ(pairing, c.expected) << hex(c.reply);
    }
    // On a failing query the flag is set false: it starts true and must end false.
    d.controls[VReader::IOCTL_SMARTCARD_DISCOVERY_ENABLED] = {{static_cast<LONG>(SCARD_E_READER_UNAVAILABLE), ""}};
    bool enabled = true;
    EXPECT_NE(reader.isDiscoveryEnabled(enabled), 0);
    EXPECT_FALSE(enabled);
}

// Pairing starts with code 42000918, then polls the info record, whose first byte is its state. 1
// sleeps and polls again; 2 needs a four-byte little-endian result before the data, so
// "\x02\x78\x56\x34\x12ABCD" gives 0x12345678 and "ABCD"; 0 gives 255 and other states are
// returned as they are. Short or failed records call 42000902, and 42000909 is never sent.
TEST_F(VReaderTest, PairingRunsUntilTheReaderHasAResult)
{
    VReader reader("Vexlor Virtual Card Reader 01", scripted());
    ASSERT_EQ(reader.open(), 0);
    const DWORD info = VReader::IOCTL_SMARTCARD_DHPAIRING_INFO;
    struct Case {
        const char *name;
        std::deque<Driver::Reply> records;
        int rv;
        unsigned result;
        std::string data;
        int sleeps;
        bool stopped;
    } cases[] = {
        {"running, then done",
         {{SCARD_S_SUCCESS, "\x01"},
          {SCARD_S_SUCCESS,
           std::string("\x02\x78\x56\x34\x12"
                       "ABCD",
                       9)}},
         0,
         0x12345678,
         "ABCD",
         1,
         false},
        {"no pairing", {{SCARD_S_SUCCESS, std::string(1, '\0')}}, 255, 0, "", 0, false},
        {"done with three bytes only",
         {{SCARD_S_SUCCESS, std::string("\x02\x01\x02\x03", 4)}},
         static_cast<int>(SCARD_E_UNEXPECTED),
         0,
         "",
         0,
         true},
        {"empty record", {{SCARD_S_SUCCESS, ""}}, static_cast<int>(SCARD_E_UNEXPECTED), 0, "", 0, true},
        {"failure while polling",
         {{SCARD_S_SUCCESS, "\x01"}, {static_cast<LONG>(SCARD_E_TIMEOUT), ""}},
         static_cast<int>(SCARD_E_TIMEOUT),
         0,
         "",
         1,
         true},
        {"another state", {{SCARD_S_SUCCESS, "\x07"}}, 7, 0, "", 0, false},
    };
    for (const Case &c : cases) {
        d.controls[info] = c.records;
        d.sleeps = 0;
        d.calls.clear();
        unsigned result = 0;
        std::string data;
        EXPECT_EQ(reader.doDHPairing(3, result, data), c.rv) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
        EXPECT_EQ(d.sleeps, c.sleeps) << c.name;
        // Whether 42000902 appears in this case's trace tells whether the pairing was stopped.
        const bool stopped = std::find(d.calls.begin(), d.calls.end(), "control 42000902") != d.calls.end();
        EXPECT_EQ(stopped, c.stopped) << c.name;
        EXPECT_EQ(d.calls.front(), "control 42000918") << c.name;
        EXPECT_EQ(std::count(d.calls.begin(), d.calls.end(), "control 42000909"), 0) << c.name;
    }
    EXPECT_NE(log().find("IOCTL_SMARTCARD_DHPAIRING_INFO returned insufficient data"), std::string::npos) << log();
    // The record is asked with a buffer of 2048 bytes.
    EXPECT_NE(std::find(d.controlBufferSizes.begin(), d.controlBufferSizes.end(), 2048u), d.controlBufferSizes.end());
}

TEST_F(VReaderTest, DeviceNameStatusAndInsertion)
{
    VReader reader("Vexlor Virtual Card Reader 01", scripted());
    ASSERT_EQ(reader.open(), 0);
    d.attributes[VReader::kAttrDeviceFirst] = {SCARD_S_SUCCESS, "Phone"};
    d.attributes[VReader::kAttrDeviceSecond] = {SCARD_S_SUCCESS, "Model 7"};
    std::string first, second;
    EXPECT_EQ(reader.getDeviceName(first, second), 0);
    EXPECT_EQ(first, "Phone");
    EXPECT_EQ(second, "Model 7");

    d.attributes[VReader::kAttrDeviceSecond] = {static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE), ""};
    // When the second attribute fails, the error is returned, but the first name read before it is
    // already filled in.
    EXPECT_EQ(reader.getDeviceName(first, second), static_cast<int>(SCARD_E_UNSUPPORTED_FEATURE));
    EXPECT_EQ(first, "Phone");
    EXPECT_NE(log().find("Error in SCardGetAttrib: 8010001f"), std::string::npos) << log();

    unsigned state = 0;
    std::string atr;
    EXPECT_EQ(reader.getStatus(state, atr), 0);
    EXPECT_EQ(state, static_cast<unsigned>(SCARD_SPECIFIC));
    EXPECT_EQ(hex(atr), "3b8a8001");

    d.eventState = SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
    bool inserted = false;
    EXPECT_EQ(reader.isInserted(inserted), 0);
    EXPECT_TRUE(inserted);
    // The first presence check waits from SCARD_STATE_UNAWARE, and present plus changed counts as
    // inserted.
    EXPECT_EQ(d.lastCurrentState, static_cast<DWORD>(SCARD_STATE_UNAWARE));
    // The next wait starts from the state last reported.
    d.statusChangeResult = SCARD_E_TIMEOUT;
    EXPECT_EQ(reader.waitStatusChange(10), static_cast<int>(SCARD_E_TIMEOUT));
    // The failed wait started from the event state reported by the previous call.
    EXPECT_EQ(d.lastCurrentState, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    d.statusChangeResult = SCARD_S_SUCCESS;
    // An empty reader reads as not inserted, even though the flag started true.
    d.eventState = SCARD_STATE_EMPTY;
    inserted = true;
    EXPECT_EQ(reader.isInserted(inserted), 0);
    EXPECT_FALSE(inserted);
}

}  // namespace
