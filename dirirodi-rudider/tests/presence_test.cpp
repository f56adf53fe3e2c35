// Reader and key presence against a scripted reader service: which readers
// are listed and probed, which presence signal each poll sends, the error
// and recovery signals, and the key-removed action.
#include <QSignalSpy>

#include <QElapsedTimer>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "key/dashboardtokeninfo.h"
#include "support.h"

namespace {

// The scripted reader service: the readers it lists, which hold a card,
// and the results it gives.
struct Script {
    // A non-success code here makes the matching fake return it at once, before any other step.
    LONG establish = SCARD_S_SUCCESS;
    LONG list = SCARD_S_SUCCESS;
    std::vector<std::string> readers;
    // A reader missing from this map counts as empty: fakeStatus reads it with operator[], which
    // inserts false.
    std::map<std::string, bool> card;
    // Readers whose status call returns this code instead of reporting a state.
    std::map<std::string, LONG> statusResult;
    // Contexts the service no longer knows (it restarted).
    std::set<SCARDCONTEXT> dead;
    // What was asked.
    std::vector<std::string> probed;
    int established = 0, released = 0;
    // Handles are given out counting up from 100, so every context ever made is distinct.
    SCARDCONTEXT next = 100;
    // Contexts that were established and not yet released. The leak checks compare this list's
    // size.
    std::vector<SCARDCONTEXT> live;
};
// The fakes are plain function pointers without user data, so they share this one global. SetUp
// and each table row reset it.
Script script;

// A scripted failure returns before counting, so `established` counts only contexts actually
// handed out.
LONG fakeEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context)
{
    if (script.establish != SCARD_S_SUCCESS)
        return script.establish;
    ++script.established;
    *context = script.next++;
    script.live.push_back(*context);
    return SCARD_S_SUCCESS;
}
LONG fakeRelease(SCARDCONTEXT context)
{
    ++script.released;
    // Releasing a context also counts when it is no longer in `live`.
    std::erase(script.live, context);
    return SCARD_S_SUCCESS;
}
// A context in `dead` still counts as valid here. Only fakeList rejects it.
LONG fakeIsValid(SCARDCONTEXT context)
{
    return std::find(script.live.begin(), script.live.end(), context) != script.live.end()
        ? SCARD_S_SUCCESS
        : static_cast<LONG>(SCARD_E_INVALID_HANDLE);
}
// Builds the reader list as names each ended by a NUL, plus one more NUL. For example, {"R1","R2"}
// gives "R1\0R2\0\0", 7 bytes. If *length is smaller, the fake reports the size it needs together
// with SCARD_E_INSUFFICIENT_BUFFER.
LONG fakeList(SCARDCONTEXT context, LPCSTR, LPSTR buffer, LPDWORD length)
{
    if (script.dead.count(context))
        return SCARD_E_INVALID_HANDLE;
    if (script.list != SCARD_S_SUCCESS)
        return script.list;
    std::string multi;
    for (const std::string &name : script.readers)
        multi += name + '\0';
    multi += '\0';
    if (multi.size() > *length) {
        *length = static_cast<DWORD>(multi.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    memcpy(buffer, multi.data(), multi.size());
    *length = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}
LONG fakeStatus(SCARDCONTEXT, DWORD, SCARD_READERSTATE *states, DWORD count)
{
    // Checks that the code under test asks about one reader at a time, starting from an unaware
    // state.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(states[0].dwCurrentState, static_cast<DWORD>(SCARD_STATE_UNAWARE));
    const std::string name = states[0].szReader;
    script.probed.push_back(name);
    if (script.statusResult.count(name))
        return script.statusResult[name];
    // The state is reported as changed, plus present or empty depending on the scripted card.
    states[0].dwEventState = SCARD_STATE_CHANGED | (script.card[name] ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY);
    return SCARD_S_SUCCESS;
}

// These fakes are handed to each DashboardTokenInfo in place of the real reader service.
const PcscApi kFake{&fakeEstablish, &fakeRelease, &fakeIsValid, &fakeList, &fakeStatus};

// The signals of one poll, in the order they came.
struct Recorder {
    explicit Recorder(DashboardTokenInfo &info)
    {
        // Each handler records its signal's name, so a test compares the exact order of one or
        // more polls.
        QObject::connect(&info, &DashboardTokenInfo::tokenFound, [this] { signals_.push_back("tokenFound"); });
        QObject::connect(&info, &DashboardTokenInfo::noTokenFound, [this] { signals_.push_back("noTokenFound"); });
        QObject::connect(&info, &DashboardTokenInfo::readersFound, [this](const QStringList &list) {
            signals_.push_back("readersFound");
            // Only the latest list is kept.
            readers = list;
        });
        QObject::connect(&info, &DashboardTokenInfo::SmartCardError, [this] { signals_.push_back("SmartCardError"); });
        QObject::connect(&info, &DashboardTokenInfo::SmartCardNoError,
                         [this] { signals_.push_back("SmartCardNoError"); });
    }
    // Swapping leaves the record empty, so the next take() returns only the signals sent after
    // this one.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(signals_);
        return out;
    }
    QStringList readers;

private:
    std::vector<std::string> signals_;
};

using Signals = std::vector<std::string>;

class PresenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dashboard::test::app();
        script = Script{};
    }
};

// Each row holds the scripted readers and cards, the signals of one poll, the readers reported,
// and the readers whose state was asked.
TEST_F(PresenceTest, EachPollSendsThePresentSituation)
{
    const struct {
        const char *what;
        std::vector<std::string> readers;
        std::map<std::string, bool> card;
        Signals expected;
        QStringList listed;
        std::vector<std::string> probed;
    } cases[] = {
        {"no reader", {}, {}, {"noTokenFound"}, {}, {}},
        {"a key in the only reader", {"R1"}, {{"R1", true}}, {"tokenFound"}, {"R1"}, {"R1"}},
        {"an empty reader", {"R1"}, {}, {"readersFound"}, {"R1"}, {"R1"}},
        {"only the empty virtual reader",
         {"Vexlor Virtual Card Reader 0"},
         {},
         {"noTokenFound"},
         {},
         {"Vexlor Virtual Card Reader 0"}},
        {"a card in the virtual reader",
         {"Vexlor Virtual Card Reader 0"},
         {{"Vexlor Virtual Card Reader 0", true}},
         {"tokenFound"},
         {},
         {"Vexlor Virtual Card Reader 0"}},
        {"the prefix elsewhere in a name is listed",
         {"USB Vexlor Virtual Card Reader"},
         {},
         {"readersFound"},
         {"USB Vexlor Virtual Card Reader"},
         {"USB Vexlor Virtual Card Reader"}},
        {"a key in the second of three readers: the third is listed, not probed",
         {"R1", "R2", "R3"},
         {{"R2", true}},
         {"tokenFound"},
         {"R1", "R2", "R3"},
         {"R1", "R2"}},
        {"UTF-8 names",
         {"Lecteur \xc3\xa9tiquette"},
         {},
         {"readersFound"},
         {QString::fromUtf8("Lecteur \xc3\xa9tiquette")},
         {"Lecteur \xc3\xa9tiquette"}},
    };
    for (const auto &c : cases) {
        script = Script{};
        script.readers = c.readers;
        script.card = c.card;
        // The third argument is true only in the threaded test below. Here each poll is an
        // explicit search() call.
        DashboardTokenInfo info(nullptr, kFake, false);
        Recorder recorder(info);
        info.search();
        EXPECT_EQ(recorder.take(), c.expected) << c.what;
        // When a key is found, the reader list comes from getReadersAndTokens, which scans again.
        // Halving the probes drops that second scan. For example, with the key in R2 of three
        // readers, the probes are R1, R2, R1, R2, and halving leaves R1, R2.
        if (c.expected == Signals{"tokenFound"}) {
            QStringList readers;
            bool present = false;
            ASSERT_TRUE(info.getReadersAndTokens(readers, present)) << c.what;
            EXPECT_TRUE(present) << c.what;
            EXPECT_EQ(readers, c.listed) << c.what;
            script.probed.resize(script.probed.size() / 2);
        } else {
            EXPECT_EQ(recorder.readers, c.listed) << c.what;
        }
        EXPECT_EQ(script.probed, c.probed) << c.what;
        // tokenSeen is set exactly when the poll found a key.
        EXPECT_TRUE(info.tokenSeen == (c.expected == Signals{"tokenFound"})) << c.what;
    }
}

// Twelve readers with the key in R11: only R1 to R10 are listed and probed, so the poll reports
// readersFound.
TEST_F(PresenceTest, OnlyTheFirstTenReadersCount)
{
    for (int i = 1; i <= 12; ++i)
        script.readers.push_back("R" + std::to_string(i));
    script.card["R11"] = true;
    DashboardTokenInfo info(nullptr, kFake, false);
    Recorder recorder(info);
    info.search();
    EXPECT_EQ(recorder.take(), Signals{"readersFound"}) << "the key in the eleventh reader is never seen";
    EXPECT_EQ(recorder.readers.size(), 10);
    EXPECT_EQ(recorder.readers.last(), "R10");
    EXPECT_EQ(script.probed.size(), 10u);
}

// The status call for R1 times out, so R1 counts as empty and R2's key is still found. With R1
// alone, the poll reports an empty reader and no error.
TEST_F(PresenceTest, AReaderWhoseStateCannotBeReadCountsAsEmpty)
{
    script.readers = {"R1", "R2"};
    script.statusResult["R1"] = SCARD_E_TIMEOUT;
    script.card["R2"] = true;
    DashboardTokenInfo info(nullptr, kFake, false);
    Recorder recorder(info);
    info.search();
    EXPECT_EQ(recorder.take(), Signals{"tokenFound"}) << "the scan goes on with the next reader";

    script.readers = {"R1"};
    info.search();
    EXPECT_EQ(recorder.take(), Signals{"readersFound"});
}

TEST_F(PresenceTest, NoServiceAndNoReadersAreNormalStates)
{
    // A missing service when making the context, and an empty reader list, each give noTokenFound
    // on every poll without setting the error flag.
    for (const LONG code : {static_cast<LONG>(SCARD_E_NO_SERVICE), static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)}) {
        script = Script{};
        (code == static_cast<LONG>(SCARD_E_NO_SERVICE) ? script.establish : script.list) = code;
        DashboardTokenInfo info(nullptr, kFake, false);
        Recorder recorder(info);
        info.search();
        info.search();
        EXPECT_EQ(recorder.take(), (Signals{"noTokenFound", "noTokenFound"})) << std::hex << code;
        EXPECT_FALSE(info.scardErrorReported);
    }
}

// The first failing poll sends SmartCardError ahead of noTokenFound, and later failing polls send
// only noTokenFound. The first good poll sends SmartCardNoError ahead of tokenFound, and later
// ones send only tokenFound.
TEST_F(PresenceTest, FailuresReportTheErrorOnceAndTheRecoveryOnce)
{
    // Each way a scan fails: the context, the listing, names that do not
    // fit, a listing that is empty yet successful.
    const struct {
        const char *what;
        LONG establish, list;
        std::vector<std::string> readers;
    } cases[] = {
        {"context", static_cast<LONG>(SCARD_F_COMM_ERROR), SCARD_S_SUCCESS, {"R1"}},
        {"listing", SCARD_S_SUCCESS, static_cast<LONG>(SCARD_E_NO_MEMORY), {"R1"}},
        {"names over 1024 bytes", SCARD_S_SUCCESS, SCARD_S_SUCCESS, {std::string(600, 'a'), std::string(600, 'b')}},
    };
    for (const auto &c : cases) {
        script = Script{};
        script.establish = c.establish;
        script.list = c.list;
        script.readers = c.readers;
        DashboardTokenInfo info(nullptr, kFake, false);
        Recorder recorder(info);
        info.search();
        info.search();
        info.search();
        EXPECT_EQ(recorder.take(), (Signals{"SmartCardError", "noTokenFound", "noTokenFound", "noTokenFound"}))
            << c.what;
        script.establish = SCARD_S_SUCCESS;
        script.list = SCARD_S_SUCCESS;
        script.readers = {"R1"};
        script.card["R1"] = true;
        info.search();
        info.search();
        EXPECT_EQ(recorder.take(), (Signals{"SmartCardNoError", "tokenFound", "tokenFound"})) << c.what;
    }
}

// No card is scripted, so each working poll sends readersFound.
TEST_F(PresenceTest, OneContextServesWhileItWorksAndNoneIsLeaked)
{
    script.readers = {"R1"};
    {
        DashboardTokenInfo info(nullptr, kFake, false);
        Recorder recorder(info);
        for (int i = 0; i < 5; ++i)
            info.search();
        EXPECT_EQ(script.established, 1);
        EXPECT_EQ(script.live.size(), 1u);

        // The service restarted: the old context no longer works; a new one
        // is made within the same poll, which succeeds without an error.
        script.dead.insert(script.live.front());
        // Listing fails on the dead context. The old context is released and a new one made, and
        // the same poll still reports readersFound.
        info.search();
        EXPECT_EQ(script.established, 2);
        EXPECT_EQ(script.released, 1);
        EXPECT_EQ(script.live.size(), 1u);

        // The service gone: no readers, no error, and nothing held.
        script.dead.insert(script.live.front());
        script.establish = SCARD_E_NO_SERVICE;
        // Listing fails and no new context can be made, so the old one is released and nothing
        // stays held.
        info.search();
        EXPECT_TRUE(script.live.empty());
        // Seven signals: five readersFound for the first polls, one for the restart poll, and
        // noTokenFound for the poll without a service.
        EXPECT_EQ(recorder.take(),
                  (Signals{"readersFound", "readersFound", "readersFound", "readersFound", "readersFound",
                           "readersFound", "noTokenFound"}));
        script.establish = SCARD_S_SUCCESS;
        info.search();
        EXPECT_EQ(script.live.size(), 1u);
    }
    EXPECT_TRUE(script.live.empty()) << "the last context goes with the object";
}

// Removal option 2 maps to "logoff". The action starts only after a key has been seen, on the
// twelfth poll in a row without a key.
TEST_F(PresenceTest, KeyRemovedActionFiresOnceOnTheTwelfthKeylessPoll)
{
    script.readers = {"R1"};
    DashboardTokenInfo info(nullptr, kFake, false);
    std::vector<std::pair<QString, QStringList>> started;
    // Replaces the real program start, so the test only records what would run.
    info.startAction = [&](const QString &program, const QStringList &arguments) {
        started.emplace_back(program, arguments);
    };
    info.removalOption = 2;

    // Nothing before a key was seen.
    for (int i = 0; i < 20; ++i)
        info.search();
    EXPECT_TRUE(started.empty());

    script.card["R1"] = true;
    info.search();
    script.card["R1"] = false;
    // A key that reappears after eleven keyless polls starts the count again.
    for (int i = 0; i < 11; ++i)
        info.search();
    EXPECT_TRUE(started.empty()) << "eleven keyless polls are not enough";
    // A key that comes back resets the count.
    script.card["R1"] = true;
    info.search();
    script.card["R1"] = false;
    for (int i = 0; i < 11; ++i)
        info.search();
    EXPECT_TRUE(started.empty());
    // The twelfth keyless poll after the key's return.
    info.search();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].first.endsWith("/scripts/tokenremoved.bat")) << started[0].first.toStdString();
    EXPECT_EQ(started[0].second, QStringList{"logoff"}) << "the word is an argument of its own";
    // Thirty more keyless polls start nothing more, because the action fires once per removal.
    for (int i = 0; i < 30; ++i)
        info.search();
    EXPECT_EQ(started.size(), 1u) << "once per removal";

    // With the option at 0, as everywhere in the suite, nothing ever starts.
    info.removalOption = 0;
    script.card["R1"] = true;
    info.search();
    script.card["R1"] = false;
    for (int i = 0; i < 30; ++i)
        info.search();
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(PresenceTest, RemovalWords)
{
    // Options 1 to 3 have words, and any other value gives the empty string.
    EXPECT_EQ(strRemoval(1), "disconnect");
    EXPECT_EQ(strRemoval(2), "logoff");
    EXPECT_EQ(strRemoval(3), "disconnectAll");
    EXPECT_EQ(strRemoval(0), "");
    EXPECT_EQ(strRemoval(4), "");
}

TEST_F(PresenceTest, PollsRunOffTheGuiThreadEveryHalfSecond)
{
    script.readers = {"R1"};
    script.card["R1"] = true;
    Qt::HANDLE pollThread = nullptr;
    int polls = 0;
    {
        // Started before the polls can start, so that a slow start of this
        // thread cannot make them look faster than they are.
        QElapsedTimer timer;
        timer.start();
        // With true, the object polls by itself on its own thread, about every half second.
        DashboardTokenInfo info(nullptr, kFake, true);
        QObject receiver;
        // With receiver as the context object, the call is queued to receiver's thread, where the
        // check runs.
        QObject::connect(&info, &DashboardTokenInfo::tokenFound, &receiver, [&] {
            ++polls;
            EXPECT_EQ(QThread::currentThread(), receiver.thread()) << "signals reach the GUI thread queued";
        });
        // A direct connection runs in the emitting thread, so this records the thread the polls
        // run on.
        QObject::connect(
            &info, &DashboardTokenInfo::tokenFound, &info, [&] { pollThread = QThread::currentThreadId(); },
            Qt::DirectConnection);
        ASSERT_TRUE(dashboard::test::waitFor([&] { return polls >= 3; }, 60000));
        // 1300 ms leaves room below the expected 1.5 s for timer jitter, while still catching
        // polls that come much faster.
        EXPECT_GE(timer.elapsed(), 1300) << "three polls take about 1.5 s";
    }
    // After the scope ends, the destructor has run. The checks here see its effects.
    EXPECT_NE(pollThread, nullptr);
    EXPECT_NE(pollThread, QThread::currentThreadId());
    EXPECT_TRUE(script.live.empty()) << "the destructor stops the thread and releases the context";
}

}  // namespace
