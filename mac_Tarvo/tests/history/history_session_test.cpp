// A session scripted against the simulated storage server as the
// application's operations leave it in the storage (an upload, a copy, a
// move, a trash, a rename and a delete, each under its pending names), its
// vault history read back through the storage library and the bridge's
// conversion, and shown as "Copy as Text" gives it: the grouped tree and
// the plain list, compared with a fixture checked by hand.
#include "HistoryCollection.h"
#include "TarvoLib.h"
#include "tarvo.h"

#include "wire_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

extern "C" {
#include "CreateFileCommandV2.h"
}

using namespace halvane::history;
using namespace tarvod;
using namespace tarvod::test;

namespace {

// The model's record, not the bridge's entry of the same name.
using halvane::history::TarvoHistoryRecord;

constexpr int64_t kT0 = 1700000000;

struct Session {
    StateDir dir;
    std::unique_ptr<RunningServer> server;
    std::unique_ptr<Client> client;
    long sid = 1;

    Session()
    {
        Storage storage(dir.path() + "/users/default/files");
        EXPECT_FALSE(storage.makeDir("/Private"));
        // Connections start authorised (the library reads without a key), and
        // a login is still taken and recorded.
        server = std::make_unique<RunningServer>(dir.path());
        client = std::make_unique<Client>(server->port());
    }

    Control &control() { return server->server().control(); }
    void at(int64_t second) { control().setTime(kT0 + second); }

    std::string ask(const Bytes &request, std::optional<long> tid = std::nullopt)
    {
        EXPECT_TRUE(client->send(envelopeOf(sid++, tid, request)));
        return outcome(client->receive());
    }
    static asn1::Value<Request_t> v1(RequestTarvoV1_PR which)
    {
        auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
        r->present = Request_PR_tarvov1;
        r->choice.tarvov1.present = which;
        return r;
    }
    void login()
    {
        ASSERT_TRUE(client->send(envelopeOf(sid++, std::nullopt, encodeRequest(v1(RequestTarvoV1_PR_ticket)))));
        const Bytes ticket = client->receive();
        auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, ticket.data(), ticket.size());
        ASSERT_TRUE(envelope.ok() && envelope.value->transparentID);
        const long tid = *envelope.value->transparentID;
        EXPECT_NE(ask(encodeRequest(v1(RequestTarvoV1_PR_auth)), tid).rfind("error", 0), 0u);
    }
    void mkdir(const std::string &path)
    {
        auto r = v1(RequestTarvoV1_PR_mkdir);
        setText(r->choice.tarvov1.choice.mkdir.path, path);
        EXPECT_EQ(ask(encodeRequest(r)), "ok") << path;
    }
    void rm(const std::string &path)
    {
        auto r = v1(RequestTarvoV1_PR_rm);
        setText(r->choice.tarvov1.choice.rm.path, path);
        EXPECT_EQ(ask(encodeRequest(r)), "ok") << path;
    }
    void rename(const std::string &from, const std::string &to)
    {
        auto r = v1(RequestTarvoV1_PR_rename);
        setText(r->choice.tarvov1.choice.rename.oldpath, from);
        setText(r->choice.tarvov1.choice.rename.newpath, to);
        EXPECT_EQ(ask(encodeRequest(r)), "ok") << from << " -> " << to;
    }
    void create(const std::string &path, size_t bytes, long realsize)
    {
        auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
        r->present = Request_PR_tarvov2;
        r->choice.tarvov2.present = RequestTarvoV2_PR_create;
        CreateFileCommandV2_t &c = r->choice.tarvov2.choice.create;
        setText(c.path, path);
        const Bytes data = pattern(bytes, 3);
        asn1::setOctets(c.data, data.data(), data.size());
        const Bytes key = pattern(16, 4);
        asn1::setOctets(c.key, key.data(), key.size());
        c.realsize = number(realsize);
        EXPECT_EQ(ask(encodeRequest(r)), "ok") << path;
    }
    void write(const std::string &path, size_t bytes, long offset)
    {
        EXPECT_EQ(ask(writeRequest(false, path, pattern(bytes, 5), offset, std::nullopt)), "ok") << path;
    }
    void read(const std::string &path)
    {
        const std::string got = ask(readRequest(false, path, std::nullopt, std::nullopt));
        EXPECT_EQ(got.rfind("error", 0), std::string::npos) << path << ": " << got;
    }
};

// What the storage keeps of the user's actions, in the order the
// application's operations make the requests.
void runSession(Session &s)
{
    s.at(0);
    s.login();
    s.at(5);
    s.mkdir("/Private/Docs");

    // Upload of a local file: the placeholder, the file, its data, the
    // placeholder removed.
    s.at(100);
    s.create("/Private/Docs/~.<:home:me:~:@u7>~.report.pdf", 16, 8);
    s.at(101);
    s.create("/Private/Docs/report.pdf", 0, 0);
    s.write("/Private/Docs/report.pdf", 2048, 0);
    s.at(102);
    s.rm("/Private/Docs/~.<:home:me:~:@u7>~.report.pdf");

    // Copy into another folder: read, a placeholder that takes the data,
    // renamed to its final name.
    s.at(200);
    s.mkdir("/Private/Backup");
    s.at(205);
    s.read("/Private/Docs/report.pdf");
    s.create("/Private/Backup/~.<:Docs:~:@c8>~.report.pdf", 0, 0);
    s.at(206);
    s.write("/Private/Backup/~.<:Docs:~:@c8>~.report.pdf", 2048, 0);
    s.at(207);
    s.rename("/Private/Backup/~.<:Docs:~:@c8>~.report.pdf", "/Private/Backup/report.pdf");

    // Move through a pending name.
    s.at(300);
    s.mkdir("/Private/Archive");
    s.at(305);
    s.rename("/Private/Backup/report.pdf", "/Private/Archive/~.<:Backup:~:mv9>~.report.pdf");
    s.rename("/Private/Archive/~.<:Backup:~:mv9>~.report.pdf", "/Private/Archive/report.pdf");

    // Into the trash, under a name that records where it came from.
    s.at(330);
    s.mkdir("/Private/.Trash");
    s.rename("/Private/Archive/report.pdf", "/Private/.Trash/~.<:Archive:~:+t10>~.report.pdf");
    s.at(331);
    s.rename("/Private/.Trash/~.<:Archive:~:+t10>~.report.pdf", "/Private/.Trash/~.<:Archive:~:mv10>~.report.pdf");

    // A safe rename, then a delete.
    s.at(500);
    s.rename("/Private/Docs/report.pdf", "/Private/Docs/~.<report.pdf:rn>~.summary.pdf");
    s.rename("/Private/Docs/~.<report.pdf:rn>~.summary.pdf", "/Private/Docs/summary.pdf");
    s.at(600);
    s.rm("/Private/Docs/summary.pdf");
}

// The rows as the window copies them, children after their row (every
// group expanded).
std::string dump(const HistoryCollection &c, bool full)
{
    std::string out;
    const TarvoHistoryRowContext context = c.rowContext();
    std::function<void(const TarvoHistoryNodePtr &)> walk = [&](const TarvoHistoryNodePtr &node) {
        out += TarvoHistoryTextForNode(*node, true, full, context);
        for (const TarvoHistoryNodePtr &child : node->childNodes())
            walk(child);
    };
    if (c.collection)
        for (const TarvoHistoryNodePtr &row : *c.collection)
            walk(row);
    return out;
}

std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(HISTORY_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HistorySession, AScriptedSessionReadsBackAsTheFixture)
{
    Session s;
    ASSERT_TRUE(s.server->started());
    ASSERT_TRUE(s.client->connected());
    runSession(s);
    if (::testing::Test::HasFailure())
        return;

    // Read back through the storage library as the bridge does.
    ASSERT_EQ(tarvo_inittarvo(false), 0) << tarvo_get_last_error();
    ASSERT_EQ(tarvo_connect("localhost", std::to_string(s.server->port()).c_str(), "127.0.0.1"), 0)
        << tarvo_get_last_error();
    std::vector<tarvo_HistoryRecord> raw;
    ASSERT_EQ(tarvo_getevaulthistory("Private", &raw, 0, 0), 0) << tarvo_get_last_error();
    tarvo_close();
    tarvo_cleanup();
    // Each step hands its entries over to the next, as the window's read does.
    std::vector<::TarvoHistoryEntry> converted;
    ASSERT_TRUE(convert_eHistoryRecords(std::move(raw), &converted));

    HistoryCollection c([](auto &&...) {}, {}, 12, [] { return TarvoDateFromSeconds(kT0 + 3600); });
    c.historyVaultName = "Private";
    for (::TarvoHistoryEntry &entry : converted)
        c.historyRecords.push_back(TarvoHistoryRecord::record(std::move(entry)));
    c.show_DateFrom = TarvoDateFromSeconds(kT0 - 3600);
    c.show_DateTo = TarvoDateFromSeconds(kT0 + 3600);
    c.showHiddenItems = false;

    c.initHistoryCollection();
    c.createHistoryCollection();
    const std::string grouped = dump(c, false);
    c.planeView = true;
    c.createHistoryCollection();
    const std::string plain = dump(c, false);
    const std::string records = dump(c, true);

    EXPECT_EQ(grouped, fixture("session-grouped.txt")) << grouped;
    EXPECT_EQ(plain, fixture("session-plain.txt")) << plain;
    EXPECT_EQ(records, fixture("session-records.txt")) << records;
}

}  // namespace
