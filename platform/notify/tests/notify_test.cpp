/*
 * Exercises Center: matching by name and sender, call order and the posting thread, typed userInfo
 * reads, removal during a post, removal by owner and name, and concurrent add, post and remove
 * from four threads.
 */
#include "platform/notify.h"

#include <gtest/gtest.h>

#include <thread>

using halvane::notify::Center;
using halvane::notify::Notification;

TEST(NotifyCenter, PostRunsMatchingObserversOnThePostingThreadInOrder)
{
    Center center;
    int sender = 0, other = 0;
    std::vector<std::string> calls;
    std::thread::id ranOn;
    center.addObserver(nullptr, "Refresh", nullptr, [&](const Notification &n) {
        calls.push_back("any-sender:" + n.name);
        ranOn = std::this_thread::get_id();
    });
    center.addObserver(nullptr, "Refresh", &sender, [&](const Notification &) { calls.push_back("from-sender"); });
    center.addObserver(nullptr, "", nullptr, [&](const Notification &n) { calls.push_back("all:" + n.name); });
    center.addObserver(nullptr, "Other", nullptr, [&](const Notification &) { calls.push_back("other"); });

    // Posting from another thread checks that handlers run on the poster's thread in the order
    // added; the "Other" observer must stay silent.
    std::thread poster([&] { center.post("Refresh", &sender); });
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(ranOn, posterId);
    EXPECT_EQ(calls, (std::vector<std::string>{"any-sender:Refresh", "from-sender", "all:Refresh"}));

    calls.clear();
    center.post("Refresh", &other);  // the sender-bound observer stays quiet
    EXPECT_EQ(calls, (std::vector<std::string>{"any-sender:Refresh", "all:Refresh"}));
}

TEST(NotifyCenter, UserInfoValuesReadBackByTypeAndAbsentOnesAreNone)
{
    Center center;
    std::optional<uint32_t> key;
    std::optional<std::string> colour;
    std::optional<int> wrongType;
    center.addObserver(nullptr, "Status", nullptr, [&](const Notification &n) {
        key = n.value<uint32_t>("key");
        colour = n.value<std::string>("color");
        // The color value holds a std::string, so reading it as int gives none rather than a
        // conversion.
        wrongType = n.value<int>("color");
    });
    center.post("Status", nullptr, {{"key", uint32_t(42)}, {"color", std::string("red")}});
    EXPECT_EQ(key, 42u);
    EXPECT_EQ(colour, "red");
    EXPECT_FALSE(wrongType.has_value());
    // A post without userInfo must leave key empty again.
    center.post("Status");
    EXPECT_FALSE(key.has_value());
}

TEST(NotifyCenter, RemovingDuringAPostIsSafeAndTakesEffectAtOnce)
{
    Center center;
    int owner = 0;
    std::vector<int> calls;
    halvane::notify::ObserverId second = 0;
    // The first observer removes itself and the second one mid-post.
    halvane::notify::ObserverId first = center.addObserver(&owner, "X", nullptr, [&](const Notification &) {
        calls.push_back(1);
        center.removeObserver(first);
        center.removeObserver(second);
        // and adds one that only later posts reach
        center.addObserver(&owner, "X", nullptr, [&](const Notification &) { calls.push_back(3); });
    });
    second = center.addObserver(&owner, "X", nullptr, [&](const Notification &) { calls.push_back(2); });
    center.post("X");
    // Observer 1 marks itself and observer 2 dead before the loop reaches 2, and the observer it
    // adds is not in this post's snapshot, so only 1 runs; the next post reaches only 3.
    EXPECT_EQ(calls, (std::vector<int>{1}));
    center.post("X");
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    // Observer 3 has the same owner, so removeOwner empties the center.
    center.removeOwner(&owner);
    EXPECT_EQ(center.observerCount(), 0u);
    center.post("X");
    EXPECT_EQ(calls.size(), 2u);
}

TEST(NotifyCenter, RemoveOwnerByNameKeepsTheOwnersOtherObservers)
{
    Center center;
    int a = 0, b = 0;
    int hits = 0;
    center.addObserver(&a, "One", nullptr, [&](const Notification &) { ++hits; });
    center.addObserver(&a, "Two", nullptr, [&](const Notification &) { hits += 10; });
    center.addObserver(&b, "One", nullptr, [&](const Notification &) { hits += 100; });
    center.removeOwner(&a, "One");
    center.post("One");
    center.post("Two");
    // 110 is 10 from a's Two observer plus 100 from b's One observer; a's One observer was
    // removed.
    EXPECT_EQ(hits, 110);
}

TEST(NotifyCenter, ConcurrentPostsAndRegistrationsDoNotRace)
{
    Center center;
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread's owner is the address of its own copy of t; 4 threads times 500
                // posts give the lower bound of 2000, and the count goes higher when another
                // thread's observer is registered during a post.
                auto id = center.addObserver(&t, "P", nullptr, [&](const Notification &) { ++hits; });
                center.post("P");
                center.removeObserver(id);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_GE(hits.load(), 2000);  // each post reaches at least its own observer
    EXPECT_EQ(center.observerCount(), 0u);
}
