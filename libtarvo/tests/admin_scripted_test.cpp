// The vendor's listing calls against a server played by the test: the
// listing parameter sent, the descriptions read, the failures.
#include "dirs_scripted_server.h"

extern "C" {
#include "EVaultDescription.h"
}

using namespace tarvotest;

namespace {

// One evault row as the test plays it: used absent means the reply carries no values member, and
// frozen or isused become NULL markers only when true.
struct Description {
    std::string id, user;
    long limitCount, limitSize;
    std::optional<std::pair<long, long>> used;
    bool frozen, isused;
};

// Builds a version 1 evaults reply with one description per entry and returns its DER bytes for
// Scripted to play back; an empty list gives a reply with no descriptions.
Bytes vaultsOf(const std::vector<Description> &list)
{
    auto r = replyV1(ReplyTarvoV1_PR_evaults);
    for (const Description &src : list) {
        auto *d = make<EVaultDescription_t>();
        set(d->id, src.id);
        set(d->user, src.user);
        d->limits.count = src.limitCount;
        d->limits.size = src.limitSize;
        // The values member is allocated only when used is set, so the second test can check that
        // its absence reads as zero counts.
        if (src.used) {
            d->values = make<EVaultLimits_t>();
            d->values->count = src.used->first;
            d->values->size = src.used->second;
        }
        if (src.frozen)
            d->frozen = make<NULL_t>();
        if (src.isused)
            d->isused = make<NULL_t>();
        ASN_SET_ADD(&r->choice.tarvov1.choice.evaults.evaults.list, d);
    }
    return der(r);
}

TEST(TarvoAdminScripted, ListingParameter)
{
    Scripted s;
    // exchange plays the reply while the call runs and returns the call's result; s.v1() is then
    // read as the request that call sent.
    ASSERT_EQ(s.exchange(vaultsOf({}), [] { return tarvo_getevaultsinfoA(nullptr, ""); }), 0);
    ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_getevaults);
    // An empty user: a parameter without members.
    EXPECT_EQ(s.v1().choice.getevaults.param.id, nullptr);
    EXPECT_EQ(s.v1().choice.getevaults.param.user, nullptr);
    // A non-empty user fills only the user member of the parameter.
    ASSERT_EQ(s.exchange(vaultsOf({}), [] { return tarvo_getevaultsinfoA(nullptr, "alice"); }), 0);
    ASSERT_NE(s.v1().choice.getevaults.param.user, nullptr);
    EXPECT_EQ(str(*s.v1().choice.getevaults.param.user), "alice");
    EXPECT_EQ(s.v1().choice.getevaults.param.id, nullptr);
    // Asking for one vault by id sends the same getevaults request with only id set; the reply
    // holds exactly one description, so the call succeeds.
    ASSERT_EQ(s.exchange(vaultsOf({{"ev-1", "u", 0, 0, std::nullopt, false, false}}),
                         [] { return tarvo_getevaultinfoA(nullptr, "ev-1"); }),
              0);
    ASSERT_NE(s.v1().choice.getevaults.param.id, nullptr);
    EXPECT_EQ(str(*s.v1().choice.getevaults.param.id), "ev-1");
    EXPECT_EQ(s.v1().choice.getevaults.param.user, nullptr);
}

TEST(TarvoAdminScripted, DescriptionsAreRead)
{
    const Bytes two = vaultsOf({{"ev-1", "alice", 10, 1000, std::make_pair(2L, 64L), true, true},
                                {"ev-2", "", 0, 0, std::nullopt, false, false}});
    Scripted s;
    // Five stale entries go in and two come out, so the listing replaces the vector's content
    // rather than appending to it.
    std::vector<tarvo_eVaultAdminInfo> infos(5);
    ASSERT_EQ(s.exchange(two, [&] { return tarvo_getevaultsinfoA(&infos, ""); }), 0);
    ASSERT_EQ(infos.size(), 2u);
    // Entries are found by id, so the order of the listing is not relied on.
    const auto &first = lookUp(infos, &tarvo_eVaultAdminInfo::id, std::string("ev-1"));
    EXPECT_EQ(first.user, "alice");
    EXPECT_EQ(first.limitCount, 10);
    EXPECT_EQ(first.limitSize, 1000);
    EXPECT_EQ(first.usedCount, 2);
    EXPECT_EQ(first.usedSize, 64);
    EXPECT_TRUE(first.frozen);
    EXPECT_TRUE(first.isused);
    // Without values in use, frozen or isused: zeros and false.
    const auto &second = lookUp(infos, &tarvo_eVaultAdminInfo::id, std::string("ev-2"));
    EXPECT_EQ(second.usedCount, 0);
    EXPECT_EQ(second.usedSize, 0);
    EXPECT_FALSE(second.frozen);
    EXPECT_FALSE(second.isused);

    // One vault by id: exactly one answer, else -26 and info untouched.
    tarvo_eVaultAdminInfo info;
    // The marker lets the check after the empty reply show that neither failed call wrote to info.
    info.user = "kept";
    EXPECT_EQ(s.exchange(two, [&] { return tarvo_getevaultinfoA(&info, "ev-1"); }), TARVO_EPROTOCOL);
    EXPECT_EQ(lastError(), "Invalid TARVO reply.");
    EXPECT_EQ(s.exchange(vaultsOf({}), [&] { return tarvo_getevaultinfoA(&info, "ev-1"); }), TARVO_EPROTOCOL);
    EXPECT_EQ(info.user, "kept");
    ASSERT_EQ(s.exchange(vaultsOf({{"ev-2", "bob", 1, 2, std::make_pair(3L, 4L), false, true}}),
                         [&] { return tarvo_getevaultinfoA(&info, "ev-2"); }),
              0);
    EXPECT_EQ(info.user, "bob");
    EXPECT_EQ(info.usedSize, 4);
    EXPECT_TRUE(info.isused);
}

TEST(TarvoAdminScripted, RefusalsLeaveTheContainers)
{
    // Each case pairs the reply bytes played back with the result code and the last error text
    // expected.
    struct Case {
        Bytes reply;
        int result;
        std::string text;
    };
    // Code 20 with a text gives that text, code 4 without one gives the code's name, and a plain
    // ok reply where a listing is expected is a protocol error.
    const Case cases[] = {
        {errorReply(20, "Vendor administration required"), TARVO_EUNAUTHORIZED, "Vendor administration required"},
        {errorReply(4, nullptr), TARVO_EUNAUTHORIZED, "unauthorizedCommand"},
        {okReplyBytes(), TARVO_EPROTOCOL, "Invalid TARVO reply."},
    };
    Scripted s;
    for (const Case &c : cases) {
        // Each case starts from a fresh one-entry vector marked "kept", so each refusal is checked
        // on its own.
        std::vector<tarvo_eVaultAdminInfo> infos(1);
        infos[0].id = "kept";
        EXPECT_EQ(s.exchange(c.reply, [&] { return tarvo_getevaultsinfoA(&infos, ""); }), c.result);
        EXPECT_EQ(lastError(), c.text);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].id, "kept");
    }
}

// The calls that confirm with the key: without one nothing is sent; the
// vendor's creation needs a ticket from the server first.
TEST(TarvoAdminScripted, KeyAndTicketComeFirst)
{
    inChild([] {
        ::setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1);
        ASSERT_EQ(tarvo_inittarvo(false), 0);
        Scripted s;
        tarvo_eVaultAdminInfo info;
        std::string ticket = "kept";
        EXPECT_EQ(tarvo_createevault(info, 0, &ticket, 200), TARVO_ENOTOKEN);
        EXPECT_EQ(tarvo_setevaultinfoA("ev-1", info, 200), TARVO_ENOTOKEN);
        EXPECT_EQ(tarvo_renamevendor("n", 200), TARVO_ENOTOKEN);
        EXPECT_EQ(tarvo_adminauth(nullptr, nullptr, 200, nullptr, nullptr), TARVO_ENOTOKEN);
        // No request reached the server for any of the four calls, and the ticket output was left
        // as it was.
        EXPECT_EQ(s.requestCount(), 0u);
        EXPECT_EQ(ticket, "kept");
        // A refused ticket request: its code, and no vendor request.
        EXPECT_EQ(s.exchange(errorReply(3, "Already authorized"), [&] { return tarvo_createvendor(&ticket, "n", 0); }),
                  TARVO_EALREADYAUTH);
        EXPECT_EQ(s.v1().present, RequestTarvoV1_PR_ticket);
        // An ok reply where a ticket is expected gives TARVO_EGENERAL; the count of 2 is one
        // ticket request per createvendor call, and no vendor request follows either one.
        EXPECT_EQ(s.exchange(okReplyBytes(), [&] { return tarvo_createvendor(&ticket, "n", 0); }), TARVO_EGENERAL);
        EXPECT_EQ(s.requestCount(), 2u);
        EXPECT_EQ(ticket, "kept");
        tarvo_cleanup();
    });
}

}  // namespace
