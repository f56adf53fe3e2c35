// Authentications of a client without windows: the key in the reader of a
// private pcscd, the simulated front end that authenticates the service
// ticket, and the client's access-code function, which here answers only
// when the test lets it (a user still typing the code). Two
// authentications started at once must not end the process, and a start
// must never wait for the user: the agent thread starts them too, and
// waiting there would stall every session of the library.
#include <gtest/gtest.h>

#include <halvane/key_rig.h>
#include <halvane/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/basic_session.h"
#include "protocol/session.h"
#include "xtarvo.h"
#include "xtarvod/server.h"

using namespace std::chrono_literals;

namespace {

constexpr char kCode[] = "Xtarvo2026";
// The service-provider name as the server announces it; ":p:" asks for
// the code.
constexpr char kSpName[] = "XtarvoShop:p:0000002b";
constexpr int kAuthenticated = 100;

// The client's access-code function: each call waits until the test has
// let that many answers through, then types the code.
class Typist {
public:
    static int answer(void *self, const char *service, char *code, size_t size)
    {
        return static_cast<Typist *>(self)->type(service, code, size);
    }
    void allow(int answers)
    {
        std::lock_guard<std::mutex> guard(lock_);
        allowed_ = answers;
        cond_.notify_all();
    }
    int asked()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_;
    }
    std::vector<std::string> services()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return services_;
    }

private:
    int type(const char *service, char *code, size_t size)
    {
        std::unique_lock<std::mutex> guard(lock_);
        const int turn = ++asked_;
        services_.push_back(service ? service : "");
        cond_.wait(guard, [&] { return allowed_ >= turn; });
        std::snprintf(code, size, "%s", kCode);
        return 0;
    }
    std::mutex lock_;
    std::condition_variable cond_;
    int asked_ = 0;
    int allowed_ = 0;
    std::vector<std::string> services_;
};

struct Outcome {
    int code;
    void *userData;
    std::string text;
};

std::mutex outcomesLock;
std::vector<Outcome> outcomes;

void onComplete(xtarvo_session *s)
{
    std::lock_guard<std::mutex> guard(outcomesLock);
    outcomes.push_back(
        {s->code, s->user_data, s->code < 0 && s->result ? static_cast<const char *>(s->result) : std::string()});
}

size_t completed()
{
    std::lock_guard<std::mutex> guard(outcomesLock);
    return outcomes.size();
}

// An operation that needs nothing but an authenticated ticket: it reports
// kAuthenticated once the ticket is there (failures report themselves).
class NeedsTicket : public XtarvoBasicSession {
public:
    NeedsTicket(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    void onAuth(const char *ticket) override
    {
        tickets.push_back(ticket ? ticket : "");
        report_done(kAuthenticated);
    }
    std::vector<std::string> tickets;
};

// A request that needs no login: done once the server answered it.
constexpr int kPinged = 101;
class Ping : public XtarvoBasicSession {
public:
    Ping(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long, ReplyTarvoV3_t *) override
    {
        report_done(kPinged);
        return 1;
    }
};

// Starts an authentication from an idle handler, which runs on the agent
// thread, once.
constexpr int kNotYet = -1000;
struct OnAgent {
    explicit OnAgent(NeedsTicket *o) : object(o) {}
    static void run(void *data)
    {
        auto *self = static_cast<OnAgent *>(data);
        vexlora_remove_idle_handler(run, data);
        self->rc = self->object->start_auth(kSpName);
    }
    NeedsTicket *object;
    std::atomic<int> rc{kNotYet};
};

// A started operation as the library holds it: the caller's handle and the
// completion's reference.
NeedsTicket *newOperation(xtarvo_session **s, void *userData)
{
    auto *object = new NeedsTicket(s, userData);
    object->add_ref();
    return object;
}

// The rig of one test: key, front end, server, the library initialised and
// the typist set as the access-code function.
template <class Body> void withWindowlessLogin(Body body)
{
    halvane::test::runWithKeyRig([&](const std::string &) {
        halvane::test::KeyRig::Options options;
        options.accessCode = kCode;
        halvane::test::KeyRig rig(options);
        ASSERT_TRUE(rig.ready()) << rig.logs();
        xtarvod::Options serverOptions;
        serverOptions.pkiDir = TEST_PKI_DIR;
        xtarvod::Server server(serverOptions);
        ASSERT_TRUE(server.start());
        outcomes.clear();
        ASSERT_EQ(xtarvo_init("localhost", std::to_string(server.port()).c_str(), onComplete), 0);
        Typist typist;
        ASSERT_EQ(xtarvo_set_access_code_function(Typist::answer, &typist), 0);
        body(typist, rig);
        // Whatever the body left waiting for the user gets its answer, so
        // nothing holds the library's end.
        typist.allow(1000);
        xtarvo_set_access_code_function(nullptr, nullptr);
        xtarvo_deinit();
        server.stop();
    });
}

// A start on a thread of its own: true once it returned, within the limit.
class Starter {
public:
    Starter(NeedsTicket *object)
        : thread_([this, object] {
              rc_ = object->start_auth(kSpName);
              done_ = true;
          })
    {}
    ~Starter() { thread_.join(); }
    bool returned(std::chrono::milliseconds limit)
    {
        return halvane::test::waitFor([&] { return done_.load(); }, limit);
    }
    int rc() const { return rc_; }

private:
    std::atomic<bool> done_{false};
    int rc_ = -1;
    std::thread thread_;
};

// Two started operations, each of a session of its own and marked by user
// data of its own.
struct TwoLogins {
    TwoLogins() = default;
    TwoLogins(const TwoLogins &) = delete;
    TwoLogins &operator=(const TwoLogins &) = delete;

    int firstMark = 0, secondMark = 0;
    xtarvo_session *a = nullptr, *b = nullptr;
    NeedsTicket *first = newOperation(&a, &firstMark);
    NeedsTicket *second = newOperation(&b, &secondMark);

    // Checks that both got a ticket of the service, each its own completion.
    void expectBothAuthenticated(halvane::test::KeyRig &rig);
    // The sessions' handles given back.
    void free()
    {
        xtarvo_free(a);
        xtarvo_free(b);
    }
};

void TwoLogins::expectBothAuthenticated(halvane::test::KeyRig &rig)
{
    ASSERT_TRUE(halvane::test::waitFor([] { return completed() >= 2; }, 60000ms)) << rig.logs();
    std::lock_guard<std::mutex> guard(outcomesLock);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Outcome &o : outcomes) {
        EXPECT_EQ(o.code, kAuthenticated) << o.text << "\n" << rig.logs();
        EXPECT_TRUE(o.userData == &firstMark || o.userData == &secondMark);
    }
    EXPECT_NE(outcomes[0].userData, outcomes[1].userData);
    for (NeedsTicket *o : {first, second}) {
        ASSERT_EQ(o->tickets.size(), 1u);
        EXPECT_EQ(o->tickets[0].rfind("XtarvoShop:", 0), 0u);
        EXPECT_NE(o->tickets[0], kSpName);
    }
}

}  // namespace

TEST(XtarvoAccessCode, TwoAuthenticationsStartedTogetherFromTwoThreadsBothComplete)
{
    withWindowlessLogin([](Typist &typist, halvane::test::KeyRig &rig) {
        TwoLogins logins;
        NeedsTicket *first = logins.first;
        NeedsTicket *second = logins.second;
        {
            // Both start while no code has been typed: neither start may
            // wait for the user, nor may the two end the process.
            Starter one(first), two(second);
            const bool returned = one.returned(10000ms) && two.returned(10000ms);
            EXPECT_TRUE(returned) << "a start waited for the user's code";
            typist.allow(1000);  // lets a start that waited go on
            ASSERT_TRUE(returned);
            EXPECT_EQ(one.rc(), 0);
            EXPECT_EQ(two.rc(), 0);
        }
        logins.expectBothAuthenticated(rig);
        // One authentication at a time: each asked for its own code.
        EXPECT_EQ(typist.asked(), 2);
        EXPECT_EQ(typist.services(), (std::vector<std::string>{"XtarvoShop", "XtarvoShop"}));
        logins.free();
    });
}

TEST(XtarvoAccessCode, SecondAuthenticationOnTheAgentThreadNeverWaitsForTheFirstCode)
{
    withWindowlessLogin([](Typist &typist, halvane::test::KeyRig &rig) {
        TwoLogins logins;
        NeedsTicket *first = logins.first;
        NeedsTicket *second = logins.second;
        ASSERT_EQ(first->start_auth(kSpName), 0);
        // The first authentication now waits for the user's code.
        ASSERT_TRUE(halvane::test::waitFor([&] { return typist.asked() == 1; }, 60000ms)) << rig.logs();

        // A command whose ticket expired starts the second on the agent
        // thread, as the library's own requests do.
        OnAgent onAgent{second};
        vexlora_add_idle_handler(OnAgent::run, &onAgent);
        const bool returned = halvane::test::waitFor([&] { return onAgent.rc.load() != kNotYet; }, 10000ms);
        EXPECT_TRUE(returned) << "the agent thread waited for the user's code";
        if (returned) {
            EXPECT_EQ(onAgent.rc.load(), 0);
            // The agent goes on serving the connection meanwhile: a
            // request sent now is answered while the user still types.
            int pingMark = 0;
            xtarvo_session *p = nullptr;
            auto *ping = new Ping(&p, &pingMark);
            ping->add_ref();
            NULL_t none = 0;
            ASSERT_EQ(ping->send_request(RequestTarvoV3_PR_getsrvoptions, &none, sizeof none, ReplyTarvoV3_PR_options,
                                         nullptr),
                      0);
            EXPECT_TRUE(halvane::test::waitFor([] { return completed() >= 1; }, 30000ms));
            {
                std::lock_guard<std::mutex> guard(outcomesLock);
                ASSERT_EQ(outcomes.size(), 1u);
                EXPECT_EQ(outcomes[0].code, kPinged);
                EXPECT_EQ(outcomes[0].userData, &pingMark);
                outcomes.clear();
            }
            EXPECT_EQ(typist.asked(), 1);  // the first code is still being typed
            xtarvo_free(p);
        }
        typist.allow(1000);
        ASSERT_TRUE(halvane::test::waitFor([&] { return onAgent.rc.load() != kNotYet; }, 60000ms));
        logins.expectBothAuthenticated(rig);
        EXPECT_EQ(typist.asked(), 2);
        logins.free();
    });
}
