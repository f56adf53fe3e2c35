// The slot with a simulated key in a reader: a private pcscd with vpcd and
// keysim as its card, in namespaces of the test's own. The module is used
// through its function list, and by outside PKCS#11 hosts.
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <future>
#include <regex>
#include <thread>

#include <halvane/reader_rig.h>

#include "module_test_support.h"

using namespace cktest;
using pcsctest::ReaderRig;
using pcsctest::runIsolated;

namespace {

// Asks for at most two slots with a token present and returns how many answered; 99 marks a failed
// call (including more than two slots, which PKCS#11 answers with CKR_BUFFER_TOO_SMALL), so any
// comparison with 0 or 1 fails instead of passing by chance.
CK_ULONG presentSlots(const LoadedModule &module)
{
    CK_SLOT_ID slots[2] = {};
    CK_ULONG count = 2;
    if (module->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK)
        return 99;
    return count;
}

// Reads slot 1's serial number as the raw blank-padded field; an empty string marks a failed call,
// which never equals a real 16-byte serial.
std::string serialOf(const LoadedModule &module)
{
    CK_TOKEN_INFO token;
    if (module->C_GetTokenInfo(1, &token) != CKR_OK)
        return "";
    return rawField(token.serialNumber);
}

// Runs f with a limit; a call that does not return in time is a deadlock,
// and the isolated child ends at once rather than hang the suite.
template <class F> void within(std::chrono::seconds limit, const char *what, F f)
{
    // std::launch::async forces a separate thread, so the wait below can time out while f is still
    // blocked inside the module.
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << limit.count() << " s";
        // Returning normally would destroy the future, whose destructor waits for the blocked
        // call; the flush keeps the failure text, and _exit then ends the child without running
        // destructors or exit handlers.
        fflush(nullptr);
        ::_exit(1);
    }
    // get() rethrows anything f threw, so an exception inside it is not lost.
    done.get();
}

TEST(CryptokiReaderKey, TheFirstSlotListSeesTheKeyAndTheTokenDescribesIt)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);

        // The first call returns only after the search reported the key.
        CK_SLOT_ID slots[2] = {};
        CK_ULONG count = 2;
        // With room for two IDs, a count of exactly 1 shows one present slot, and the ID check
        // shows it is slot 1.
        ASSERT_EQ(module->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        ASSERT_EQ(count, 1u) << rig.logs();
        EXPECT_EQ(slots[0], 1u);

        CK_TOKEN_INFO token;
        ASSERT_EQ(module->C_GetTokenInfo(1, &token), CKR_OK);
        // Token text fields are fixed-length and blank-padded with no terminator: the label is 14
        // bytes of text plus 18 spaces, 32 in all, and the manufacturer 6 plus 26.
        EXPECT_EQ(rawField(token.label), "Vexlor Tessivo" + std::string(18, ' '));
        EXPECT_EQ(rawField(token.manufacturerID), "Vexlor" + std::string(26, ' '));
        EXPECT_EQ(rawField(token.model), "USB-key" + std::string(9, ' '));
        std::string serial = rawField(token.serialNumber);
        // The 16-byte serial is eight lowercase hex digits followed by eight spaces.
        EXPECT_TRUE(std::regex_match(serial, std::regex("[0-9a-f]{8} {8}"))) << "'" << serial << "'";
        EXPECT_NE(serial.substr(0, 8), "0000ffff") << "the serial number is derived on the key";
        // The flags are compared as one whole value, so any flag added or dropped fails the test.
        EXPECT_EQ(token.flags, static_cast<CK_FLAGS>(0x40D));
        EXPECT_EQ(token.ulMaxSessionCount, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(token.ulRwSessionCount, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(token.ulMaxPinLen, 0u);
        EXPECT_EQ(token.ulTotalPublicMemory, 65536u);
        EXPECT_EQ(token.ulFreePrivateMemory, 65536u);
        EXPECT_EQ(token.hardwareVersion.major, 1);
        EXPECT_EQ(token.firmwareVersion.minor, 0);
        EXPECT_EQ(rawField(token.utcTime), std::string(16, ' '));
        // A null output pointer is rejected with an error rather than being written through.
        EXPECT_EQ(module->C_GetTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
        // The number stays while the key stays.
        EXPECT_EQ(serialOf(module), serial);

        CK_SLOT_INFO info;
        ASSERT_EQ(module->C_GetSlotInfo(1, &info), CKR_OK);
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
        EXPECT_EQ(rawField(info.manufacturerID), "Vexlor" + std::string(26, ' '));

        // The attachment is one slot event, reported once.
        CK_SLOT_ID slot = 0;
        // CKF_DONT_BLOCK makes both calls return at once: the first takes the pending attachment
        // event for slot 1, the second finds nothing left and gets CKR_NO_EVENT.
        EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
        EXPECT_EQ(slot, 1u);
        EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

        // These exports are not in the function list, so they are looked up by symbol name in the
        // loaded library.
        auto tokensCount = module.symbol<CK_ULONG (*)()>("C_GetAvailableTokensCount");
        auto changed = module.symbol<CK_RV (*)()>("C_IsTokenChanged");
        auto vxTokenInfo = module.symbol<CK_RV (*)(CK_ULONG, TokenInfo **)>("C_GetVXTokenInfo");
        EXPECT_EQ(tokensCount(), 1u);
        // The change is reported once: the first call returns the module's changed code and the
        // second CKR_OK, showing that reading the flag cleared it.
        EXPECT_EQ(changed(), VEXLOR_CKR_TOKEN_CHANGED);
        EXPECT_EQ(changed(), CKR_OK);
        TokenInfo *key = nullptr;
        // Index 0 yields the attached key's info, which records that it is reached through PC/SC
        // and carries the reader's name.
        ASSERT_EQ(vxTokenInfo(0, &key), CKR_OK);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->kind, VXTOKEN_KIND_PCSC);
        EXPECT_STREQ(key->name, pcsctest::kReader);

        within(std::chrono::seconds(10), "C_Finalize", [&] { EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK); });
    });
}

// Hosts that go to the slot straight after C_Initialize (the dashboard opens
// its session on slot 1 at once) see the key that was in the reader from
// the start; also a host that first asked for a module without threads, was
// refused, and initialised again allowing them.
TEST(CryptokiReaderKey, CallsRightAfterInitializeSeeTheKeyAlreadyThere)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        // Nothing answers there: reading the public record fails at once.
        setenv("VEXLOR_VADIDI", "127.0.0.1", 1);
        using Call = std::function<CK_RV(const LoadedModule &)>;
        // Each case pairs the first call a host makes on slot 1 with whether its first
        // C_Initialize allows threads; a call reports CKR_OK only if it saw the key.
        struct Case {
            const char *name;
            bool threads;
            Call call;
        } cases[] = {
            {"C_OpenSession", true,
             [](const LoadedModule &m) {
                 CK_SESSION_HANDLE s = 0;
                 return m->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
             }},
            {"C_OpenSession after a refused start", false,
             [](const LoadedModule &m) {
                 CK_SESSION_HANDLE s = 0;
                 return m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
             }},
            {"C_GetTokenInfo", true,
             [](const LoadedModule &m) {
                 CK_TOKEN_INFO token;
                 return m->C_GetTokenInfo(1, &token);
             }},
            {"C_GetSlotInfo", true,
             [](const LoadedModule &m) {
                 CK_SLOT_INFO info{};
                 CK_RV rv = m->C_GetSlotInfo(1, &info);
                 // A slot info with CKF_TOKEN_PRESENT clear is mapped to CKR_TOKEN_NOT_PRESENT, so
                 // expecting CKR_OK also demands that the token is there.
                 return rv != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) ? rv : CKR_TOKEN_NOT_PRESENT;
             }},
            {"C_GetVXTokenInfo", true,
             [](const LoadedModule &m) {
                 TokenInfo *key = nullptr;
                 CK_RV rv = m.symbol<CK_RV (*)(CK_ULONG, TokenInfo **)>("C_GetVXTokenInfo")(0, &key);
                 // A successful call that hands back no info is likewise turned into
                 // CKR_TOKEN_NOT_PRESENT.
                 return rv != CKR_OK || key ? rv : CKR_TOKEN_NOT_PRESENT;
             }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh process each time: the module was never loaded there.
            inChild([&] {
                LoadedModule module;
                ASSERT_TRUE(module.ok());
                CK_C_INITIALIZE_ARGS args{};
                if (!c.threads) {
                    // Forbidding thread creation makes this first C_Initialize fail; the second
                    // one below, allowing threads, must then succeed in the same process.
                    args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
                    ASSERT_EQ(module->C_Initialize(&args), CKR_NEED_TO_CREATE_THREADS);
                }
                // In the threaded cases this is the only C_Initialize; CKF_OS_LOCKING_OK stays set
                // in both.
                args.flags = CKF_OS_LOCKING_OK;
                ASSERT_EQ(module->C_Initialize(&args), CKR_OK);
                // The call comes straight after C_Initialize with no slot list first, so the key
                // must already be attached when it runs.
                EXPECT_EQ(c.call(module), CKR_OK) << rig.logs();
                // An ID the module never had is still refused.
                CK_SLOT_INFO info;
                // Slot 7 was never assigned, so it is refused even while slot 1 holds the key.
                EXPECT_EQ(module->C_GetSlotInfo(7, &info), CKR_SLOT_ID_INVALID);
                EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
            });
        }
    });
}

TEST(CryptokiReaderKey, EjectAndInsertWakeAHostWaitingForSlotEvents)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(presentSlots(module), 1u);
        CK_SLOT_ID slot = 0;
        // Takes the pending attachment event so the waits below see only the eject and the insert.
        ASSERT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);

        // The first pass ejects and the second inserts, so the key ends in the reader as it began.
        for (bool present : {false, true}) {
            std::atomic<bool> returned{false};
            std::atomic<CK_RV> result{CKR_GENERAL_ERROR};
            std::atomic<CK_SLOT_ID> eventSlot{0};
            // The host records its thread ID so sleepsInModule can tell whether that thread is
            // blocked inside the module.
            std::atomic<pid_t> hostThread{0};
            std::thread host([&] {
                hostThread = halvane::test::currentThread();
                CK_SLOT_ID s = 0;
                // Flags 0 means a blocking wait that returns only on a slot event or an error.
                result = module->C_WaitForSlotEvent(0, &s, nullptr);
                eventSlot = s;
                returned = true;
            });
            // The host sleeps in its wait before the key moves, so the event
            // wakes it rather than being found pending.
            EXPECT_TRUE(
                waitUntil([&] { return returned || (hostThread != 0 && module.sleepsInModule(hostThread)); }, 60s));
            EXPECT_FALSE(returned) << "no event yet";
            ASSERT_TRUE(present ? rig.insert() : rig.eject()) << rig.logs();
            EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 60s)) << (present ? "insert" : "eject");
            // Without an event the host stays blocked and join would hang forever, so the child
            // ends at once instead.
            if (!returned) {
                fflush(nullptr);
                ::_exit(1);
            }
            host.join();
            EXPECT_EQ(result, CKR_OK);
            EXPECT_EQ(eventSlot, 1u);
            // The slot has changed by the time the event is reported.
            EXPECT_EQ(presentSlots(module), present ? 1u : 0u);
            CK_TOKEN_INFO token;
            EXPECT_EQ(module->C_GetTokenInfo(1, &token), present ? CKR_OK : CKR_TOKEN_NOT_PRESENT);
            CK_SLOT_INFO info;
            ASSERT_EQ(module->C_GetSlotInfo(1, &info), CKR_OK);
            EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, present ? CKF_TOKEN_PRESENT : 0u);
        }
        within(std::chrono::seconds(10), "C_Finalize", [&] { EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK); });
    });
}

TEST(CryptokiReaderKey, FinalizeWhileTheSlotThreadsAndHostsAreBusy)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        // Rounds alternate eject and insert, so round 0 starts with the key present, round 1
        // without it and round 2 with it again; each round re-initialises the same loaded module
        // after the previous C_Finalize.
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
            ASSERT_EQ(presentSlots(module), round % 2 == 0 ? 1u : 0u) << "round " << round;
            std::atomic<bool> stop{false};
            std::atomic<int> waitersDone{0};
            std::vector<std::thread> hosts;
            // A host polling the token and a host waiting for events.
            hosts.emplace_back([&] {
                while (!stop) {
                    CK_TOKEN_INFO token;
                    CK_RV rv = module->C_GetTokenInfo(1, &token);
                    // The poller leaves once C_Finalize has made the module uninitialised, or when
                    // stop is set after C_Finalize returns.
                    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED)
                        break;
                }
            });
            hosts.emplace_back([&] {
                CK_SLOT_ID s = 0;
                CK_RV rv;
                // The waiter takes events until C_Finalize wakes it; the only acceptable ending is
                // CKR_CRYPTOKI_NOT_INITIALIZED.
                while ((rv = module->C_WaitForSlotEvent(0, &s, nullptr)) == CKR_OK) {}
                EXPECT_EQ(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
                ++waitersDone;
            });
            // The removal thread detaches the key while the module ends.
            if (round % 2 == 0)
                EXPECT_TRUE(rig.eject());
            else
                EXPECT_TRUE(rig.insert());
            // C_Finalize runs while the eject or insert is still being handled and both hosts may
            // be inside the module.
            within(std::chrono::seconds(15), "C_Finalize", [&] { EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK); });
            // Set only after C_Finalize returns, so the poller keeps calling into the module
            // throughout the shutdown.
            stop = true;
            for (auto &t : hosts)
                t.join();
            // There is one waiter, so a count of 1 shows it reached its check instead of leaving
            // its loop some other way.
            EXPECT_EQ(waitersDone, 1);
        }
    });
}

TEST(CryptokiReaderKey, TheSerialNumberDependsOnTheFirst40BytesOfTheHostName)
{
    runIsolated([] {
        // A UTS namespace of its own lets sethostname change the name for this child without
        // touching the machine's.
        ASSERT_EQ(::unshare(CLONE_NEWUTS), 0);
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        // Each call sets the host name, initialises, reads slot 1's serial and finalises, so every
        // serial is read under exactly one host name.
        auto serialOn = [&](const std::string &host) {
            EXPECT_EQ(::sethostname(host.data(), host.size()), 0);
            EXPECT_EQ(module->C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(presentSlots(module), 1u);
            std::string serial = serialOf(module);
            EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
            return serial;
        };
        std::string shortName = serialOn("keyhost");
        // 40 'h' bytes plus a suffix: the two long names share their first 40 bytes and differ
        // only after them.
        std::string longName = serialOn(std::string(40, 'h') + "-one");
        ASSERT_FALSE(shortName.empty());
        EXPECT_NE(shortName, longName);
        EXPECT_EQ(serialOn("keyhost"), shortName) << "the same key on the same host keeps its number";
        EXPECT_EQ(serialOn(std::string(40, 'h') + "-two"), longName) << "only 40 bytes of the name count";
    });
}

bool cardInReader(const char *reader, std::chrono::milliseconds limit)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    // Each try starts from SCARD_STATE_UNAWARE with a zero timeout, so SCardGetStatusChange
    // reports the reader's current state at once and waitUntil does the waiting; an unknown reader
    // just fails until the limit.
    bool present = waitUntil(
        [&] {
            SCARD_READERSTATE state{};
            state.szReader = reader;
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            return SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                (state.dwEventState & SCARD_STATE_PRESENT);
        },
        limit);
    // The context is released whether or not the card was found.
    SCardReleaseContext(context);
    return present;
}

TEST(CryptokiReaderKey, ASecondKeyWaitsAndIsAttachedWhenTheFirstIsRemoved)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        // The second key sits in another reader; waiting until PC/SC reports it ensures both keys
        // are present before the module starts its search.
        rig.startSecondKey();
        ASSERT_TRUE(cardInReader("Virtual PCD 00 01", 15s)) << rig.logs();
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        // Two keys in two readers still give a single slot.
        ASSERT_EQ(presentSlots(module), 1u);
        auto vxTokenInfo = module.symbol<CK_RV (*)(CK_ULONG, TokenInfo **)>("C_GetVXTokenInfo");
        // An info stays valid while its key stays attached, so names are
        // read only while the slot does not change.
        auto attached = [&] {
            TokenInfo *key = nullptr;
            return vxTokenInfo(0, &key) == CKR_OK ? key : nullptr;
        };
        TokenInfo *first = attached();
        ASSERT_NE(first, nullptr);
        ASSERT_STREQ(first->name, pcsctest::kReader) << "the first reader's key comes first";

        // Ejecting the first key frees the slot for the waiting one.
        ASSERT_TRUE(rig.eject());
        // Both infos were alive together, so a new pointer is the other key.
        EXPECT_TRUE(waitUntil(
            [&] {
                TokenInfo *now = attached();
                return now && now != first;
            },
            15s))
            << "the waiting key takes the slot";
        // The hand-over keeps the slot count at one.
        EXPECT_EQ(presentSlots(module), 1u);
        TokenInfo *second = attached();
        ASSERT_NE(second, nullptr);
        EXPECT_STREQ(second->name, "Virtual PCD 00 01");
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiReaderKey, AHostRefusedForForbiddingThreadsThenSeesTheKeyComeAndGo)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK;
        ASSERT_EQ(module->C_Initialize(&args), CKR_NEED_TO_CREATE_THREADS);
        CK_ULONG count = 0;
        // A refused C_Initialize leaves the module uninitialised, so calls fail with
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        EXPECT_EQ(module->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(module->C_Initialize(&args), CKR_OK);
        EXPECT_EQ(presentSlots(module), 1u);
        EXPECT_FALSE(serialOf(module).empty());
        ASSERT_TRUE(rig.eject());
        // The removal is seen by the module's own thread, so the test polls rather than expecting
        // it at once.
        EXPECT_TRUE(waitUntil([&] { return presentSlots(module) == 0; }, 10s));
        CK_SLOT_ID slot = 0;
        ASSERT_TRUE(rig.insert());
        within(std::chrono::seconds(15), "C_WaitForSlotEvent", [&] {
            // The attachment and the removal were both seen; then the insert.
            while (presentSlots(module) == 0 && module->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_OK) {}
        });
        EXPECT_EQ(presentSlots(module), 1u);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
    });
}

// ---- outside PKCS#11 hosts ------------------------------------------------------

TEST(CryptokiHosts, Pkcs11ToolListsTheSlotAndTheTokenOnlyWhileAKeyIsThere)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        // pkcs11-tool -L lists slots and the token in each; the module path comes from the build.
        const std::vector<std::string> list{"/usr/bin/pkcs11-tool", "--module", CRYPTOKI_MODULE, "-L"};
        std::string out;
        ASSERT_EQ(runHost(list, {}, &out), 0) << out;
        EXPECT_NE(out.find("Generic VEXLOR Slot"), std::string::npos) << out;
        EXPECT_NE(out.find("Vexlor Tessivo"), std::string::npos) << out;
        EXPECT_NE(out.find("USB-key"), std::string::npos) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex("serial num +: [0-9a-f]{8}\\n"))) << out;

        // With the card search switched off by the environment, the slot is still listed but holds
        // no token.
        ASSERT_EQ(runHost(list, {"VEXLOR_CRYPTOKI_NO_CARDS=1"}, &out), 0) << out;
        EXPECT_NE(out.find("Generic VEXLOR Slot"), std::string::npos) << out;
        EXPECT_EQ(out.find("Vexlor Tessivo"), std::string::npos) << out;

        // The card pulled out of the reader.
        ASSERT_TRUE(rig.eject());
        // Without the card, the slot remains listed and the token text disappears.
        ASSERT_EQ(runHost(list, {}, &out), 0) << out;
        EXPECT_NE(out.find("Generic VEXLOR Slot"), std::string::npos) << out;
        EXPECT_EQ(out.find("Vexlor Tessivo"), std::string::npos) << out;
    });
}

// GnuTLS initialises every module with CKF_LIBRARY_CANT_CREATE_OS_THREADS.
// The module needs its key-finder and key-removal threads and refuses such a
// host with CKR_NEED_TO_CREATE_THREADS, which GnuTLS reports as a locking
// error: p11tool gets no token of ours, and says why.
TEST(CryptokiHosts, P11toolIsRefusedForForbiddingThreads)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        std::string out;
        // p11tool runs with the p11-kit preload and an environment variable whose address has
        // nothing answering at it.
        int status = runHost({"/usr/bin/p11tool", "--provider", CRYPTOKI_MODULE, "--list-tokens"},
                             {"VEXLOR_VADIDI=127.0.0.1"}, &out, kP11KitPreload);
        // It ends by itself, with a failure.
        EXPECT_GT(status, 0) << out;
        // The refusal must show up as GnuTLS's locking error message.
        EXPECT_NE(out.find("Thread locking error"), std::string::npos) << out;
        // No token label or manufacturer may appear in the token URIs it prints.
        EXPECT_EQ(out.find("token=Vexlor%20Tessivo"), std::string::npos) << out;
        EXPECT_EQ(out.find("manufacturer=Vexlor"), std::string::npos) << out;
    });
}

TEST(CryptokiHosts, ModutilAddsTheModuleToAnNssDatabase)
{
    const halvane::test::TempDir dir("cryptoki-nss");
    // The sql: prefix selects NSS's SQLite database format in the temporary directory.
    std::string db = "sql:" + dir.path();
    // As the dashboard runs it: no card search, no dialogs.
    const std::vector<std::string> env{"VEXLOR_CRYPTOKI_NO_CARDS=1", "VEXLOR_CRYPTOKI_NO_GUI=1"};
    std::string out;
    // -force stops modutil from asking for confirmation, so it can run without a terminal.
    EXPECT_EQ(runHost({"/usr/bin/modutil", "-create", "-dbdir", db, "-force"}, env, &out), 0) << out;
    EXPECT_EQ(
        runHost({"/usr/bin/modutil", "-add", "Vexlor Tessivo", "-libfile", CRYPTOKI_MODULE, "-dbdir", db, "-force"},
                env, &out),
        0)
        << out;
    // -list makes modutil load the module and print its slots, so the slot description can only
    // appear if loading and initialising worked with the search switched off.
    EXPECT_EQ(runHost({"/usr/bin/modutil", "-list", "-dbdir", db}, env, &out), 0) << out;
    EXPECT_NE(out.find("Vexlor Tessivo"), std::string::npos) << out;
    EXPECT_NE(out.find(CRYPTOKI_MODULE), std::string::npos) << out;
    EXPECT_NE(out.find("Generic VEXLOR Slot"), std::string::npos) << out;
}

}  // namespace
