// Discovery of network keys: how replies become keys (and which replies are
// ignored), and the finder on a loopback of its own, with the simulated key's
// responder on the fixed discovery port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <halvane/program.h>

#include "IPTokenFinder.h"
#include "SSDPReplyParser.h"
#include "netkey_test_support.h"

namespace {

using namespace netkeytest;
using vxtoken::IPTokenFinder;

struct InfoFree {
    void operator()(TokenInfo *info) const { vxtoken_freeTokenInfo(info); }
};
using InfoPtr = std::unique_ptr<TokenInfo, InfoFree>;

std::string textForm(const TokenInfo *info)
{
    char *text = vxtoken_tokenInfoToString(info);
    std::string result = text ? text : "";
    free(text);
    return result;
}

InfoPtr fromReply(const std::string &reply, const std::string &source, std::vector<std::string> &seen)
{
    return InfoPtr(vxtoken::tokenInfoFromReply(reply.data(), reply.size(), source, seen));
}

struct ReplyCase {
    const char *name;
    std::string reply;
    const char *source;
    const char *keyName;  // NULL: the reply names no key
    const char *textForm;
};

void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

class DiscoveryReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DiscoveryReplyTable, BecomesAKeyOrIsIgnored)
{
    const ReplyCase &c = GetParam();
    std::vector<std::string> seen;
    InfoPtr info = fromReply(c.reply, c.source, seen);
    if (!c.keyName) {
        EXPECT_EQ(info, nullptr);
        EXPECT_TRUE(seen.empty());
        return;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->kind, VXTOKEN_KIND_NETWORK);
    EXPECT_STREQ(info->name, c.keyName);
    EXPECT_EQ(textForm(info.get()), c.textForm);
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryReplyTable,
    ::testing::Values(
        ReplyCase{"PairIdWordMeansNone", ok + "ST: urn:vexlor:token:pairid\r\nAL: 10.0.0.5:26003\r\n\r\n", "10.0.0.5",
                  "IPKey@10.0.0.5:26003", "IP:10.0.0.5:26003"},
        ReplyCase{"PairIdNamesTheKey", ok + "ST: urn:vexlor:token:desk7\r\nAL: 10.0.0.5:4100\r\n", "10.0.0.5",
                  "desk7@10.0.0.5:4100", "IP:10.0.0.5:4100"},
        ReplyCase{"NoSearchTarget", ok + "AL: 10.0.0.5:4100\r\n", "10.0.0.5", "IPKey@10.0.0.5:4100",
                  "IP:10.0.0.5:4100"},
        ReplyCase{"BareLineFeedsBlankLinesAndPadding",
                  "\n\n  HTTP/1.1   200   OK  \n\t AL \t:  10.0.0.5:4100 \t\nnoise without colon\n", "10.0.0.5",
                  "IPKey@10.0.0.5:4100", "IP:10.0.0.5:4100"},
        ReplyCase{"LaterHeaderReplacesEarlier", ok + "AL: 10.0.0.9:1\r\nAL: 10.0.0.5:4100\r\n", "10.0.0.5",
                  "IPKey@10.0.0.5:4100", "IP:10.0.0.5:4100"},
        ReplyCase{"ExtraLocationPartsIgnored", ok + "AL: 10.0.0.5:4100:extra\r\n", "10.0.0.5", "IPKey@10.0.0.5:4100",
                  "IP:10.0.0.5:4100"},
        ReplyCase{"TextEndsAtNul", ok + "AL: 10.0.0.5:4100\r\n" + std::string(1, '\0') + "AL: 10.0.0.6:1\r\n",
                  "10.0.0.5", "IPKey@10.0.0.5:4100", "IP:10.0.0.5:4100"},
        ReplyCase{"NotFound", "HTTP/1.1 404 Not Found\r\nAL: 10.0.0.5:4100\r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"NoHeaders", ok + "\r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"OnlyHeadersWithoutValues", ok + "AL:\r\nST: \r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"StatusNotANumber", "HTTP/1.1 abc OK\r\nAL: 10.0.0.5:4100\r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"StatusLineWithoutReason", "HTTP/1.1 200\r\nAL: 10.0.0.5:4100\r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"Empty", "", "10.0.0.5", nullptr, ""},
        ReplyCase{"HeaderKeysAreCaseSensitive", ok + "al: 10.0.0.5:4100\r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"LocationWithoutPort", ok + "AL: 10.0.0.5\r\n", "10.0.0.5", nullptr, ""},
        // A reply may only announce a key at the address it came from.
        ReplyCase{"LocationOfAnotherHost", ok + "AL: 10.0.0.6:4100\r\n", "10.0.0.5", nullptr, ""},
        ReplyCase{"LocationNamedByHostName", ok + "AL: localhost:4100\r\n", "127.0.0.1", nullptr, ""}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

TEST(DiscoveryReplySeen, EachLocationIsReportedOncePerSearch)
{
    std::vector<std::string> seen;
    const std::string reply = ok + "AL: 10.0.0.5:26003\r\n";
    EXPECT_NE(fromReply(reply, "10.0.0.5", seen), nullptr);
    EXPECT_EQ(fromReply(reply, "10.0.0.5", seen), nullptr);
    // Another pair id for the same location is still the same key.
    EXPECT_EQ(fromReply(ok + "ST: a:b:c:other\r\nAL: 10.0.0.5:26003\r\n", "10.0.0.5", seen), nullptr);
    EXPECT_NE(fromReply(ok + "AL: 10.0.0.5:26004\r\n", "10.0.0.5", seen), nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.5:26003", "10.0.0.5:26004"}));

    // A reply refused for its sender does not use up the location.
    std::vector<std::string> fresh;
    EXPECT_EQ(fromReply(reply, "10.0.0.66", fresh), nullptr);
    EXPECT_NE(fromReply(reply, "10.0.0.5", fresh), nullptr);
}

TEST(DiscoveryReplyParser, StatusAndAttributes)
{
    vxtoken::SSDPReplyParser reply("HTTP/1.1 200 OK\nST: urn:vexlor:token:x\nAL: h:1\n");
    EXPECT_TRUE(reply.replyOk());
    EXPECT_EQ(reply.getAttr("AL"), "h:1");
    EXPECT_EQ(reply.getAttr("XX"), "");
    vxtoken::SSDPReplyParser missing("HTTP/1.1 500 Error\nAL: h:1\n");
    EXPECT_FALSE(missing.replyOk());
    EXPECT_THROW(vxtoken::SSDPReplyParser("HTTP/1.1 200 OK\n"), vxtoken::SSDPReplyParserError);
    EXPECT_THROW(vxtoken::SSDPReplyParser("HTTP/1.1 0 OK\nAL: h:1\n"), vxtoken::SSDPReplyParserError);
    EXPECT_THROW(vxtoken::SSDPReplyParser("HTTP/1.1 99999999999 OK\nAL: h:1\n"), vxtoken::SSDPReplyParserError);
}

TEST(DiscoveryReplyParser, SplitAndPick)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(vxtoken::splitAttr("urn:vexlor:token:desk"), (V{"urn", "vexlor", "token", "desk"}));
    EXPECT_EQ(vxtoken::splitAttr("a::b:"), (V{"a", "", "b", ""}));
    EXPECT_EQ(vxtoken::splitAttr("plain"), (V{"plain"}));
    EXPECT_EQ(vxtoken::attrAt(V{"a", "b"}, 1), "b");
    EXPECT_EQ(vxtoken::attrAt(V{"a", "b"}, 2), "");
}

// --- the finder on a private loopback -------------------------------------

TEST(DiscoveryOnLoopback, FindsTheSimulatedKeyOnce)
{
    runIsolated([] {
        Keysim key({"--net", "127.0.0.1:0", "--discovery", "127.0.0.1:26003"});
        ASSERT_TRUE(key.ready());
        IPTokenFinder finder;
        ASSERT_EQ(finder.init(2), 0);
        TokenInfo *info = finder.findNext(3000);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(textForm(info), "IP:127.0.0.1:" + key.netPort());
        EXPECT_EQ(std::string(info->name), "IPKey@127.0.0.1:" + key.netPort());
        // Requests go out again every second; the key answers each, but it
        // is reported only once in a search.
        EXPECT_EQ(finder.findNext(1500), nullptr);
        EXPECT_EQ(finder.knownCount(), 1u);
        finder.cleanupSearch();
    });
}

struct ResponderCase {
    const char *name;
    std::vector<std::string> options;
    bool found;
};

void PrintTo(const ResponderCase &c, std::ostream *out) { *out << c.name; }

class DiscoveryKeysimResponder : public ::testing::TestWithParam<ResponderCase> {};

TEST_P(DiscoveryKeysimResponder, KeyFoundOnlyForAGoodAnswerFromItsOwnAddress)
{
    const ResponderCase &c = GetParam();
    runIsolated([&] {
        std::vector<std::string> options{"--net", "127.0.0.1:0", "--discovery", "127.0.0.1:26003"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Keysim key(options);
        ASSERT_TRUE(key.ready());
        IPTokenFinder finder;
        ASSERT_EQ(finder.init(2), 0);
        std::vector<std::string> found;
        while (TokenInfo *info = finder.findNext(1300))
            found.push_back(info->name);
        if (c.found)
            EXPECT_EQ(found, (std::vector<std::string>{"desk7@127.0.0.1:" + key.netPort()}));
        else
            EXPECT_TRUE(found.empty()) << found.front();
        finder.cleanupSearch();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryKeysimResponder,
    ::testing::Values(ResponderCase{"Duplicated", {"--pair-id", "desk7", "--discovery-duplicate"}, true},
                      ResponderCase{"NotFound", {"--pair-id", "desk7", "--discovery-status", "404"}, false},
                      ResponderCase{"NoHeaders", {"--pair-id", "desk7", "--discovery-no-headers"}, false},
                      ResponderCase{"Silent", {"--pair-id", "desk7", "--discovery-silent"}, false},
                      ResponderCase{"AdvertisesAnotherHost", {"--pair-id", "desk7", "--advertise", "10.1.2.3"}, false}),
    [](const ::testing::TestParamInfo<ResponderCase> &info) { return std::string(info.param.name); });

// When a datagram arrived at a socket with SO_TIMESTAMPNS set, as the kernel
// stamped it on queueing (on loopback: the sender's sendto), not as a thread
// of ours got round to reading it. Zero when the datagram carried no stamp.
std::chrono::nanoseconds arrivalStamp(msghdr &message)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        }
    }
    return std::chrono::nanoseconds::zero();
}

// The search request itself: exactly the 92 bytes, repeated every second.
TEST(DiscoveryOnLoopback, SendsTheExactSearchAndRepeatsItEverySecond)
{
    runIsolated([] {
        int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(26003);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // The gap between the searches is taken from the kernel's stamps, so
        // a late wake-up of the thread below does not shorten or lengthen it.
        int one = 1;
        ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one), 0);

        struct Request {
            std::string data;
            std::chrono::nanoseconds arrived;
        };
        std::vector<Request> requests;
        std::chrono::steady_clock::time_point replyQueued{};
        std::atomic<bool> stop{false};
        std::thread responder([&] {
            while (!stop) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1)
                    continue;
                char data[2048];
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                sockaddr_in from{};
                iovec io{data, sizeof data};
                msghdr message{};
                message.msg_name = &from;
                message.msg_namelen = sizeof from;
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                ssize_t n = ::recvmsg(listener, &message, 0);
                if (n < 0)
                    continue;
                requests.push_back(Request{std::string(data, static_cast<size_t>(n)), arrivalStamp(message)});
                if (requests.size() == 2) {
                    const std::string reply = "HTTP/1.1 200 OK\r\nAL: 127.0.0.1:5555\r\n\r\n";
                    ::sendto(listener, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                             message.msg_namelen);
                    // On loopback the reply is in the finder's queue once
                    // sendto has returned.
                    replyQueued = std::chrono::steady_clock::now();
                }
            }
        });

        IPTokenFinder finder;
        ASSERT_EQ(finder.init(2), 0);
        InfoPtr none(finder.findDevice(600));
        InfoPtr found(finder.findDevice(2000));
        auto returned = std::chrono::steady_clock::now();
        stop = true;
        responder.join();
        ::close(listener);

        EXPECT_EQ(none, nullptr);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(textForm(found.get()), "IP:127.0.0.1:5555");
        // One request at the start, the next one second later (the wait of
        // the first call counts towards it; were it not counted, the second
        // would come 1.6 s after the first).
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].data, std::string(vxtoken::discoveryRequest, vxtoken::discoveryRequestLength));
        EXPECT_EQ(requests[0].data.size(), 92u);
        EXPECT_EQ(requests[1].data, requests[0].data);
        ASSERT_NE(requests[0].arrived, std::chrono::nanoseconds::zero());
        ASSERT_NE(requests[1].arrived, std::chrono::nanoseconds::zero());
        auto gap = requests[1].arrived - requests[0].arrived;
        EXPECT_GE(gap, 900ms);
        EXPECT_LT(gap, 1500ms);
        // The key is reported as soon as its answer is in, not at the end of
        // the wait that the answer fell into: that wait runs on for a further
        // second after the second search, so a finder that only looked at
        // its replies when the wait was over would return about 1 s after
        // the answer. Measured from when the answer was queued, so that a
        // slow responder thread does not count; the 700 ms allowed are for
        // the finder's own thread being scheduled late on a busy machine.
        EXPECT_LT(returned - replyQueued, 700ms);
        finder.cleanupSearch();
    });
}

// Runs a program with an argument vector, its output set aside; its exit
// status (-1 when it could not be run).
int run(const std::vector<std::string> &argv) { return halvane::test::runProgram(argv); }

int udpListener(unsigned short port)
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// With real interfaces (a veth pair) the search goes out as a broadcast to
// port 26003 and to the multicast group on port 1900 from each interface's
// own address, and an answer to either comes back to the finder.
TEST(DiscoveryOnInterfaces, SearchIsBroadcastAndMulticastFromEveryInterface)
{
    runIsolated([] {
        const std::string ip = "/usr/sbin/ip";
        if (::access(ip.c_str(), X_OK) != 0 ||
            run({ip, "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0) {
            GTEST_SKIP() << "no veth interfaces here";
        }
        ASSERT_EQ(run({ip, "addr", "add", "10.7.0.1/24", "dev", "v0"}), 0);
        ASSERT_EQ(run({ip, "addr", "add", "10.7.0.2/24", "dev", "v1"}), 0);
        ASSERT_EQ(run({ip, "link", "set", "v0", "up"}), 0);
        ASSERT_EQ(run({ip, "link", "set", "v1", "up"}), 0);

        int broadcast = udpListener(26003);
        int multicast = udpListener(1900);
        ASSERT_GE(broadcast, 0);
        ASSERT_GE(multicast, 0);
        for (const char *local : {"10.7.0.1", "10.7.0.2"}) {
            ip_mreq group{};
            ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
            ::inet_pton(AF_INET, local, &group.imr_interface);
            ASSERT_EQ(::setsockopt(multicast, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
        }

        // Interfaces come up asynchronously; the finder looks at them
        // before every request.
        std::this_thread::sleep_for(300ms);
        IPTokenFinder finder;
        ASSERT_EQ(finder.init(2), 0);
        EXPECT_EQ(finder.findDevice(300), nullptr);

        std::set<std::string> broadcastSources, multicastSources;
        sockaddr_in replyTo{};
        socklen_t replyToLength = 0;
        for (int fd : {broadcast, multicast}) {
            for (;;) {
                char data[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0)
                    break;
                EXPECT_EQ(std::string(data, static_cast<size_t>(n)),
                          std::string(vxtoken::discoveryRequest, vxtoken::discoveryRequestLength));
                char text[INET_ADDRSTRLEN] = "";
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                (fd == broadcast ? broadcastSources : multicastSources).insert(text);
                if (fd == broadcast && std::string(text) == "10.7.0.2") {
                    replyTo = from;
                    replyToLength = len;
                }
            }
        }
        EXPECT_TRUE(broadcastSources.count("10.7.0.1") && broadcastSources.count("10.7.0.2"))
            << broadcastSources.size();
        EXPECT_TRUE(broadcastSources.count("127.0.0.1"));  // the loopback request
        EXPECT_TRUE(multicastSources.count("10.7.0.1") && multicastSources.count("10.7.0.2"))
            << multicastSources.size();

        // The key at 10.7.0.2 answers the broadcast from that address.
        ASSERT_NE(replyToLength, 0u);
        const std::string reply = "HTTP/1.1 200 OK\r\nST: urn:vexlor:token:v1key\r\nAL: 10.7.0.2:4444\r\n\r\n";
        int answer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.7.0.2", &own.sin_addr);
        ASSERT_EQ(::bind(answer, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
        ::sendto(answer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&replyTo), replyToLength);
        InfoPtr found(finder.findDevice(1000));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(textForm(found.get()), "IP:10.7.0.2:4444");
        EXPECT_STREQ(found->name, "v1key@10.7.0.2:4444");
        ::close(answer);
        ::close(broadcast);
        ::close(multicast);
        finder.cleanupSearch();
    });
}

TEST(DiscoveryOnLoopback, CancelFromAnotherThreadEndsTheWaitAndLeavesNoWakeUpBehind)
{
    runIsolated([] {
        IPTokenFinder finder;
        ASSERT_EQ(finder.init(2), 0);
        std::thread canceller([&] {
            std::this_thread::sleep_for(200ms);
            finder.cancelSearch();
        });
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(finder.findDevice(10000), nullptr);
        auto spent = std::chrono::steady_clock::now() - started;
        canceller.join();
        EXPECT_GE(spent, 150ms);
        EXPECT_LT(spent, 1000ms);

        // The next wait runs its full time again.
        started = std::chrono::steady_clock::now();
        EXPECT_EQ(finder.findDevice(300), nullptr);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
        finder.cleanupSearch();
    });
}

TEST(DiscoveryOnLoopback, LoopbackInterfaceGetsItsSocket)
{
    runIsolated([] {
        IPTokenFinder finder;
        ASSERT_EQ(finder.init(2), 0);
        EXPECT_EQ(finder.findDevice(10), nullptr);
        bool loopback = false;
        for (const auto &s : finder.getSockets())
            loopback = loopback || (s.type == vxtoken::IPTOKEN_SOCKET_LOOPBACK && s.name == "lo");
        EXPECT_TRUE(loopback);
        finder.cleanupSearch();
    });
}

}  // namespace
