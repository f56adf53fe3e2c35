// What the storage application's tests need of the simulated server: names
// with any bytes but "/", a rename onto a taken name refused, the login
// repeated on one connection, the vaults and root files the login lists,
// errors chosen per command and path, requests held at pause points, the
// request log, the tree dump and the history on the test's clock.
#include "wire_rig.h"

#include <chrono>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <halvane/program.h>

extern "C" {
#include "DirectoryEntry.h"
#include "FileKind.h"
#include "HistoryRecord.h"
}

using namespace tarvod;
using namespace tarvod::test;
namespace asn1 = halvane::asn1;
namespace fs = std::filesystem;

namespace {

// Success maps to unknownError, so a check expecting a particular code fails when the call
// succeeds.
Code codeOf(const std::optional<Failure> &f) { return f ? f->code : Code::unknownError; }

asn1::Value<Request_t> v1Request(RequestTarvoV1_PR which)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov1;
    r->choice.tarvov1.present = which;
    return r;
}

// Only rm, mkdir and getdir are handled. Any other choice records a test failure and encodes the
// request with no path set.
Bytes pathRequest(RequestTarvoV1_PR which, const std::string &path)
{
    auto r = v1Request(which);
    auto &u = r->choice.tarvov1.choice;
    switch (which) {
    case RequestTarvoV1_PR_rm:
        setText(u.rm.path, path);
        break;
    case RequestTarvoV1_PR_mkdir:
        setText(u.mkdir.path, path);
        break;
    case RequestTarvoV1_PR_getdir:
        setText(u.getdir.path, path);
        break;
    default:
        ADD_FAILURE() << "no path request " << which;
    }
    return encodeRequest(r);
}

Bytes bareRequest(RequestTarvoV1_PR which) { return encodeRequest(v1Request(which)); }

// tid stays empty when the envelope has none or cannot be decoded. reply keeps its constructed
// value when either layer fails to decode.
struct Decoded {
    std::optional<long> tid;
    asn1::Value<Reply_t> reply{asn_DEF_Reply};
};

// Decoding takes two steps: the BER Message envelope first, then the Reply held in its messageData
// octets.
Decoded decode(const Bytes &wire)
{
    Decoded d;
    auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, wire.data(), wire.size());
    if (!envelope.ok())
        return d;
    if (envelope.value->transparentID)
        d.tid = *envelope.value->transparentID;
    auto reply = asn1::berDecode<Reply_t>(asn_DEF_Reply, envelope.value->messageData.buf,
                                          static_cast<size_t>(envelope.value->messageData.size));
    if (reply.ok())
        d.reply = std::move(reply.value);
    return d;
}

// The names of a directory reply, "name/" for folders; empty when the
// reply is no directory.
std::set<std::string> namesOf(const Decoded &d)
{
    std::set<std::string> out;
    if (!d.reply || d.reply->present != Reply_PR_tarvov1 ||
        d.reply->choice.tarvov1.present != ReplyTarvoV1_PR_directory)
        return out;
    const auto &list = d.reply->choice.tarvov1.choice.directory.entries.list;
    for (int i = 0; i < list.count; ++i) {
        const DirectoryEntry_t &e = *list.array[i];
        // The name is copied by its byte count, so names with any bytes, including NUL, come
        // through whole.
        out.insert(std::string(reinterpret_cast<const char *>(e.filename.buf), static_cast<size_t>(e.filename.size)) +
                   (e.kind == FileKind_dir ? "/" : ""));
    }
    return out;
}

// ticket then auth on the client's connection; the auth reply.
Decoded logIn(Client &client, long sid)
{
    // The ticket request goes without a tid, and the tid from its reply is carried into the auth
    // envelope. auth uses sid + 1, which is why callers space their sids (10, 20).
    EXPECT_TRUE(client.send(envelopeOf(sid, std::nullopt, bareRequest(RequestTarvoV1_PR_ticket))));
    const Decoded ticket = decode(client.receive());
    EXPECT_TRUE(ticket.tid.has_value());
    EXPECT_TRUE(client.send(envelopeOf(sid + 1, ticket.tid, bareRequest(RequestTarvoV1_PR_auth))));
    return decode(client.receive());
}

// Sends with no tid and returns outcome's text for the reply, which the tests compare with "ok" or
// "error N".
std::string roundTrip(Client &client, long sid, const Bytes &request)
{
    EXPECT_TRUE(client.send(envelopeOf(sid, std::nullopt, request)));
    return outcome(client.receive());
}

const std::string kErrorExists = "error " + std::to_string(static_cast<long>(Code::fileExists));

// Everything on disk below a folder, as relative paths.
std::set<std::string> diskEntries(const std::string &folder)
{
    std::set<std::string> out;
    // The walk is recursive and yields both folders and files. A result of just {"v"} therefore
    // means nothing else is left below the folder.
    for (const auto &e : fs::recursive_directory_iterator(folder))
        out.insert(fs::relative(e.path(), folder).string());
    return out;
}

TEST(StorageNames, AnyBytesButSlashAreKeptAsGiven)
{
    StateDir dir;
    const std::string root = dir.path() + "/files";
    Storage storage(root);
    // At 300 'p' characters plus its frame, this name is longer than the 200- and 201-byte names
    // listed.
    const std::string longName = "~.<u:" + std::string(300, 'p') + ">~.report.pdf";
    const std::string names[] = {
        "~.<mv:12:notes>~.notes.txt",
        ":<>~|?*\\\"",
        ".hidden",
        "~.",
        ".Trash",
        "%25 off",
        "%" + std::string(150, 'q'),
        longName,
        "x.tarvod-tmp",
        "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
        " lead and trail ",
        std::string(200, 'a'),
        std::string(201, 'b'),
    };
    ASSERT_FALSE(storage.makeDir("/v"));
    ASSERT_FALSE(storage.makeDir("/v/" + longName + "-dir"));
    const Bytes data = pattern(32, 1);
    // Each name is created both in /v and inside the folder named after longName. A second create
    // of the same name must answer fileExists, and the realsize of 20 must read back as given.
    for (const std::string &name : names) {
        SCOPED_TRACE(name.substr(0, 40));
        ASSERT_FALSE(storage.create("/v/" + name, data, Bytes{1, 2}, false, 20));
        ASSERT_FALSE(storage.create("/v/" + longName + "-dir/" + name, data, Bytes{3}, false, 20));
        Attributes a;
        ASSERT_FALSE(storage.attributes("/v/" + name, a));
        EXPECT_EQ(a.realsize, 20);
        Bytes back;
        ASSERT_FALSE(storage.read("/v/" + longName + "-dir/" + name, std::nullopt, std::nullopt, back));
        EXPECT_EQ(back, data);
        EXPECT_EQ(codeOf(storage.create("/v/" + name, data, Bytes{1}, false, 20)), Code::fileExists);
    }
    std::vector<Entry> listed;
    ASSERT_FALSE(storage.list("/v", listed));
    std::set<std::string> seen;
    for (const Entry &e : listed)
        seen.insert(e.name);
    // The listing must match the names exactly, plus the one folder.
    std::set<std::string> expected(std::begin(names), std::end(names));
    expected.insert(longName + "-dir");
    EXPECT_EQ(seen, expected);

    // A long name renamed to another long name in another folder, then
    // everything removed: nothing of the names is left on disk.
    ASSERT_FALSE(storage.rename("/v/" + longName, "/v/" + longName + "-dir/" + longName + "2"));
    std::vector<Entry> inner;
    ASSERT_FALSE(storage.list("/v/" + longName + "-dir", inner));
    // The folder now holds every name plus the moved longName + "2", so the count is
    // std::size(names) + 1.
    EXPECT_EQ(inner.size(), std::size(names) + 1);
    Attributes a;
    EXPECT_EQ(codeOf(storage.attributes("/v/" + longName, a)), Code::fileNotFound);
    for (const std::string &name : names) {
        // longName itself has already been moved away, so it is skipped here.
        if (name != longName) {
            ASSERT_FALSE(storage.remove("/v/" + name, false)) << name.substr(0, 40);
        }
    }
    // The folder is removed with true while it still holds all of its entries.
    ASSERT_FALSE(storage.remove("/v/" + longName + "-dir", true));
    ASSERT_FALSE(storage.list("/v", listed));
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(diskEntries(root), std::set<std::string>{"v"});

    // Of the three, "." and ".." name the folder itself or its parent, and the third is a 6-byte
    // string with an embedded NUL, kept by its explicit length. Each must be refused with
    // badParameters.
    const std::string unsound[] = {"/v/.", "/v/..", std::string("/v/a\0b", 6)};
    for (const std::string &bad : unsound)
        EXPECT_EQ(codeOf(storage.makeDir(bad)), Code::badParameters);
}

TEST(StorageNames, RenameOntoATakenNameIsRefusedAndChangesNothing)
{
    StateDir dir;
    Storage storage(dir.path() + "/files");
    ASSERT_FALSE(storage.makeDir("/v"));
    ASSERT_FALSE(storage.makeDir("/v/folder"));
    ASSERT_FALSE(storage.makeDir("/w"));
    ASSERT_FALSE(storage.create("/v/a", pattern(16, 1), Bytes{1}, false, 16));
    ASSERT_FALSE(storage.create("/v/b", pattern(32, 2), Bytes{2}, false, 32));
    ASSERT_FALSE(storage.create("/w/a", pattern(16, 3), Bytes{3}, false, 16));
    // The five cases are file onto file, file onto folder, folder onto file, a file into another
    // folder, and folder onto folder. Afterwards both files still read back their own patterns and
    // the folder is still a folder.
    for (const auto &[from, to] : {std::pair{"/v/a", "/v/b"}, std::pair{"/v/a", "/v/folder"},
                                   std::pair{"/v/folder", "/v/a"}, std::pair{"/v/a", "/w/a"}, std::pair{"/v", "/w"}}) {
        SCOPED_TRACE(std::string(from) + " -> " + to);
        EXPECT_EQ(codeOf(storage.rename(from, to)), Code::fileExists);
    }
    Bytes b;
    ASSERT_FALSE(storage.read("/v/b", std::nullopt, std::nullopt, b));
    EXPECT_EQ(b, pattern(32, 2));
    ASSERT_FALSE(storage.read("/v/a", std::nullopt, std::nullopt, b));
    EXPECT_EQ(b, pattern(16, 1));
    Attributes a;
    EXPECT_FALSE(storage.attributes("/v/folder", a));
    EXPECT_TRUE(a.isDir);
}

// The login lists the user's vaults (none to three) and a file kept in the
// root; a second login on the same connection is answered
// alreadyAuthorized, and the connection stays usable.
TEST(ServerLogin, ListsTheVaultsAndAnswersARepeatedLogin)
{
    const std::vector<std::vector<std::string>> cases = {{}, {"one"}, {"one", "two"}, {"one", "two", "three"}};
    // n runs to cases.size() inclusive, which gives five rounds; the last reuses the two-vault
    // case and adds a root file.
    for (size_t n = 0; n <= cases.size(); ++n) {
        // The last case: two vaults and a file in the root.
        const bool rootFile = n == cases.size();
        const std::vector<std::string> vaults = rootFile ? cases[2] : cases[n];
        SCOPED_TRACE(std::to_string(vaults.size()) + (rootFile ? " and a root file" : ""));
        StateDir dir;
        // The server keeps user "default"'s tree under <state>/users/default/files. Seeding
        // through Storage before the server starts puts the entries there for the login to list.
        Storage storage(dir.path() + "/users/default/files");
        std::set<std::string> expected;
        for (const std::string &v : vaults) {
            ASSERT_FALSE(storage.makeDir("/" + v));
            expected.insert(v + "/");
        }
        if (rootFile) {
            ASSERT_FALSE(storage.create("/loose file", pattern(16, 1), Bytes{1}, false, 3));
            expected.insert("loose file");
        }
        RunningServer server(dir.path(), {}, false);
        ASSERT_TRUE(server.started());
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        // Here a request before login is expected to be refused with unauthorizedCommand.
        EXPECT_EQ(roundTrip(client, 1, pathRequest(RequestTarvoV1_PR_getdir, "/")),
                  "error " + std::to_string(static_cast<long>(Code::unauthorizedCommand)));
        const Decoded first = logIn(client, 10);
        ASSERT_TRUE(first.reply);
        EXPECT_EQ(namesOf(first), expected);
        const Decoded again = logIn(client, 20);
        ASSERT_TRUE(again.reply);
        // The second logIn's auth reply must be the error alreadyAuthorized, yet the mkdir that
        // follows still succeeds on the same connection.
        ASSERT_EQ(again.reply->choice.tarvov1.present, ReplyTarvoV1_PR_error);
        EXPECT_EQ(again.reply->choice.tarvov1.choice.error.code, static_cast<long>(Code::alreadyAuthorized));
        EXPECT_EQ(roundTrip(client, 30, pathRequest(RequestTarvoV1_PR_mkdir, "/new")), "ok");
        // Every vault holds a login for the first authentication only.
        for (const std::string &v : vaults)
            EXPECT_EQ(server.server().history("default", v).size(), 1u) << v;
    }
}

TEST(ServerControl, RefusesTheChosenCommandAndPathAsOftenAsAsked)
{
    StateDir dir;
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Control &control = server.server().control();
    const long locked = static_cast<long>(Code::objectLocked);
    // "/v//a/" is written with a doubled and a trailing slash, yet the test expects it to match rm
    // on "/v/a". That rm is refused exactly twice and succeeds on the third try, while rm on
    // "/v/b" is never refused.
    control.refuse({"rm", locked, "held by the test", "/v//a/", 2});
    // With an empty path and a count of 0, the test expects every mkdir on any path to be refused
    // until clearRefusals.
    control.refuse({"mkdir", static_cast<long>(Code::limitsError), "", "", 0});
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    Storage storage(dir.path() + "/users/default/files");
    ASSERT_FALSE(storage.makeDir("/v"));
    ASSERT_FALSE(storage.create("/v/a", {}, Bytes{1}, false, 0));
    ASSERT_FALSE(storage.create("/v/b", {}, Bytes{1}, false, 0));
    const std::string lockedText = "error " + std::to_string(locked);
    EXPECT_EQ(roundTrip(client, 1, pathRequest(RequestTarvoV1_PR_rm, "/v/b")), "ok");
    EXPECT_EQ(roundTrip(client, 2, pathRequest(RequestTarvoV1_PR_rm, "/v/a")), lockedText);
    EXPECT_EQ(roundTrip(client, 3, pathRequest(RequestTarvoV1_PR_rm, "/v/a")), lockedText);
    EXPECT_EQ(roundTrip(client, 4, pathRequest(RequestTarvoV1_PR_rm, "/v/a")), "ok");
    for (const char *path : {"/v/x", "/w"})
        EXPECT_EQ(roundTrip(client, 5, pathRequest(RequestTarvoV1_PR_mkdir, path)),
                  "error " + std::to_string(static_cast<long>(Code::limitsError)));
    control.clearRefusals();
    EXPECT_EQ(roundTrip(client, 6, pathRequest(RequestTarvoV1_PR_mkdir, "/v/x")), "ok");
    // dumpTree lists one entry per line, with a trailing "/" for folders.
    EXPECT_EQ(server.server().dumpTree("default"), "/v/\n/v/x/\n");

    // The request log: command, path, offset, length and session ID.
    const Bytes data = pattern(48, 7);
    ASSERT_TRUE(client.send(envelopeOf(7, std::nullopt, writeRequest(false, "/v/missing", data, 16, 60))));
    EXPECT_EQ(outcome(client.receive()), "error " + std::to_string(static_cast<long>(Code::fileNotFound)));
    ASSERT_TRUE(client.send(envelopeOf(8, std::nullopt, readRequest(false, "/v/missing", 32, 100))));
    client.receive();
    const auto log = control.requests();
    // Nine requests in all: four rm (0–3), two refused mkdirs (4–5), the mkdir after clearing (6),
    // the write (7) and the read (8). Refused and failed requests are logged too.
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[1].command, "rm");
    EXPECT_EQ(log[1].path, "/v/a");
    EXPECT_EQ(log[1].sid, 2);
    EXPECT_EQ(log[7].command, "write");
    // The write is logged with its offset of 16 and a length of 48, its data size rather than the
    // realsize of 60. The read's length is the 100 requested.
    EXPECT_EQ(log[7].offset, 16);
    EXPECT_EQ(log[7].length, 48);
    EXPECT_EQ(log[8].command, "read");
    EXPECT_EQ(log[8].offset, 32);
    EXPECT_EQ(log[8].length, 100);
    EXPECT_EQ(log[8].connection, log[0].connection);
}

TEST(ServerControl, HoldsARequestAtAPausePointUntilReleased)
{
    StateDir dir;
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Storage storage(dir.path() + "/users/default/files");
    ASSERT_FALSE(storage.makeDir("/v"));
    ASSERT_FALSE(storage.create("/v/placeholder", pattern(16, 1), Bytes{1}, false, 8));
    Control &control = server.server().control();
    // Only rm on this path is held. waitHeld then blocks for up to 10 s until the request has
    // reached the pause point.
    control.pauseAt("rm", "/v/placeholder");
    Client held(server.port()), other(server.port());
    ASSERT_TRUE(held.connected() && other.connected());
    ASSERT_TRUE(held.send(envelopeOf(1, std::nullopt, pathRequest(RequestTarvoV1_PR_rm, "/v/placeholder"))));
    ASSERT_TRUE(control.waitHeld(std::chrono::seconds(10)));
    EXPECT_EQ(control.heldCount(), 1u);
    // Other requests run meanwhile; the held one has not taken effect.
    EXPECT_EQ(roundTrip(other, 2, pathRequest(RequestTarvoV1_PR_mkdir, "/v/d")), "ok");
    // The held rm has not run: the placeholder is still listed with 16 stored bytes and a realsize
    // of 8.
    EXPECT_EQ(server.server().dumpTree("default"), "/v/\n/v/d/\n/v/placeholder size=16 realsize=8\n");
    control.release();
    EXPECT_EQ(outcome(held.receive()), "ok");
    EXPECT_EQ(server.server().dumpTree("default"), "/v/\n/v/d/\n");
    EXPECT_EQ(control.heldCount(), 0u);
}

// A server stopped while a request is held lets it go instead of hanging.
TEST(ServerControl, StoppingReleasesHeldRequests)
{
    StateDir dir;
    auto server = std::make_unique<RunningServer>(dir.path());
    ASSERT_TRUE(server->started());
    server->server().control().pauseAt("getdir");
    Client client(server->port());
    ASSERT_TRUE(client.send(envelopeOf(1, std::nullopt, pathRequest(RequestTarvoV1_PR_getdir, "/"))));
    ASSERT_TRUE(server->server().control().waitHeld(std::chrono::seconds(10)));
    const auto before = std::chrono::steady_clock::now();
    // Destroying the RunningServer must not wait on the held request; 5 s is the bound on
    // shutdown.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(ServerControl, HistoryIsKeptOnTheTestsClockOldestFirst)
{
    StateDir dir;
    RunningServer server(dir.path(), {}, false);
    ASSERT_TRUE(server.started());
    Control &control = server.server().control();
    Storage storage(dir.path() + "/users/default/files");
    ASSERT_FALSE(storage.makeDir("/v"));
    // The login is stamped 1000000 and the mkdir 1000000 + 59 = 1000059. The rm, stamped 999000
    // after the clock is set back, sorts before both even though it came last.
    control.setTime(1000000);
    Client client(server.port());
    ASSERT_TRUE(logIn(client, 1).reply);
    control.advance(59);
    EXPECT_EQ(roundTrip(client, 3, pathRequest(RequestTarvoV1_PR_mkdir, "/v/d")), "ok");
    control.setTime(999000);  // a clock set back: the history still goes oldest first
    EXPECT_EQ(roundTrip(client, 4, pathRequest(RequestTarvoV1_PR_rm, "/v/d")), "ok");
    // History is looked up by user and vault name, and the login counts as a record in vault "v".
    const auto h = server.server().history("default", "v");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].time, 999000);
    EXPECT_EQ(h[0].op, Op::rm);
    EXPECT_EQ(h[0].path, "/v/d");
    EXPECT_EQ(h[1].time, 1000000);
    EXPECT_EQ(h[1].op, Op::login);
    EXPECT_EQ(h[2].time, 1000059);
    EXPECT_EQ(h[2].op, Op::mkdir);
    EXPECT_EQ(h[2].path, "/v/d");
    control.useSystemClock();
    EXPECT_GT(control.now(), 1700000000);
}

// The history reply lists the records oldest first, and records of one
// second in the order they were made, although DER would sort the SET OF
// they travel in by their encodings (shorter records first).
TEST(ServerControl, HistoryReplyKeepsTheOrderOfTheOperations)
{
    StateDir dir;
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Control &control = server.server().control();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // The three mkdirs share the time 2000. The rm of /v/a is stamped 1990 and the rm of the long
    // name 2300.
    control.setTime(2000);
    EXPECT_EQ(roundTrip(client, 1, pathRequest(RequestTarvoV1_PR_mkdir, "/v")), "ok");
    const std::string longName = "/v/" + std::string(40, 'z');
    EXPECT_EQ(roundTrip(client, 2, pathRequest(RequestTarvoV1_PR_mkdir, longName)), "ok");
    EXPECT_EQ(roundTrip(client, 3, pathRequest(RequestTarvoV1_PR_mkdir, "/v/a")), "ok");
    control.setTime(1990);  // made later, but kept by its time
    EXPECT_EQ(roundTrip(client, 4, pathRequest(RequestTarvoV1_PR_rm, "/v/a")), "ok");
    control.setTime(2300);
    EXPECT_EQ(roundTrip(client, 5, pathRequest(RequestTarvoV1_PR_rm, longName)), "ok");

    auto request = v1Request(RequestTarvoV1_PR_history);
    setText(request->choice.tarvov1.choice.history.evault, "v");
    ASSERT_TRUE(client.send(envelopeOf(6, std::nullopt, encodeRequest(request))));
    const Decoded d = decode(client.receive());
    ASSERT_TRUE(d.reply);
    ASSERT_EQ(d.reply->choice.tarvov1.present, ReplyTarvoV1_PR_history);
    const auto &list = d.reply->choice.tarvov1.choice.history.records.list;
    std::vector<std::string> got;
    for (int i = 0; i < list.count; ++i) {
        const HistoryRecord_t *r = list.array[i];
        got.push_back(
            std::to_string(r->time) + " " + std::to_string(r->operation) + " " +
            (r->path ? std::string(reinterpret_cast<const char *>(r->path->buf), static_cast<size_t>(r->path->size))
                     : std::string("-")));
    }
    // The three records at 2000 keep their order of making, "/v" then the 40-character path then
    // "/v/a", even though the second one's encoding is the longest.
    const std::vector<std::string> expected = {"1990 6 /v/a", "2000 2 /v", "2000 2 " + longName, "2000 2 /v/a",
                                               "2300 6 " + longName};
    EXPECT_EQ(got, expected);
}

// A version-2 command that stores bytes at a path: create (with a key of
// its own) or append.
Bytes storeRequest(RequestTarvoV2_PR command, const std::string &path, const Bytes &data, std::optional<long> realsize)
{
    auto r = asn1::Value<Request_t>::make(asn_DEF_Request);
    r->present = Request_PR_tarvov2;
    r->choice.tarvov2.present = command;
    const auto fill = [&](auto &c) {
        setText(c.path, path);
        asn1::setOctets(c.data, data.data(), data.size());
        c.realsize = number(realsize);
    };
    if (command == RequestTarvoV2_PR_create) {
        CreateFileCommandV2_t &c = r->choice.tarvov2.choice.create;
        fill(c);
        // create carries a 16-byte key of its own, the same pattern each time.
        const Bytes key = pattern(16, 9);
        asn1::setOctets(c.key, key.data(), key.size());
    } else {
        // Any other command is a test failure and is still filled in as an append.
        EXPECT_EQ(command, RequestTarvoV2_PR_append);
        fill(r->choice.tarvov2.choice.append);
    }
    return encodeRequest(r);
}

// A file's history counts its own bytes, as its listed size does: the
// cipher's padding at the end of the stored bytes is no part of it. With no
// plaintext size, or one the stored bytes do not fit, the stored bytes count.
TEST(ServerControl, HistorySizesCountTheFilesOwnBytes)
{
    StateDir dir;
    RunningServer server(dir.path(), {}, false);
    ASSERT_TRUE(server.started());
    Storage storage(dir.path() + "/users/default/files");
    ASSERT_FALSE(storage.makeDir("/v"));
    Client client(server.port());
    ASSERT_TRUE(logIn(client, 1).reply);
    long sid = 100;
    struct Step {
        const char *what;
        Bytes request;
        std::int64_t size;
    };
    // The expected sizes clip each range to the plaintext size. A write of 32 bytes at 32 with
    // realsize 60 gives 60 − 32 = 28. The append covers bytes 64 to 96 with realsize 90, giving
    // 26. A read at 80 of 16 gives 90 − 80 = 10. File h's realsize of 0 stops counting once 64
    // bytes are written without a size.
    const Step steps[] = {
        {"create with its size", storeRequest(RequestTarvoV2_PR_create, "/v/f", pattern(48, 1), 40), 40},
        {"create without a size", storeRequest(RequestTarvoV2_PR_create, "/v/g", pattern(32, 2), std::nullopt), 32},
        {"write over the padded end", writeRequest(false, "/v/f", pattern(32, 3), 32, 60), 28},
        {"append behind it", storeRequest(RequestTarvoV2_PR_append, "/v/f", pattern(32, 4), 90), 26},
        {"read whole", readRequest(false, "/v/f", std::nullopt, std::nullopt), 90},
        {"read the last block", readRequest(false, "/v/f", 80, 16), 10},
        {"read the first block", readRequest(false, "/v/f", 0, 16), 16},
        {"read past the plaintext", readRequest(false, "/v/f", 80, 16), 10},
        {"write without a size", writeRequest(false, "/v/g", pattern(48, 5), 0, std::nullopt), 48},
        {"read a file without a size", readRequest(false, "/v/g", std::nullopt, std::nullopt), 48},
        {"an empty file", storeRequest(RequestTarvoV2_PR_create, "/v/h", pattern(16, 6), 0), 0},
        {"written without a size", writeRequest(false, "/v/h", pattern(64, 7), 0, std::nullopt), 64},
        {"its old size does not fit", readRequest(false, "/v/h", std::nullopt, std::nullopt), 64},
    };
    std::vector<std::int64_t> expected;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(client.send(envelopeOf(++sid, std::nullopt, step.request)));
        const std::string got = outcome(client.receive());
        // Every step must succeed, because a failed one would leave its expected size unmatched.
        EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
        expected.push_back(step.size);
    }
    std::vector<std::int64_t> sizes;
    for (const HistoryEntry &h : server.server().history("default", "v"))
        if (h.op != Op::login)
            sizes.push_back(h.size.value_or(-1));
    EXPECT_EQ(sizes, expected);
}

// The same handle as lines of text, as the program reads them with
// --control: fields split by tabs so paths may hold blanks.
TEST(ServerControl, LinesOfTheProgramsControlInput)
{
    StateDir dir;
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Server &s = server.server();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // The clock is set to 5000 before the two mkdirs, so both are stamped 5000. "advance 7" moves
    // later records to 5007.
    EXPECT_EQ(s.command("time 5000"), "ok\n");
    EXPECT_EQ(roundTrip(client, 10, pathRequest(RequestTarvoV1_PR_mkdir, "/v")), "ok");
    EXPECT_EQ(roundTrip(client, 11, pathRequest(RequestTarvoV1_PR_mkdir, "/v/a b")), "ok");
    // Clearing here leaves only the requests that follow in the log.
    EXPECT_EQ(s.command("clear-requests"), "ok\n");
    // The fields are tab-separated, so the path "/v/a b" keeps its blank: command rm, code 14,
    // path, count 1.
    EXPECT_EQ(s.command("refuse\trm\t14\t/v/a b\t1"), "ok\n");
    EXPECT_EQ(s.command("advance 7"), "ok\n");
    EXPECT_EQ(s.command("pause mkdir"), "ok\n");
    // Nothing has reached the pause point yet, so the wait ends in an error line instead of "ok".
    EXPECT_EQ(s.command("wait-held 10"), "error nothing held\n");
    const std::string locked = "error " + std::to_string(static_cast<long>(Code::objectLocked));
    EXPECT_EQ(roundTrip(client, 1, pathRequest(RequestTarvoV1_PR_rm, "/v/a b")), locked);
    EXPECT_EQ(roundTrip(client, 2, pathRequest(RequestTarvoV1_PR_rm, "/v/a b")), "ok");
    ASSERT_TRUE(client.send(envelopeOf(3, std::nullopt, pathRequest(RequestTarvoV1_PR_mkdir, "/v/c"))));
    EXPECT_EQ(s.command("wait-held 10000"), "ok\n");
    // While the mkdir of /v/c is held, the tree shows only /v/. Every successful answer ends with
    // an "ok" line.
    EXPECT_EQ(s.command("tree default"), "/v/\nok\n");
    EXPECT_EQ(s.command("release"), "ok\n");
    EXPECT_EQ(outcome(client.receive()), "ok");
    EXPECT_EQ(s.command("tree default"), "/v/\n/v/c/\nok\n");
    // Each history line holds time, operation, path and size, tab-separated, with "-" where no
    // size is recorded.
    EXPECT_EQ(s.command("history default v"),
              "5000\t2\t/v\t-\n5000\t2\t/v/a b\t-\n5007\t6\t/v/a b\t-\n5007\t2\t/v/c\t-\nok\n");
    EXPECT_EQ(s.command("requests"),
              "1\t1\trm\t/v/a b\t\t-\t-\n1\t2\trm\t/v/a b\t\t-\t-\n"
              "1\t3\tmkdir\t/v/c\t\t-\t-\nok\n");
    EXPECT_EQ(s.command("clear-requests"), "ok\n");
    EXPECT_EQ(s.command("requests"), "ok\n");
    // Each malformed line must be answered with a line starting "error ": an empty line, a refusal
    // missing fields or given a bad code, a negative count, a time that is no number, a tree with
    // no user, and an unknown word.
    for (const char *wrong : {"", "refuse rm", "refuse rm x", "refuse rm 9 /p -1", "time soon", "tree", "launch"})
        EXPECT_EQ(s.command(wrong).rfind("error ", 0), 0u) << wrong;
}

// Faults in place of an answer: a read answered one byte short (an odd
// length), a request left unanswered while later ones are, a connection
// dropped.
TEST(ServerControl, ShortSilentAndDroppedAnswers)
{
    StateDir dir;
    RunningServer server(dir.path());
    ASSERT_TRUE(server.started());
    Server &s = server.server();
    Storage storage(dir.path() + "/users/default/files");
    const Bytes data = pattern(32, 9);
    ASSERT_FALSE(storage.create("/f", data, Bytes{1}, false, 30));
    // short, silence and drop stand in place of an error code. "short /f 1" answers one read of /f
    // a byte short, once. The silence and drop refusals apply to getdir and rm.
    EXPECT_EQ(s.command("refuse read short /f 1"), "ok\n");
    EXPECT_EQ(s.command("refuse getdir silence"), "ok\n");
    EXPECT_EQ(s.command("refuse rm drop /f"), "ok\n");
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(envelopeOf(1, std::nullopt, readRequest(false, "/f", std::nullopt, std::nullopt))));
    // The first read of /f arrives one byte short and the second arrives whole, because the
    // refusal was for one request only.
    EXPECT_EQ(client.receive(), envelopeOf(1, std::nullopt, fileReplyOf(Bytes(data.begin(), data.end() - 1))));
    ASSERT_TRUE(client.send(envelopeOf(2, std::nullopt, readRequest(false, "/f", std::nullopt, std::nullopt))));
    EXPECT_EQ(client.receive(), envelopeOf(2, std::nullopt, fileReplyOf(data)));
    ASSERT_TRUE(client.send(envelopeOf(3, std::nullopt, pathRequest(RequestTarvoV1_PR_getdir, "/"))));
    ASSERT_TRUE(client.send(envelopeOf(4, std::nullopt, pathRequest(RequestTarvoV1_PR_mkdir, "/d"))));
    // The getdir of session 3 is never answered, so the next reply to arrive belongs to the mkdir
    // of session 4.
    const Bytes next = client.receive();
    EXPECT_EQ(outcome(next), "ok");
    auto envelope = asn1::berDecode<Message_t>(asn_DEF_Message, next.data(), next.size());
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(envelope.value->sessionID, 4);  // the getdir of session 3 got no answer
    ASSERT_TRUE(client.send(envelopeOf(5, std::nullopt, pathRequest(RequestTarvoV1_PR_rm, "/f"))));
    // The drop closes the connection, so receive returns nothing. /f is still in the tree
    // afterwards, so the rm did not run.
    EXPECT_TRUE(client.receive().empty());
    EXPECT_EQ(s.dumpTree("default"), "/d/\n/f size=32 realsize=30\n");
    // "later" is not a known kind, and a count of "x" is no number; both are answered with an
    // error line.
    for (const char *wrong : {"refuse rm later", "refuse rm drop /f x"})
        EXPECT_EQ(s.command(wrong).rfind("error ", 0), 0u) << wrong;
}

// The program's control input: one command a line on standard input, each
// answered on standard output.
TEST(ServerProgram, TakesControlCommandsOnItsStandardInput)
{
    StateDir dir;
    int in[2];
    // The program reads from the read end of this pipe as its standard input. The test closes its
    // own copy of that end once the program has started and writes commands into in[1].
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    halvane::test::Program::Options options;
    options.pipeStdout = true;
    options.stdinFd = in[0];
    halvane::test::Program program({TARVOD_PROGRAM, "--state", dir.path(), "--plain", "--open", "--quiet", "--control"},
                                   options);
    ::close(in[0]);
    ASSERT_TRUE(program.started());
    const std::string banner = program.readStdoutUntil("ready\n", std::chrono::seconds(90));
    const size_t colon = banner.find(':');
    ASSERT_NE(colon, std::string::npos) << banner;
    const int port = std::stoi(banner.substr(colon + 1));
    auto ask = [&](const std::string &line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // Each answer is read up to its closing "ok\n", so any lines before it, such as tree or
        // history output, are included.
        return program.readStdoutUntil("ok\n", std::chrono::seconds(60));
    };
    EXPECT_EQ(ask("time 7000"), "ok\n");
    EXPECT_EQ(ask("pause\tmkdir\t/d"), "ok\n");
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(envelopeOf(1, std::nullopt, pathRequest(RequestTarvoV1_PR_mkdir, "/d"))));
    EXPECT_EQ(ask("wait-held 10000"), "ok\n");
    // While the mkdir of /d is held, the tree is empty, so the answer is the bare "ok".
    EXPECT_EQ(ask("tree default"), "ok\n");
    EXPECT_EQ(ask("release"), "ok\n");
    EXPECT_EQ(outcome(client.receive()), "ok");
    EXPECT_EQ(ask("tree default"), "/d/\nok\n");
    EXPECT_EQ(ask("history default d"), "7000\t2\t/d\t-\nok\n");
    EXPECT_EQ(ask("requests"), "1\t1\tmkdir\t/d\t\t-\t-\nok\n");
    ::close(in[1]);
    EXPECT_EQ(program.terminate(std::chrono::seconds(10)), 0);
}

// Vaults and root files named on the command line are there for the login
// to list, for their own user only; a seed that is not one plain name
// stops the program before it listens.
TEST(ServerProgram, SeedsVaultsAndRootFilesFromItsCommandLine)
{
    StateDir dir;
    {
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        // "Private" with no user is seeded for default, just like "default/Work". "alice/Photos"
        // is seeded only under alice, so default's login lists two folders and the root file but
        // not Photos.
        halvane::test::Program program({TARVOD_PROGRAM, "--state", dir.path(), "--plain", "--quiet", "--vault",
                                        "Private", "--vault", "default/Work", "--root-file", "loose file", "--vault",
                                        "alice/Photos"},
                                       options);
        ASSERT_TRUE(program.started());
        const std::string banner = program.readStdoutUntil("ready\n", std::chrono::seconds(90));
        const size_t colon = banner.find(':');
        ASSERT_NE(colon, std::string::npos) << banner;
        Client client(std::stoi(banner.substr(colon + 1)));
        ASSERT_TRUE(client.connected());
        const Decoded login = logIn(client, 1);
        ASSERT_TRUE(login.reply);
        EXPECT_EQ(namesOf(login), (std::set<std::string>{"Private/", "Work/", "loose file"}));
        EXPECT_EQ(program.terminate(std::chrono::seconds(10)), 0);
    }
    EXPECT_EQ(diskEntries(dir.path() + "/users/alice/files"), (std::set<std::string>{"Photos"}));
    // A second start over the same state keeps what is there.
    {
        halvane::test::Program::Options options;
        options.pipeStdout = true;
        halvane::test::Program program(
            {TARVOD_PROGRAM, "--state", dir.path(), "--plain", "--quiet", "--vault", "Private"}, options);
        ASSERT_TRUE(program.started());
        EXPECT_NE(program.readStdoutUntil("ready\n", std::chrono::seconds(90)).find("ready"), std::string::npos);
        EXPECT_EQ(program.terminate(std::chrono::seconds(10)), 0);
    }
    // Each of these seeds is not one plain name or a USER/NAME pair. The program must exit with 2,
    // as it does for an argument error, before it listens.
    for (const std::vector<std::string> &wrong : std::vector<std::vector<std::string>>{
             {"--vault", ".."}, {"--vault", "a/b/c"}, {"--vault", "/x"}, {"--root-file", "alice/"}, {"--vault", ""}}) {
        std::vector<std::string> argv = {TARVOD_PROGRAM, "--state", dir.path(), "--plain", "--quiet"};
        argv.insert(argv.end(), wrong.begin(), wrong.end());
        halvane::test::Program program(argv);
        ASSERT_TRUE(program.started());
        const std::optional<int> status = program.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status) << wrong[0] << " " << wrong[1];
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << wrong[0] << " " << wrong[1];
    }
    // A seed that is there as the other kind is refused, not replaced.
    halvane::test::Program clash({TARVOD_PROGRAM, "--state", dir.path(), "--plain", "--quiet", "--root-file", "Work"});
    ASSERT_TRUE(clash.started());
    const std::optional<int> status = clash.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_TRUE(fs::is_directory(dir.path() + "/users/default/files/Work"));
}

}  // namespace
