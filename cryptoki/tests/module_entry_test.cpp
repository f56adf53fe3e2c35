// The module's entry, function list and module-wide lock, driven through the
// function list of the loaded module. Tests that initialise run in a forked
// child with VEXLOR_CRYPTOKI_NO_CARDS set, so no key search touches a reader.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <halvane/temp_dir.h>

#include "module_test_support.h"
#include "vxlogger.h"

using namespace cktest;

namespace {

// Loads the module without calling C_Initialize and reads its function list. The list and its
// version must therefore be complete from load alone, before any host has initialised the module.
TEST(CryptokiFunctionList, Version220WithEveryEntryBeforeInitialize)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    EXPECT_EQ(module->version.major, 2);
    EXPECT_EQ(module->version.minor, 20);
    // The list is the 68 entry pointers after the version.
    const auto *entries = reinterpret_cast<void *const *>(&module->C_Initialize);
    // Reading the entries as a flat array assumes the function pointers sit back to back after the
    // version field, as the standard's struct declares them. The trace message names the index of
    // the first null entry.
    for (int i = 0; i < 68; ++i)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    // Matching the last array slot against the named C_WaitForSlotEvent field proves that 68
    // reaches exactly to the end of the list. A count that was one too short or too long would
    // fail here.
    EXPECT_EQ(reinterpret_cast<void *>(module->C_WaitForSlotEvent), entries[67]);

    CK_FUNCTION_LIST_PTR again = nullptr;
    EXPECT_EQ(module->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, module.list());
    // A null output pointer is answered with CKR_OK, not with CKR_ARGUMENTS_BAD, and the test
    // holds the module to that answer.
    EXPECT_EQ(module->C_GetFunctionList(nullptr), CKR_OK);
    // Hosts that look the standard names up directly find the same functions.
    EXPECT_EQ(module.symbol<void *>("C_Initialize"), reinterpret_cast<void *>(module->C_Initialize));
    // The module also exports each standard function under its own name, and that export points to
    // the same code as the corresponding list entry.
    EXPECT_EQ(module.symbol<void *>("C_GetSlotList"), reinterpret_cast<void *>(module->C_GetSlotList));
}

TEST(CryptokiGetInfo, Reports220AndPaddedTextsBeforeInitialize)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    CK_INFO info;
    // The fill pattern makes any byte that C_GetInfo leaves unwritten show up in the blank-padded
    // texts or in the flags. The exact-text checks below therefore prove that every byte was
    // written.
    memset(&info, 0xAA, sizeof info);
    ASSERT_EQ(module->C_GetInfo(&info), CKR_OK);
    // The same version as the function list.
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    // rawField gives back the fixed-width field without trimming it. In each case the text plus
    // its spaces makes 32 bytes: 6 + 26 here, and 22 + 10 for the library description.
    EXPECT_EQ(rawField(info.manufacturerID), "VEXLOR" + std::string(26, ' '));
    EXPECT_EQ(rawField(info.libraryDescription), "VEXLOR PKCS#11 library" + std::string(10, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 0);
    EXPECT_EQ(info.libraryVersion.minor, 1);
    EXPECT_EQ(module->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// Nothing is initialised in this test. Entries that need the module up answer
// CKR_CRYPTOKI_NOT_INITIALIZED, while unsupported entries answer CKR_FUNCTION_NOT_SUPPORTED even
// now, so their refusal comes before any initialisation check.
TEST(CryptokiNotInitialized, LockedEntriesRefuseAndUnsupportedOnesSayNotSupported)
{
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    CK_ULONG count = 0;
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module->C_GetSlotInfo(1, &slotInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module->C_GetTokenInfo(1, &tokenInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A C_Finalize without a matching C_Initialize is refused rather than counted.
    EXPECT_EQ(module->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // Unsupported entries answer at once, whatever their arguments.
    CK_MECHANISM mechanism{CKM_SHA_1, nullptr, 0};
    // C_DigestInit is called once here with a real SHA-1 mechanism and again in the table with
    // null arguments. Getting the same answer from both shows that the arguments are never looked
    // at.
    EXPECT_EQ(module->C_DigestInit(1, &mechanism), CKR_FUNCTION_NOT_SUPPORTED);
    CK_FUNCTION_LIST *f = module.list();
    // Each row pairs a name for the failure message with a lambda that captures only the list
    // pointer. Handle 1 and null pointers are passed on purpose, since the expected answer does
    // not depend on them.
    const std::vector<std::pair<const char *, std::function<CK_RV()>>> unsupported = {
        {"C_InitToken", [f] { return f->C_InitToken(1, nullptr, 0, nullptr); }},
        {"C_InitPIN", [f] { return f->C_InitPIN(1, nullptr, 0); }},
        {"C_SetPIN", [f] { return f->C_SetPIN(1, nullptr, 0, nullptr, 0); }},
        {"C_GetOperationState", [f] { return f->C_GetOperationState(1, nullptr, nullptr); }},
        {"C_SetOperationState", [f] { return f->C_SetOperationState(1, nullptr, 0, 0, 0); }},
        {"C_CopyObject", [f] { return f->C_CopyObject(1, 1, nullptr, 0, nullptr); }},
        {"C_GetObjectSize", [f] { return f->C_GetObjectSize(1, 1, nullptr); }},
        {"C_DigestInit", [f] { return f->C_DigestInit(0, nullptr); }},
        {"C_Digest", [f] { return f->C_Digest(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DigestUpdate", [f] { return f->C_DigestUpdate(1, nullptr, 0); }},
        {"C_DigestKey", [f] { return f->C_DigestKey(1, 1); }},
        {"C_DigestFinal", [f] { return f->C_DigestFinal(1, nullptr, nullptr); }},
        {"C_SignRecoverInit", [f] { return f->C_SignRecoverInit(1, nullptr, 1); }},
        {"C_SignRecover", [f] { return f->C_SignRecover(1, nullptr, 0, nullptr, nullptr); }},
        {"C_VerifyInit", [f] { return f->C_VerifyInit(1, nullptr, 0); }},
        {"C_Verify", [f] { return f->C_Verify(1, nullptr, 0, nullptr, 0); }},
        {"C_VerifyUpdate", [f] { return f->C_VerifyUpdate(1, nullptr, 0); }},
        {"C_VerifyFinal", [f] { return f->C_VerifyFinal(1, nullptr, 0); }},
        {"C_VerifyRecoverInit", [f] { return f->C_VerifyRecoverInit(1, nullptr, 1); }},
        {"C_VerifyRecover", [f] { return f->C_VerifyRecover(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DigestEncryptUpdate", [f] { return f->C_DigestEncryptUpdate(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DecryptDigestUpdate", [f] { return f->C_DecryptDigestUpdate(1, nullptr, 0, nullptr, nullptr); }},
        {"C_SignEncryptUpdate", [f] { return f->C_SignEncryptUpdate(1, nullptr, 0, nullptr, nullptr); }},
        {"C_DecryptVerifyUpdate", [f] { return f->C_DecryptVerifyUpdate(1, nullptr, 0, nullptr, nullptr); }},
        {"C_SeedRandom", [f] { return f->C_SeedRandom(1, nullptr, 0); }},
        {"C_GetFunctionStatus", [f] { return f->C_GetFunctionStatus(1); }},
        {"C_CancelFunction", [f] { return f->C_CancelFunction(1); }},
    };
    for (const auto &[name, call] : unsupported)
        EXPECT_EQ(call(), CKR_FUNCTION_NOT_SUPPORTED) << name;
    // Keys are not unwrapped into the key either.
    EXPECT_EQ(module->C_UnwrapKey(1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);

    // These exports of the module itself are not part of the standard list and are found by name.
    auto tokensCount = module.symbol<CK_ULONG (*)()>("C_GetAvailableTokensCount");
    auto vxTokenInfo = module.symbol<CK_RV (*)(CK_ULONG, TokenInfo **)>("C_GetVXTokenInfo");
    ASSERT_NE(tokensCount, nullptr);
    ASSERT_NE(vxTokenInfo, nullptr);
    // C_GetAvailableTokensCount returns a count rather than a CK_RV. While the module is
    // uninitialised, the value it hands back in that count equals CKR_CRYPTOKI_NOT_INITIALIZED.
    EXPECT_EQ(tokensCount(), CKR_CRYPTOKI_NOT_INITIALIZED);
    // The slot index is checked before the initialisation.
    TokenInfo *key = nullptr;
    EXPECT_EQ(vxTokenInfo(0, &key), CKR_CRYPTOKI_NOT_INITIALIZED);
    // Index 0 passes the index check and reaches the initialisation check, while index 1 fails
    // before it. This order is what the comment above describes.
    EXPECT_EQ(vxTokenInfo(1, &key), CKR_SLOT_ID_INVALID);
}

// Initialisation is counted. Two C_Initialize calls need two C_Finalize calls, and after the last
// one further finalize calls are refused.
TEST(CryptokiInitialize, IsCountedAndTheLastFinalizeTearsDown)
{
    // The child sets the no-cards switch and holds all module state, so none of it reaches other
    // tests once the child exits.
    inChild([] {
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        CK_ULONG count = 0;
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        // After one of two finalize calls, the count is still one and the module answers normally.
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK) << "one user is left";
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    });
}

// A host that sets CKF_LIBRARY_CANT_CREATE_OS_THREADS is refused with CKR_NEED_TO_CREATE_THREADS.
// The loop checks this both without and with CKF_OS_LOCKING_OK.
TEST(CryptokiInitialize, AHostThatForbidsThreadsIsRefusedAndNothingChanges)
{
    inChild([] {
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        CK_ULONG count = 0;
        CK_C_INITIALIZE_ARGS noThreads{};
        for (CK_FLAGS locking : {CK_FLAGS(0), CK_FLAGS(CKF_OS_LOCKING_OK)}) {
            SCOPED_TRACE(locking);
            noThreads.flags = CKF_LIBRARY_CANT_CREATE_OS_THREADS | locking;
            // Not initialised before: still not initialised after.
            EXPECT_EQ(module->C_Initialize(&noThreads), CKR_NEED_TO_CREATE_THREADS);
            EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
            EXPECT_EQ(module->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        }

        // Initialised: the refused call is not counted, so one C_Finalize
        // still ends the module.
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        // This refused call comes on top of the single successful C_Initialize. The CKR_OK from
        // C_GetSlotList and the refusal after the one C_Finalize together show the count stayed at
        // one.
        EXPECT_EQ(module->C_Initialize(&noThreads), CKR_NEED_TO_CREATE_THREADS);
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    });
}

// Each of the three rounds brings the module up and down again. The slot ID stays 1 every time
// rather than moving on with each new initialisation.
TEST(CryptokiInitialize, TheSlotKeepsIdOneAcrossReinitialisation)
{
    inChild([] {
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
            CK_SLOT_ID slots[4] = {};
            CK_ULONG count = 4;
            ASSERT_EQ(module->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(slots[0], 1u) << "round " << round;
            CK_SLOT_INFO info;
            EXPECT_EQ(module->C_GetSlotInfo(1, &info), CKR_OK);
            ASSERT_EQ(module->C_Finalize(nullptr), CKR_OK);
        }
    });
}

// ---- host-supplied mutex functions -----------------------------------------

struct HostMutexes {
    // Static atomic counters are shared by all four callbacks. Every test that uses them runs in a
    // forked child, so each child starts from the parent's zeros.
    static inline std::atomic<int> created{0}, destroyed{0}, locked{0}, unlocked{0};
    // The host's opaque mutex handle is the pointer to a heap-allocated std::mutex. The destroy
    // callback deletes that same pointer.
    static CK_RV create(void **out)
    {
        *out = new std::mutex;
        ++created;
        return CKR_OK;
    }
    static CK_RV destroy(void *m)
    {
        delete static_cast<std::mutex *>(m);
        ++destroyed;
        return CKR_OK;
    }
    static CK_RV lock(void *m)
    {
        static_cast<std::mutex *>(m)->lock();
        ++locked;
        return CKR_OK;
    }
    static CK_RV unlock(void *m)
    {
        // The unlock count is raised before releasing, just as the lock count is raised after
        // acquiring, so both counters change only while the mutex is held.
        ++unlocked;
        static_cast<std::mutex *>(m)->unlock();
        return CKR_OK;
    }
    // The other fields are zeroed, including pReserved. With withUnlock false, UnlockMutex stays
    // null, so only three of the four callbacks are supplied.
    static CK_C_INITIALIZE_ARGS args(CK_FLAGS flags, bool withUnlock = true)
    {
        CK_C_INITIALIZE_ARGS a{};
        a.CreateMutex = create;
        a.DestroyMutex = destroy;
        a.LockMutex = lock;
        a.UnlockMutex = withUnlock ? unlock : nullptr;
        a.flags = flags;
        return a;
    }
};

// flags goes into the init arguments, allFour chooses whether UnlockMutex is supplied, and
// hostMutexUsed is the expected result.
struct MutexCase {
    const char *name;
    CK_FLAGS flags;
    bool allFour;
    bool hostMutexUsed;
};

// The PrintTo overload lets googletest print the case name in failure output instead of raw bytes.
void PrintTo(const MutexCase &c, std::ostream *out) { *out << c.name; }

class CryptokiHostMutex : public ::testing::TestWithParam<MutexCase> {};

TEST_P(CryptokiHostMutex, TheHostsFunctionsAreUsedOnlyWhenAllFourAreGivenWithoutOsLocking)
{
    const MutexCase c = GetParam();
    inChild([c] {
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        CK_C_INITIALIZE_ARGS args = HostMutexes::args(c.flags, c.allFour);
        ASSERT_EQ(module->C_Initialize(&args), CKR_OK);
        CK_ULONG count = 0;
        CK_SLOT_INFO info;
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
            EXPECT_EQ(module->C_GetSlotInfo(1, &info), CKR_OK);
        }
        // A repeated C_Initialize with other arguments changes nothing.
        EXPECT_EQ(module->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        // The second finalize balances the two successful C_Initialize calls, so after it the
        // module is fully down and its mutex should have been destroyed.
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        if (c.hostMutexUsed) {
            EXPECT_EQ(HostMutexes::created, 1);
            EXPECT_EQ(HostMutexes::destroyed, 1);
            // Five rounds of two calls make ten calls, so at least ten locks shows that each call
            // took the host's lock.
            EXPECT_GE(HostMutexes::locked, 10);
            EXPECT_EQ(HostMutexes::locked, HostMutexes::unlocked);
        } else {
            // Without host mutexes, none of create, lock or destroy may have run. Unlock needs no
            // separate check because it is never called without a lock.
            EXPECT_EQ(HostMutexes::created + HostMutexes::locked + HostMutexes::destroyed, 0);
        }
    });
}

// With all four callbacks and no flag, the host's functions are used. CKF_OS_LOCKING_OK or a
// missing UnlockMutex leaves them unused. The naming lambda turns each case into a test name such
// as Cases/CryptokiHostMutex.AllFour.
INSTANTIATE_TEST_SUITE_P(Cases, CryptokiHostMutex,
                         ::testing::Values(MutexCase{"AllFour", 0, true, true},
                                           MutexCase{"AllFourWithOsLocking", CKF_OS_LOCKING_OK, true, false},
                                           MutexCase{"ThreeOfFour", 0, false, false}),
                         [](const ::testing::TestParamInfo<MutexCase> &info) { return info.param.name; });

// ---- threads -----------------------------------------------------------------

// Hosts in one process (a browser's components, say) initialise and
// finalise the module independently; every call succeeds, and the module
// is down only when the last user is gone.
void hammerInitializeFinalize(const CK_C_INITIALIZE_ARGS *args)
{
    // The switch is set inside the helper because both callers run it in a forked child.
    setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
    LoadedModule module;
    ASSERT_TRUE(module.ok());
    // Threads record failures in an atomic counter, and the test checks that counter once after
    // every thread has joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                // Each call gets its own copy of the host's arguments, so no two threads pass the
                // same struct to the module.
                CK_C_INITIALIZE_ARGS copy{};
                if (args)
                    copy = *args;
                // Any call here may be the first initialisation or a repeat while another thread
                // holds one. Both cases must return CKR_OK.
                if (module->C_Initialize(args ? &copy : nullptr) != CKR_OK) {
                    ++failures;
                    continue;
                }
                CK_ULONG count = 0;
                CK_SLOT_ID slot = 0;
                // While this thread holds its initialisation, the module is up.
                if (module->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count != 1)
                    ++failures;
                // With no cards and CKF_DONT_BLOCK there is never an event pending, so the call
                // must return CKR_NO_EVENT at once.
                if (module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) != CKR_NO_EVENT)
                    ++failures;
                if (module->C_Finalize(nullptr) != CKR_OK)
                    ++failures;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    CK_ULONG count = 0;
    // All 90 pairs (6 threads × 15) are balanced, so the module must be down after the last thread
    // finishes.
    EXPECT_EQ(module->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST(CryptokiThreads, InitializeAndFinalizeFromSeveralThreads)
{
    inChild([] { hammerInitializeFinalize(nullptr); });
}

TEST(CryptokiThreads, InitializeAndFinalizeFromSeveralThreadsWithHostMutexes)
{
    inChild([] {
        CK_C_INITIALIZE_ARGS args = HostMutexes::args(0);
        hammerInitializeFinalize(&args);
        // Every mutex the module created across its repeated start-ups was also destroyed, and the
        // locks and unlocks match.
        EXPECT_EQ(HostMutexes::created, HostMutexes::destroyed);
        EXPECT_GT(HostMutexes::locked, 0);
        EXPECT_EQ(HostMutexes::locked, HostMutexes::unlocked);
    });
}

// With flags 0, C_WaitForSlotEvent blocks. The final C_Finalize must wake every waiter and make
// each one return CKR_CRYPTOKI_NOT_INITIALIZED.
TEST(CryptokiThreads, TheLastFinalizeReleasesAThreadWaitingForASlotEvent)
{
    inChild([] {
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        std::vector<std::thread> waiters;
        std::atomic<int> released{0}, notInitialized{0};
        // Each thread stores its own thread ID before calling into the module. A zero means that
        // thread has not started yet, and the stored ID is what sleepsInModule inspects.
        std::atomic<pid_t> waiterThreads[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&, i] {
                waiterThreads[i] = halvane::test::currentThread();
                CK_SLOT_ID slot = 0;
                if (module->C_WaitForSlotEvent(0, &slot, nullptr) == CKR_CRYPTOKI_NOT_INITIALIZED)
                    ++notInitialized;
                ++released;
            });
        }
        // All three sleep inside the module at once: each is in its wait (a
        // thread that found an event, or none to wait for, returns instead).
        const bool allWait = waitUntil(
            [&] {
                // The poll succeeds only when all three IDs are recorded and each of those threads
                // is asleep inside the module.
                for (const auto &thread : waiterThreads) {
                    if (thread == 0 || !module.sleepsInModule(thread))
                        return false;
                }
                return true;
            },
            60s);
        EXPECT_TRUE(allWait) << released << " waiters returned";
        EXPECT_EQ(released, 0) << "nothing happened, so nobody may return yet";
        // This finalize balances the only C_Initialize, so it is the last one and must release the
        // waiters.
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        EXPECT_TRUE(waitUntil([&] { return released == 3; }, 60s));
        for (auto &t : waiters)
            t.join();
        // All three waiters must get exactly CKR_CRYPTOKI_NOT_INITIALIZED, not some other code.
        EXPECT_EQ(notInitialized, 3);
        // The module starts again cleanly afterwards.
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        // After the new start, a non-blocking wait finds no event left over from the earlier
        // round.
        EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
    });
}

// ---- slot without a key --------------------------------------------------------

TEST(CryptokiNoCards, OneSlotWithoutAToken)
{
    // With the search off, the one slot exists but never holds a token.
    inChild([] {
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", "1", 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slots[2] = {};
        CK_ULONG count = 2;
        auto started = std::chrono::steady_clock::now();
        // When only slots with a token are asked for, the count comes back as 0, and the time
        // limit checks that no search ran first.
        EXPECT_EQ(module->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "no search: the list is ready at once";
        count = 2;
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(slots[0], 1u);
        // A zero-length buffer gets CKR_BUFFER_TOO_SMALL, with the count set to the one entry
        // needed.
        count = 0;
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, slots, &count), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(module->C_GetSlotList(CK_FALSE, slots, nullptr), CKR_ARGUMENTS_BAD);

        CK_SLOT_INFO info;
        ASSERT_EQ(module->C_GetSlotInfo(1, &info), CKR_OK);
        // Slot descriptions are 64 bytes wide: 19 characters of text plus 45 spaces.
        EXPECT_EQ(rawField(info.slotDescription), "Generic VEXLOR Slot" + std::string(45, ' '));
        EXPECT_EQ(rawField(info.manufacturerID), std::string(32, ' '));
        EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
        EXPECT_EQ(info.hardwareVersion.major, 2);
        EXPECT_EQ(info.hardwareVersion.minor, 2);
        EXPECT_EQ(info.firmwareVersion.major, 0);
        EXPECT_EQ(module->C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
        // The slot ID is 1, so both 0 and 2 are rejected as invalid.
        EXPECT_EQ(module->C_GetSlotInfo(2, &info), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(module->C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);

        CK_TOKEN_INFO token;
        // A valid slot without a token gives CKR_TOKEN_NOT_PRESENT, while an unknown slot ID gives
        // CKR_SLOT_ID_INVALID.
        EXPECT_EQ(module->C_GetTokenInfo(1, &token), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(module->C_GetTokenInfo(7, &token), CKR_SLOT_ID_INVALID);
        CK_SLOT_ID slot = 99;
        EXPECT_EQ(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

        auto tokensCount = module.symbol<CK_ULONG (*)()>("C_GetAvailableTokensCount");
        auto changed = module.symbol<CK_RV (*)()>("C_IsTokenChanged");
        auto vxTokenInfo = module.symbol<CK_RV (*)(CK_ULONG, TokenInfo **)>("C_GetVXTokenInfo");
        EXPECT_EQ(tokensCount(), 0u);
        EXPECT_EQ(changed(), CKR_OK);
        // The output starts out non-null, so the following check proves that a failed call clears
        // it.
        TokenInfo *key = reinterpret_cast<TokenInfo *>(1);
        EXPECT_EQ(vxTokenInfo(0, &key), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(vxTokenInfo(0, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
    });
}

// ---- log lines ---------------------------------------------------------------------

// This process's lines of the log file the log library writes (in a whole
// run of the test program the library may have chosen its file before the
// child set XDG_CACHE_HOME).
std::string ownLogLines(const LoadedModule &module)
{
    // The result of parameter 2 is used as the path of the log file. If the symbol is missing or
    // the result is null, the helper returns an empty string.
    auto getParam = module.symbol<const void *(*)(int)>("vxlogger_get_param");
    if (!getParam || !getParam(2))
        return "";
    std::ifstream in(static_cast<const char *>(getParam(2)));
    char pid[32];
    // Lines are picked out by a zero-padded process field. For example, process 812 gives
    // "/00812/", so the child sees only its own lines.
    snprintf(pid, sizeof pid, "/%05ld/", static_cast<long>(::getpid()));
    std::string lines, line;
    while (std::getline(in, line)) {
        if (line.find(pid) != std::string::npos)
            lines += line + "\n";
    }
    return lines;
}

struct SwitchCase {
    const char *value;
    bool noCards;
};

void PrintTo(const SwitchCase &c, std::ostream *out) { *out << "\"" << c.value << "\""; }

class CryptokiNoCardsSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CryptokiNoCardsSwitch, AnyValueButZeroTurnsTheSearchOff)
{
    const SwitchCase c = GetParam();
    inChild([c] {
        const halvane::test::TempDir dir("cryptoki-log");
        setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
        // Each case sets its own value of the switch. The log directory is redirected first so
        // that the module writes into a fresh file.
        setenv("VEXLOR_CRYPTOKI_NO_CARDS", c.value, 1);
        LoadedModule module;
        ASSERT_TRUE(module.ok());
        ASSERT_EQ(module->C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 0;
        EXPECT_EQ(module->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
        std::string log = ownLogLines(module);
        // The no-cards line must appear exactly when the value should turn the search off, which
        // is true for "1" and "yes" and false for "0".
        EXPECT_EQ(log.find("Operating in NO CARDS mode") != std::string::npos, c.noCards) << log;
        EXPECT_NE(log.find("/N/cryptoki/"), std::string::npos) << "level-3 lines under the module's name";
        EXPECT_NE(log.find("Cryptoki library initialized"), std::string::npos);
        EXPECT_NE(log.find("Cryptoki library uninitialized"), std::string::npos);
        EXPECT_NE(log.find("--------------C_GetSlotList called----------------"), std::string::npos);
        EXPECT_NE(log.find("--------------C_GetSlotList exited----------------"), std::string::npos);
        // The finder thread is joined at finalize in all three cases, whether or not the search
        // was turned off.
        EXPECT_NE(log.find("Joined finderThread"), std::string::npos);
    });
}

INSTANTIATE_TEST_SUITE_P(Values, CryptokiNoCardsSwitch,
                         ::testing::Values(SwitchCase{"1", true}, SwitchCase{"yes", true}, SwitchCase{"0", false}),
                         [](const ::testing::TestParamInfo<SwitchCase> &info) {
                             // Test names may hold only letters, digits and underscores, so a
                             // value that starts with anything else becomes "x". Here this gives
                             // the names Value1, Valueyes and Value0.
                             return std::string("Value") + (isalnum(info.param.value[0]) ? info.param.value : "x");
                         });

TEST(CryptokiVendorLog, LogMessageUsesTheNameSetAndKeeps31Characters)
{
    inChild([] {
        const halvane::test::TempDir dir("cryptoki-log");
        setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
        LoadedModule module;
        auto logMessage = module.symbol<int (*)(int, const char *, ...)>("C_LogMessage");
        auto setLogName = module.symbol<void (*)(const char *)>("C_SetLogName");
        ASSERT_NE(logMessage, nullptr);
        ASSERT_NE(setLogName, nullptr);
        // Before any name is set, the name field of the line is empty, which gives "/N//".
        EXPECT_EQ(logMessage(VXLOGGER_NOTICE, "unnamed %d", 1), 0);
        // The name has 40 characters. Only its first 31, "dashboard-with-a-name-of-forty-", appear
        // in the log line.
        setLogName("dashboard-with-a-name-of-forty-chars-xyz");
        EXPECT_EQ(logMessage(VXLOGGER_NOTICE, "named %s", "line"), 0);
        std::string log = ownLogLines(module);
        EXPECT_NE(log.find("/N//"), std::string::npos) << log;
        EXPECT_NE(log.find("unnamed 1"), std::string::npos);
        EXPECT_NE(log.find("/N/dashboard-with-a-name-of-forty-/"), std::string::npos) << log;
        EXPECT_NE(log.find("named line"), std::string::npos);
    });
}

}  // namespace
