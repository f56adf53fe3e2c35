// The folder and file-object calls against a server played by the test over
// a socket pair: what each call sends, how each answer is read, and every
// way a call fails.
#include "dirs_scripted_server.h"

using namespace tarvotest;

namespace {

TEST(TarvoDirsScripted, ListingPathsLoseOneTrailingSlash)
{
    // Each pair is the path given and the path the request must carry: only one trailing slash is
    // dropped ("/a//" becomes "/a/"), while "/" and the empty path go out unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"}, {"/a/", "/a"}, {"/a//", "/a/"}, {"/a/b", "/a/b"}, {"", ""},
    };
    Scripted s;
    // One Scripted serves the whole loop, and each exchange answers exactly one request, so every
    // call here must send exactly one request for the next exchange's answer to line up with it.
    for (const auto &[givenText, sent] : cases) {
        // A lambda may not take a structured binding in every compiler this builds with.
        const std::string &given = givenText;
        // A null vector is accepted: the quick listing still sends its version-1 getdir, reads the
        // empty directory answer and returns 0 with nothing to fill.
        EXPECT_EQ(s.exchange(directoryOf({}), [&] { return tarvo_getdir_quick(given, nullptr); }), 0);
        ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_getdir);
        EXPECT_EQ(str(s.v1().choice.getdir.path), sent) << given;
        // The full listing asks with the version-2 getdir and so needs a version-2 directory
        // answer; the path rule is the same as for the quick listing.
        EXPECT_EQ(s.exchange(directoryV2Of({}), [&] { return tarvo_getdir(given, nullptr); }), 0);
        ASSERT_EQ(s.v2().present, RequestTarvoV2_PR_getdir);
        EXPECT_EQ(str(s.v2().choice.getdir.path), sent) << given;
    }
}

TEST(TarvoDirsScripted, QuickListingReplacesTheVector)
{
    Scripted s;
    // Four entries with a stale name go in; a successful listing must leave exactly the three
    // answered entries, not append to them.
    std::vector<tarvo_DirInfo> entries(4);
    entries[0].name = "stale";
    ASSERT_EQ(s.exchange(directoryOf({{true, "docs", std::nullopt}, {false, "a.txt", 48}, {false, "b", std::nullopt}}),
                         [&] { return tarvo_getdir_quick("/v", &entries); }),
              0)
        << lastError();
    ASSERT_EQ(entries.size(), 3u);
    // Looked up by name because the directory entries come back as a DER set, whose order is not
    // the order written above.
    const auto &docs = lookUp(entries, &tarvo_DirInfo::name, std::string("docs"));
    // Type 1 is a folder and 0 a file; an entry sent without a size, such as "docs" or "b", gets
    // size 0.
    EXPECT_EQ(docs.type, 1);
    EXPECT_EQ(docs.size, 0u);
    const auto &a = lookUp(entries, &tarvo_DirInfo::name, std::string("a.txt"));
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.size, 48u);
    EXPECT_EQ(lookUp(entries, &tarvo_DirInfo::name, std::string("b")).size, 0u);
    // The version-1 entries carry no times, so created, modified and reserved stay zero for every
    // entry.
    for (const auto &e : entries) {
        EXPECT_EQ(e.created, 0);
        EXPECT_EQ(e.modified, 0);
        EXPECT_EQ(e.reserved, 0);
    }
    // An empty folder empties the vector.
    ASSERT_EQ(s.exchange(directoryOf({}), [&] { return tarvo_getdir_quick("/v", &entries); }), 0);
    EXPECT_TRUE(entries.empty());
}

TEST(TarvoDirsScripted, FullListingCarriesTimesAndPlaintextSizes)
{
    Scripted s;
    std::vector<tarvo_DirInfo> entries;
    // Each entry is kind, name, created, modified, stored size and optional plaintext size; "one"
    // is stored as 32 bytes but holds 20.
    ASSERT_EQ(s.exchange(directoryV2Of({{false, "one", 100, 200, 32, 20},
                                        {false, "two", 300, 400, 48, std::nullopt},
                                        {true, "sub", 500, 600, 0, std::nullopt}}),
                         [&] { return tarvo_getdir("/v/", &entries); }),
              0)
        << lastError();
    ASSERT_EQ(entries.size(), 3u);
    const auto &one = lookUp(entries, &tarvo_DirInfo::name, std::string("one"));
    EXPECT_EQ(one.size, 20u);  // the plaintext size where the server knows it
    EXPECT_EQ(one.created, 100);
    EXPECT_EQ(one.modified, 200);
    const auto &two = lookUp(entries, &tarvo_DirInfo::name, std::string("two"));
    // "two" has no plaintext size, so its stored 48 bytes are reported.
    EXPECT_EQ(two.size, 48u);
    EXPECT_EQ(two.created, 300);
    EXPECT_EQ(two.modified, 400);
    EXPECT_EQ(lookUp(entries, &tarvo_DirInfo::name, std::string("sub")).type, 1);
    // For each entry reserved repeats the reported size, here 20, 48 and 0.
    for (const auto &e : entries)
        EXPECT_EQ(static_cast<uint64_t>(e.reserved), e.size);
}

// Answers of the wrong kind or version, and refusals: the vector stays.
TEST(TarvoDirsScripted, ListingFailuresLeaveTheVector)
{
    struct Case {
        const char *what;
        Bytes reply;
        bool full;  // tarvo_getdir, else tarvo_getdir_quick
        int result;
        std::string text;
    };
    // A listing of the other version reads as "Incorrect tarvo reply.", while the right version
    // with the wrong kind reads as "Invalid TARVO reply."; an error sent without text leaves the
    // code's own name, such as "fileNotFound", and an unknown code 40 gives TARVO_EGENERAL with
    // the server's text.
    const Case cases[] = {
        {"quick, version-2 answer", directoryV2Of({}), false, TARVO_EPROTOCOL, "Incorrect tarvo reply."},
        {"quick, ok answer", okReplyBytes(), false, TARVO_EPROTOCOL, "Invalid TARVO reply."},
        {"quick, not found", errorReply(9, nullptr), false, TARVO_ENOTFOUND, "fileNotFound"},
        {"quick, a file", errorReply(11, "Not a directory"), false, TARVO_EFILETYPE, "Not a directory"},
        {"full, version-1 listing", directoryOf({}), true, TARVO_EPROTOCOL, "Invalid TARVO reply."},
        {"full, version-2 attributes", attributesV2(1, 2, 3, std::nullopt), true, TARVO_EPROTOCOL,
         "Invalid TARVO reply."},
        {"full, unauthorised", errorReply(4, "Not authorized"), true, TARVO_EUNAUTHORIZED, "Not authorized"},
        {"full, unknown code", errorReply(40, "odd"), true, TARVO_EGENERAL, "odd"},
    };
    Scripted s;
    for (const Case &c : cases) {
        // Each case starts from two entries with a marked second one, so a failing call is shown
        // to change neither the size nor the contents.
        std::vector<tarvo_DirInfo> entries(2);
        entries[1].name = "kept";
        const int rc = s.exchange(
            c.reply, [&] { return c.full ? tarvo_getdir("/x", &entries) : tarvo_getdir_quick("/x", &entries); });
        EXPECT_EQ(rc, c.result) << c.what;
        EXPECT_EQ(lastError(), c.text) << c.what;
        ASSERT_EQ(entries.size(), 2u) << c.what;
        EXPECT_EQ(entries[1].name, "kept");
    }
}

TEST(TarvoDirsScripted, FileInfoOfClosedAndOpenFiles)
{
    Scripted s;
    tarvo_FileInfo info;
    // The getattr answer gives stored size 64 and plaintext size 50; the reported size is the 50.
    ASSERT_EQ(s.exchange(attributesV2(10, 20, 64, 50), [&] { return tarvo_getfileinfo("/v/f", &info); }), 0);
    EXPECT_EQ(s.v2().present, RequestTarvoV2_PR_getattr);
    EXPECT_EQ(str(s.v2().choice.getattr.path), "/v/f");
    EXPECT_EQ(info.created, 10);
    EXPECT_EQ(info.modified, 20);
    EXPECT_EQ(info.size, 50u);
    // Without a plaintext size the stored size is the size.
    ASSERT_EQ(s.exchange(attributesV2(10, 20, 64, std::nullopt), [&] { return tarvo_getfileinfo("/v/f", &info); }), 0);
    EXPECT_EQ(info.size, 64u);
    // A null info pointer is accepted and the call still succeeds.
    EXPECT_EQ(s.exchange(attributesV2(1, 1, 1, std::nullopt), [&] { return tarvo_getfileinfo("/v/f", nullptr); }), 0);

    // An open file is asked about in its own session.
    auto &files = tarvo::session().OpenedFiles;
    // Paths listed in the session's OpenedFiles are asked with ogetattr under that file's own
    // session id, as lastSid shows below.
    files["/v/open"].sid = 0x1234;
    files["/v/open"].forgetOnError = false;
    files["/v/drop"].sid = 0x2345;
    files["/v/drop"].forgetOnError = true;
    ASSERT_EQ(s.exchange(attributesV2(1, 2, 16, 3), [&] { return tarvo_getfileinfo("/v/open", &info); }), 0);
    EXPECT_EQ(s.v2().present, RequestTarvoV2_PR_ogetattr);
    EXPECT_EQ(str(s.v2().choice.ogetattr.path), "/v/open");
    EXPECT_EQ(s.lastSid(), 0x1234);
    // A refusal drops the entry only of a file opened to be forgotten on error.
    EXPECT_EQ(s.exchange(errorReply(14, "locked"), [&] { return tarvo_getfileinfo("/v/open", &info); }), TARVO_ELOCKED);
    EXPECT_EQ(files.count("/v/open"), 1u);
    // With forgetOnError true the refusal, here not found, erases the entry after the request went
    // out under its id 0x2345.
    EXPECT_EQ(s.exchange(errorReply(9, nullptr), [&] { return tarvo_getfileinfo("/v/drop", &info); }), TARVO_ENOTFOUND);
    EXPECT_EQ(s.lastSid(), 0x2345);
    EXPECT_EQ(files.count("/v/drop"), 0u);
    // A version-1 attribute answer is not what was asked.
    auto v1attr = replyV1(ReplyTarvoV1_PR_attr);
    EXPECT_EQ(s.exchange(der(v1attr), [&] { return tarvo_getfileinfo("/v/f", &info); }), TARVO_EPROTOCOL);
    EXPECT_EQ(lastError(), "Invalid TARVO reply.");
    // OpenedFiles lives in the shared session, so the entries added here are removed before the
    // test ends.
    files.clear();
}

TEST(TarvoDirsScripted, NameOperationsSendTheirFields)
{
    Scripted s;
    EXPECT_EQ(s.exchange(okReplyBytes(), [] { return tarvo_mkdir("/v/new"); }), 0);
    ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_mkdir);
    EXPECT_EQ(str(s.v1().choice.mkdir.path), "/v/new");

    EXPECT_EQ(s.exchange(okReplyBytes(), [] { return tarvo_rm("/v/a", false); }), 0);
    ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_rm);
    EXPECT_EQ(str(s.v1().choice.rm.path), "/v/a");
    // The recursive field is optional: absent when false, present when true.
    EXPECT_EQ(s.v1().choice.rm.recursive, nullptr);
    EXPECT_EQ(s.exchange(okReplyBytes(), [] { return tarvo_rm("/v/b", true); }), 0);
    EXPECT_NE(s.v1().choice.rm.recursive, nullptr);

    EXPECT_EQ(s.exchange(okReplyBytes(), [] { return tarvo_rename("/v/old", "/w/new"); }), 0);
    ASSERT_EQ(s.v1().present, RequestTarvoV1_PR_rename);
    EXPECT_EQ(str(s.v1().choice.rename.oldpath), "/v/old");
    EXPECT_EQ(str(s.v1().choice.rename.newpath), "/w/new");
}

TEST(TarvoDirsScripted, NameOperationRefusalsAndOddAnswers)
{
    struct Case {
        Bytes reply;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {errorReply(10, "File exists"), TARVO_EEXISTS, "File exists"},
        {errorReply(12, nullptr), TARVO_ENOTEMPTYDIR, "cannotRemoveDir"},
        {errorReply(7, "Bad path"), TARVO_EBADARG, "Bad path"},
        {errorReply(17, "frozen"), TARVO_EFROZEN, "frozen"},
        {errorReply(16, nullptr), TARVO_ELIMITS, "limitsError"},
        {errorReply(19, "denied"), TARVO_EPERMISSION, "denied"},
        {directoryOf({}), TARVO_EPROTOCOL, "Invalid TARVO reply."},
        {directoryV2Of({}), TARVO_EPROTOCOL, "Incorrect tarvo reply."},
        {hexBytes("B6 02 A2 00"), TARVO_EPROTOCOL, "Incorrect tarvo reply."},
    };
    // Held as std::function so the three different lambdas fit one array; each case below runs
    // against each call, 27 exchanges in all.
    const std::function<int()> calls[] = {
        [] { return tarvo_mkdir("/v/x"); },
        [] { return tarvo_rm("/v/x", true); },
        [] { return tarvo_rename("/v/x", "/v/y"); },
    };
    Scripted s;
    for (const auto &call : calls) {
        for (const Case &c : cases) {
            // The case's text is streamed along so a failing check names the answer that caused
            // it.
            EXPECT_EQ(s.exchange(c.reply, call), c.result) << c.text;
            EXPECT_EQ(lastError(), c.text);
        }
    }
}

TEST(TarvoDirsScripted, OptionsLaterNamesWin)
{
    // The name "protocol" appears twice, first with "1" and then with "2".
    auto r = replyV1(ReplyTarvoV1_PR_options);
    for (const auto &[name, value] :
         std::vector<std::pair<std::string, std::string>>{{"protocol", "1"}, {"blocksize", "16"}, {"protocol", "2"}}) {
        auto *o = make<Option_t>();
        set(o->name, name);
        set(o->value, value);
        ASN_SET_ADD(&r->choice.tarvov1.choice.options.options.list, o);
    }
    Scripted s;
    std::map<std::string, std::string> options{{"stale", "x"}};
    // The map is replaced, not merged: the "stale" entry goes, and the later "protocol" value is
    // kept over the earlier one.
    ASSERT_EQ(s.exchange(der(r), [&] { return tarvo_getoptions(&options); }), 0);
    EXPECT_EQ(s.v1().present, RequestTarvoV1_PR_options);
    EXPECT_EQ(options, (std::map<std::string, std::string>{{"protocol", "2"}, {"blocksize", "16"}}));
    // A null map is accepted and the call still succeeds.
    EXPECT_EQ(s.exchange(der(r), [] { return tarvo_getoptions(nullptr); }), 0);
    // An ok answer is not an options answer, so the call fails and the map keeps its two entries.
    EXPECT_EQ(s.exchange(okReplyBytes(), [&] { return tarvo_getoptions(&options); }), TARVO_EPROTOCOL);
    EXPECT_EQ(options.size(), 2u);
}

// No answer within the time-out: -9, and nothing is changed.
TEST(TarvoDirsScripted, NoAnswer)
{
    Scripted s;
    // A short time-out keeps the call from waiting long once the test reads the request and sends
    // nothing back.
    tarvo_set_timeout(200);
    std::vector<tarvo_DirInfo> entries(1);
    // An empty payload means the request is read but never answered; the call returns TARVO_EIO
    // and the one-entry vector keeps its size.
    EXPECT_EQ(s.exchange({}, [&] { return tarvo_getdir("/", &entries); }), TARVO_EIO);
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_EQ(s.exchange({}, [] { return tarvo_mkdir("/v"); }), TARVO_EIO);
}

// Before the start or without a connection nothing is sent.
TEST(TarvoDirsScripted, NotConnected)
{
    const std::function<int()> calls[] = {
        [] { return tarvo_getdir_quick("/", nullptr); },
        [] { return tarvo_getdir("/", nullptr); },
        [] { return tarvo_getfileinfo("/f", nullptr); },
        [] { return tarvo_mkdir("/v"); },
        [] { return tarvo_rm("/v", false); },
        [] { return tarvo_rename("/v", "/w"); },
        [] { return tarvo_getoptions(nullptr); },
    };
    {
        // Started, not connected.
        tarvo::session().Initialized = true;
        for (const auto &call : calls) {
            // The error text is reset before each call so "Not connected" below is shown to come
            // from that call itself.
            tarvo_set_error("unchanged");
            EXPECT_EQ(call(), TARVO_ENOTCONN);
            EXPECT_EQ(lastError(), "Not connected");
        }
        tarvo::session().Initialized = false;
    }
    {
        // Connected, not started (or cleaned up).
        PairConnection pair;
        for (const auto &call : calls) {
            EXPECT_EQ(call(), TARVO_ENOTCONN);
            EXPECT_EQ(lastError(), "Not connected");
        }
        // Closes the peer end of the socket pair once the calls are done.
        pair.closePeer();
    }
}

}  // namespace
