// The exported key search over its finders: time slices and turns, the list
// of reported keys, cancelling from another thread, context references and
// flags, the removal waits, and a whole search that finds the simulated
// network key on a loopback of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TokenHandle.h"
#include "TokenRemoval.h"
#include "TokenSearch.h"
#include "context_test_support.h"
#include "netkey_test_support.h"
#include "vxtoken.h"

namespace {

using namespace netkeytest;
using vxtoken::TokenFinder;
using vxtoken::TokenSearch;
using Clock = std::chrono::steady_clock;

struct Slice {
    char finder;
    long ms;
    bool operator==(const Slice &o) const { return finder == o.finder && ms == o.ms; }
};

std::ostream &operator<<(std::ostream &out, const Slice &s) { return out << s.finder << ":" << s.ms; }

struct FinderLog {
    std::mutex lock;
    std::condition_variable sliced;  // a slice was asked
    std::vector<Slice> slices;
    std::vector<unsigned> initFlags;
    int cleanups = 0;

    // Whether n slices were asked within a generous limit.
    bool waitForSlices(size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        return sliced.wait_for(guard, std::chrono::seconds(10), [&] { return slices.size() >= n; });
    }
};

// A finder that records its slices, waits them out (or until cancelled) and
// then hands out whatever `produce` gives. One that holds spends each slice
// until it is cancelled, however short the slice (a finder whose look
// outlasts its slice): only a cancel ends its slice before 10 s.
class FakeFinder : public TokenFinder {
public:
    FakeFinder(char tag, FinderLog *log, std::function<TokenInfo *()> produce, bool waits, bool holds = false)
        : tag_(tag), log_(log), produce_(std::move(produce)), waits_(waits || holds), holds_(holds)
    {}
    int prepareSearch() override
    {
        std::lock_guard<std::mutex> guard(log_->lock);
        log_->initFlags.push_back(flags);
        return 0;
    }
    TokenInfo *findDevice(long ms) override
    {
        {
            std::lock_guard<std::mutex> guard(log_->lock);
            log_->slices.push_back(Slice{tag_, ms});
        }
        log_->sliced.notify_all();
        if (waits_) {
            std::unique_lock<std::mutex> guard(waitLock_);
            wake_.wait_for(guard, holds_ ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(ms),
                           [this] { return cancelled_; });
            cancelled_ = false;
        }
        return produce_ ? produce_() : nullptr;
    }
    void cleanupSearch() override
    {
        std::lock_guard<std::mutex> guard(log_->lock);
        ++log_->cleanups;
    }
    void cancelSearch() override
    {
        std::lock_guard<std::mutex> guard(waitLock_);
        cancelled_ = true;
        wake_.notify_all();
    }
    bool rescanRequested() { return takeRescan(); }
    // Slices from now on last as long as they are asked to.
    void stopHolding() { holds_ = false; }

private:
    char tag_;
    FinderLog *log_;
    std::function<TokenInfo *()> produce_;
    bool waits_;
    std::atomic<bool> holds_;
    std::mutex waitLock_;
    std::condition_variable wake_;
    bool cancelled_ = false;
};

// Replaces the search's finders while in scope.
class ScopedFinders {
public:
    explicit ScopedFinders(vxtoken::FinderMaker maker) : previous_(vxtoken::setFinderMaker(std::move(maker))) {}
    ~ScopedFinders() { vxtoken::setFinderMaker(std::move(previous_)); }

private:
    vxtoken::FinderMaker previous_;
};

TokenInfo *reader(const char *name)
{
    std::string text = std::string("PCSC:") + name;
    return vxtoken_tokenInfoFromString(text.c_str());
}

std::string textForm(const TokenInfo *info)
{
    char *text = vxtoken_tokenInfoToString(info);
    std::string result = text ? text : "";
    free(text);
    return result;
}

struct SearchFree {
    void operator()(void *search) const { vxtoken_destroySearch(search); }
};
using SearchPtr = std::unique_ptr<void, SearchFree>;

// --- slices and turns ------------------------------------------------------

struct SliceCase {
    unsigned flags;
    long ms;
    std::vector<Slice> slices;
};

void PrintTo(const SliceCase &c, std::ostream *out) { *out << "flags " << c.flags << ", " << c.ms << " ms"; }

class SearchSlices : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SearchSlices, WaitsAtLeast200MsInSlicesOf100TakingTurns)
{
    const SliceCase &c = GetParam();
    FinderLog log;
    ScopedFinders finders([&](unsigned kind) -> TokenFinder * {
        return new FakeFinder(kind == vxtoken::kSearchPCSC ? 'P' : 'N', &log, nullptr, false);
    });
    SearchPtr search(vxtoken_initSearchWithFlags(c.flags));
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(vxtoken_findNextToken(search.get(), c.ms), nullptr);
    EXPECT_EQ(log.slices, c.slices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchSlices,
    ::testing::Values(SliceCase{1, 0, {{'P', 100}, {'P', 100}}}, SliceCase{1, 150, {{'P', 100}, {'P', 100}}},
                      SliceCase{1, 400, {{'P', 100}, {'P', 100}, {'P', 100}, {'P', 100}}},
                      SliceCase{1, 250, {{'P', 100}, {'P', 100}, {'P', 50}}},
                      SliceCase{2, 200, {{'N', 100}, {'N', 100}}},
                      SliceCase{3, 450, {{'P', 100}, {'N', 100}, {'P', 100}, {'N', 100}, {'P', 50}}}),
    [](const ::testing::TestParamInfo<SliceCase> &info) {
        return "Flags" + std::to_string(info.param.flags) + "Ms" + std::to_string(info.param.ms);
    });

TEST(Search, WithoutFindersFindsNothingAtOnce)
{
    SearchPtr search(vxtoken_initSearchWithFlags(0));
    ASSERT_NE(search, nullptr);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vxtoken_findNextToken(search.get(), 5000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(vxtoken_findNextToken(nullptr, 10), nullptr);
    vxtoken_cancelSearch(nullptr);
    vxtoken_destroySearch(nullptr);
    vxtoken_forgetFoundToken(search.get(), nullptr);
}

// --- reported keys ----------------------------------------------------------

TEST(SearchKnownKeys, AKeyIsReportedOnceUntilForgotten)
{
    FinderLog log;
    FakeFinder *fake = nullptr;
    // The reader finder sees the same card every time it looks (taken out
    // and put back, say): a new info each time.
    ScopedFinders finders([&](unsigned) -> TokenFinder * {
        fake = new FakeFinder(
            'P', &log, [] { return reader("Reader A"); }, false);
        return fake;
    });
    SearchPtr search(vxtoken_initSearchWithFlags(1));
    TokenInfo *first = vxtoken_findNextToken(search.get(), 200);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(textForm(first), "PCSC:Reader A");
    EXPECT_EQ(vxtoken_findNextToken(search.get(), 200), nullptr);
    EXPECT_EQ(fake->knownCount(), 1u);

    // Forgetting a copy (another pointer) changes nothing.
    TokenInfo *copy = vxtoken_dupTokenInfo(first);
    vxtoken_forgetFoundToken(search.get(), copy);
    vxtoken_freeTokenInfo(copy);
    EXPECT_FALSE(fake->rescanRequested());
    EXPECT_EQ(vxtoken_findNextToken(search.get(), 200), nullptr);

    vxtoken_forgetFoundToken(search.get(), first);
    EXPECT_TRUE(fake->rescanRequested());
    EXPECT_FALSE(fake->rescanRequested());
    TokenInfo *again = vxtoken_findNextToken(search.get(), 200);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(textForm(again), "PCSC:Reader A");
}

TEST(SearchKnownKeys, DifferentKeysAreEachReportedAndFreedWithTheSearch)
{
    FinderLog log;
    int n = 0;
    ScopedFinders finders([&](unsigned) -> TokenFinder * {
        return new FakeFinder(
            'P', &log, [&] { return n < 3 ? reader(("R" + std::to_string(n++)).c_str()) : nullptr; }, false);
    });
    void *search = vxtoken_initSearchWithFlags(1);
    std::vector<std::string> found;
    while (TokenInfo *info = vxtoken_findNextToken(search, 200))
        found.push_back(textForm(info));
    EXPECT_EQ(found, (std::vector<std::string>{"PCSC:R0", "PCSC:R1", "PCSC:R2"}));
    vxtoken_destroySearch(search);  // the leak checker sees whether the infos went with it
    EXPECT_EQ(log.cleanups, 1);
}

TEST(SearchKnownKeys, FinderSamenessFollowsTheKeyRule)
{
    FinderLog log;
    FakeFinder finder('N', &log, nullptr, false);
    finder.init(2);
    finder.rememberToken(vxtoken_tokenInfoFromString("IP:10.0.0.1:4000"));
    finder.rememberToken(nullptr);
    TokenInfo *samePlace = vxtoken_tokenInfoFromString("IP:10.0.0.1:4000");
    TokenInfo *otherPort = vxtoken_tokenInfoFromString("IP:10.0.0.1:4001");
    TokenInfo *readerInfo = reader("10.0.0.1");
    EXPECT_TRUE(finder.isKnownToken(samePlace));
    EXPECT_FALSE(finder.isKnownToken(otherPort));
    EXPECT_FALSE(finder.isKnownToken(readerInfo));
    EXPECT_EQ(finder.knownCount(), 1u);
    finder.cleanupKnownTokens();
    EXPECT_FALSE(finder.isKnownToken(samePlace));
    vxtoken_freeTokenInfo(samePlace);
    vxtoken_freeTokenInfo(otherPort);
    vxtoken_freeTokenInfo(readerInfo);
}

// --- cancelling -------------------------------------------------------------

TEST(SearchCancel, FromAnotherThreadEndsTheSearchAndKeepsTheKeyKnown)
{
    FinderLog log;
    std::atomic<bool> offer{false};
    std::atomic<bool> cancelled{false};
    FakeFinder *fake = nullptr;
    // The finder's slice ends only when cancelled, so the search cannot end
    // on its own before the cancel, nor go on to another slice after it
    // without the key of the cancelled slice being reported.
    ScopedFinders finders([&](unsigned) -> TokenFinder * {
        fake = new FakeFinder(
            'P', &log, [&] { return offer ? reader("Late") : nullptr; }, true, true);
        return fake;
    });
    SearchPtr search(vxtoken_initSearchWithFlags(1));
    std::thread canceller([&] {
        EXPECT_TRUE(log.waitForSlices(1)) << "the search never looked";
        offer = true;  // the slice that is cancelled does find a key
        cancelled = true;
        vxtoken_cancelSearch(search.get());
    });
    EXPECT_EQ(vxtoken_findNextToken(search.get(), 10000), nullptr);
    EXPECT_TRUE(cancelled.load()) << "the search ended before it was cancelled";
    canceller.join();
    {
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_EQ(log.slices.size(), 1u) << "no slice after the cancel";
    }
    // The key found in the cancelled slice was kept, not lost: it is known,
    // so it is not reported later either.
    EXPECT_EQ(fake->knownCount(), 1u);
    fake->stopHolding();
    EXPECT_EQ(vxtoken_findNextToken(search.get(), 200), nullptr);
}

// Waits until a datagram arrives on fd; false after 10 s.
bool datagramArrives(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

TEST(SearchCancel, NetworkSearchEndsAtOnceWhenCancelled)
{
    runIsolated([] {
        // Where the search sends its discovery request on loopback; nothing
        // answers it.
        const int discovery = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(discovery, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(26003);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(discovery, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        SearchPtr search(vxtoken_initSearchWithFlags(2));
        std::atomic<bool> cancelled{false};
        Clock::time_point cancelledAt;
        std::thread canceller([&] {
            // The search is under way once its request goes out.
            EXPECT_TRUE(datagramArrives(discovery)) << "no discovery request";
            cancelledAt = Clock::now();
            cancelled = true;
            vxtoken_cancelSearch(search.get());
        });
        EXPECT_EQ(vxtoken_findNextToken(search.get(), 20000), nullptr);
        const Clock::time_point ended = Clock::now();
        EXPECT_TRUE(cancelled.load()) << "the search ended before it was cancelled";
        canceller.join();
        ::close(discovery);
        // At once: far sooner than the 20 s the search was given.
        EXPECT_LT(ended - cancelledAt, 5s);
    });
}

// --- contexts and flags -----------------------------------------------------

TEST(SearchContext, LiveContextIsReferencedAndDropsTheApplicationCheck)
{
    FinderLog log;
    ScopedFinders finders([&](unsigned) -> TokenFinder * { return new FakeFinder('P', &log, nullptr, false); });
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_NE(ctx.data, nullptr);
    EXPECT_EQ(*ctx.refCount, 1u);

    void *search = vxtoken_initSearchWithContextAndFlags(ctx, 5);
    EXPECT_EQ(*ctx.refCount, 2u);
    EXPECT_EQ(static_cast<TokenSearch *>(search)->flags, 1u);
    EXPECT_EQ(static_cast<TokenSearch *>(search)->count, 1);
    vxtoken_destroySearch(search);
    EXPECT_EQ(*ctx.refCount, 1u);

    void *both = vxtoken_initSearchWithContext(ctx);
    EXPECT_EQ(static_cast<TokenSearch *>(both)->flags, 3u);
    EXPECT_EQ(static_cast<TokenSearch *>(both)->count, 2);
    vxtoken_destroySearch(both);
    EXPECT_EQ(*ctx.refCount, 1u);
    EXPECT_EQ(log.initFlags, (std::vector<unsigned>{1u, 3u, 3u}));
    vxtoken_releaseContext(ctx);
}

TEST(SearchContext, WithoutLiveContextTheFlagsStay)
{
    FinderLog log;
    ScopedFinders finders([&](unsigned) -> TokenFinder * { return new FakeFinder('P', &log, nullptr, false); });
    VXTokenContext bogus = deadContext;
    bogus.magic = 1;
    for (VXTokenContext ctx : {deadContext, bogus}) {
        void *search = vxtoken_initSearchWithContextAndFlags(ctx, 13);
        EXPECT_EQ(static_cast<TokenSearch *>(search)->flags, 13u);
        EXPECT_EQ(static_cast<TokenSearch *>(search)->contextData, nullptr);
        vxtoken_destroySearch(search);
    }
    void *plain = vxtoken_initSearch();
    EXPECT_EQ(static_cast<TokenSearch *>(plain)->flags, 3u);
    vxtoken_destroySearch(plain);
    EXPECT_EQ(log.initFlags, (std::vector<unsigned>{13u, 13u, 3u, 3u}));
}

// --- removal waits ----------------------------------------------------------

class FakeRemoval : public vxtoken::TokenRemoval {
public:
    FakeRemoval(std::function<int(long)> wait, std::atomic<int> *deleted) : wait_(std::move(wait)), deleted_(deleted) {}
    ~FakeRemoval() override { ++*deleted_; }
    int wait(long ms) override { return wait_(ms); }

private:
    std::function<int(long)> wait_;
    std::atomic<int> *deleted_;
};

class WatchedToken : public ctxtest::FakeToken {
public:
    vxtoken::TokenRemoval *getTokenRemovalObj() override { return makeWatcher ? makeWatcher() : nullptr; }
    std::function<vxtoken::TokenRemoval *()> makeWatcher;
};

TEST(RemovalWait, HandleFormUsesTheKeysWatcher)
{
    EXPECT_EQ(vxtoken_waitTokenRemoval(nullptr, 10), -1);
    _TokenHandle empty{nullptr};
    EXPECT_EQ(vxtoken_waitTokenRemoval(&empty, 10), -1);

    WatchedToken token;
    _TokenHandle handle{&token};
    EXPECT_EQ(vxtoken_waitTokenRemoval(&handle, 10), -1);  // no watcher

    std::atomic<int> deleted{0};
    long asked = 0;
    token.makeWatcher = [&] {
        return new FakeRemoval(
            [&](long ms) {
                asked = ms;
                return 1;
            },
            &deleted);
    };
    EXPECT_EQ(vxtoken_waitTokenRemoval(&handle, 1234), 1);
    EXPECT_EQ(asked, 1234);
    EXPECT_EQ(deleted.load(), 1);
}

// The context form fetches the watcher under the context mutex but waits
// without it, so the context stays usable while a key is watched.
TEST(RemovalWait, ContextFormWaitsWithoutHoldingTheContext)
{
    VXTokenContext ctx = vxtoken_getContext();
    WatchedToken token;
    _TokenHandle handle{&token};
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, &handle), 0);
    std::atomic<int> deleted{0};
    std::atomic<bool> lockedMeanwhile{false};
    token.makeWatcher = [&] {
        return new FakeRemoval(
            [&](long) {
                std::thread other([&] {
                    if (vxtoken_lockContext(ctx) == 0) {
                        lockedMeanwhile = true;
                        vxtoken_unlockContext(ctx);
                    }
                });
                other.join();
                return 0;
            },
            &deleted);
    };
    EXPECT_EQ(vxtoken_waitContextTokenRemoval(ctx, 50), 0);
    EXPECT_TRUE(lockedMeanwhile);
    EXPECT_EQ(vxtoken_waitContextTokenRemovalNonLocking(ctx, 50), 0);
    EXPECT_EQ(deleted.load(), 2);
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
    vxtoken_releaseContext(ctx);
}

// Without a key of its own (or with a network key, which cannot be
// watched) the context form looks briefly for a card in a reader (a few
// search slices, not the time it was given); none found means "removed".
TEST(RemovalWait, ContextWithoutWatchableKeyLooksBrieflyForAReaderKey)
{
    FinderLog log;
    ScopedFinders finders([&](unsigned) -> TokenFinder * { return new FakeFinder('P', &log, nullptr, true); });
    VXTokenContext ctx = vxtoken_getContext();
    for (VXTokenContext c : {ctx, deadContext}) {
        {
            std::lock_guard<std::mutex> guard(log.lock);
            log.slices.clear();
            log.initFlags.clear();
        }
        EXPECT_EQ(vxtoken_waitContextTokenRemoval(c, 5000), 1);
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_EQ(log.initFlags, std::vector<unsigned>{1}) << "one search, of readers only";
        ASSERT_FALSE(log.slices.empty()) << "it did not look";
        long looked = 0;
        for (const Slice &slice : log.slices)
            looked += slice.ms;
        EXPECT_GT(looked, 0);
        EXPECT_LE(looked, 1000) << "a brief look, not the 5000 ms it was given";
    }
    vxtoken_releaseContext(ctx);
}

// The same with the real reader finder and no reader service at all.
TEST(RemovalWait, ContextWithoutWatchableKeyAndNoCardCountsAsRemoved)
{
    runIsolated(
        [] {
            VXTokenContext ctx = vxtoken_getContext();
            for (VXTokenContext c : {ctx, deadContext}) {
                auto started = std::chrono::steady_clock::now();
                EXPECT_EQ(vxtoken_waitContextTokenRemoval(c, 5000), 1);
                EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms) << "not the 5000 ms it was given";
            }
            vxtoken_releaseContext(ctx);
        },
        true);
}

// --- the whole search against the simulated network key -------------------

TEST(SearchNetwork, FindsOpensAndReportsTheKeyOnce)
{
    runIsolated([] {
        Keysim key({"--net", "127.0.0.1:0", "--discovery", "127.0.0.1:26003", "--pair-id", "desk7"});
        ASSERT_TRUE(key.ready());
        SearchPtr search(vxtoken_initSearchWithFlags(VXTOKEN_SEARCH_NETWORK));
        TokenInfo *info = vxtoken_findNextToken(search.get(), 3000);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(textForm(info), "IP:127.0.0.1:" + key.netPort());
        EXPECT_EQ(std::string(info->name), "desk7@127.0.0.1:" + key.netPort());

        _TokenHandle *handle = vxtoken_openToken(info);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(vxtoken_isTokenValid(handle), 1);
        EXPECT_EQ(vxtoken_waitTokenRemoval(handle, 10), -1);
        vxtoken_closeToken(handle);

        // Forgetting lets the finder report a key again, but a network key
        // is announced once per search by its location.
        vxtoken_forgetFoundToken(search.get(), info);
        EXPECT_EQ(vxtoken_findNextToken(search.get(), 1200), nullptr);
    });
}

}  // namespace
