// Web access against the simulated maker services on loopback.
#include <QFile>
#include <QSignalSpy>

#include "support.h"
#include "web/webaccess.h"

using dashboard::test::app;
using dashboard::test::pattern;
using dashboard::test::Services;

namespace {

// SetUp makes sure the application object exists and that the simulated services are ready before
// any request is made.
class WebAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(services.ready());
    }
    // This counts the recorded requests that arrived on the named listener of the services.
    size_t countListener(const std::string &listener) const
    {
        size_t n = 0;
        for (const auto &r : services.requests())
            n += r.listener == listener;
        return n;
    }
    Services services;
};

TEST_F(WebAccessTest, RedirectsWithinTheSchemeAreFollowed)
{
    // Each route line reads as method, path, action and its arguments. Here two starts redirect,
    // one with a relative target and one with an absolute URL, to the same target that answers
    // "arrived".
    services.setRoutes("GET /relative redirect 302 /api/target\n"
                       "GET /absolute redirect 301 " +
                       services.url("/api/target").toStdString() +
                       "\n"
                       "GET /api/target status 200 arrived\n");
    for (const char *start : {"/relative", "/absolute"}) {
        WebAccess web;
        EXPECT_EQ(web.syncGet(services.url(start)), "arrived") << start;
        EXPECT_FALSE(web.lastFailed());
    }
    // Each start and its target, all on the main listener (the relative
    // target kept the port it came from).
    const auto requests = services.requests();
    // Two starts and two targets make four requests. Indexes 1 and 3 are the followed targets.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].target, "/api/target");
    EXPECT_EQ(requests[3].target, "/api/target");
    EXPECT_EQ(countListener("main"), 4u);
}

// Every request to /loop is redirected back to itself. The client stops after 20 requests and
// returns the body of the last redirect instead of failing.
TEST_F(WebAccessTest, RedirectChainStopsAfterTwentyRequests)
{
    services.setRoutes("GET /loop redirect 302 /loop\n");
    WebAccess web;
    // The last redirect's own body is the answer.
    EXPECT_EQ(web.syncGet(services.url("/loop")), "moved\n");
    EXPECT_EQ(services.requests().size(), 20u);
}

// The start is on the default listener and redirects to the "plain" listener. The client reports
// that it was redirected, returns the redirect's body, and sends nothing to that listener.
TEST_F(WebAccessTest, HttpsRedirectToHttpIsNotFollowed)
{
    services.setRoutes("GET /start redirect 302 " + services.url("/api/target", "plain").toStdString() + "\n");
    WebAccess web;
    EXPECT_EQ(web.syncGet(services.url("/start")), "moved\n");
    EXPECT_TRUE(web.lastRedirected());
    EXPECT_EQ(countListener("plain"), 0u);
}

// The escaped zero in the route becomes a zero byte in the reply. The text returned and the text
// carried by the finished signal both end before that byte.
TEST_F(WebAccessTest, ZeroByteCutsTheBody)
{
    services.setRoutes("GET /zero status 200 abc\\0def\n");
    WebAccess web;
    QSignalSpy finished(&web, &WebAccess::finished);
    EXPECT_EQ(web.syncGet(services.url("/zero")), "abc");
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toString(), "abc");
}

// A reply of exactly the default limit passes. Both one byte more with a length header and a reply
// without a length header fail. Each failure gives a null text, lastFailed, and a single "reply
// too large" error.
TEST_F(WebAccessTest, RepliesAboveTheSizeLimitFail)
{
    // The default limit of a reply to a GET, at its boundary.
    const qint64 limit = WebAccess::kDefaultMaxReplyBytes;
    // The last route sends sixteen times the limit without a length, so the limit has to be
    // enforced while the data arrives.
    services.setRoutes("GET /at-limit sized " + std::to_string(limit) + "\n" + "GET /above sized " +
                       std::to_string(limit + 1) + "\n" + "GET /endless nolength " + std::to_string(16 * limit) + "\n");
    {
        WebAccess web;
        EXPECT_EQ(web.syncGet(services.url("/at-limit")).size(), limit);
        EXPECT_FALSE(web.lastFailed());
    }
    for (const char *path : {"/above", "/endless"}) {
        WebAccess web;
        QSignalSpy errors(&web, &WebAccess::error);
        EXPECT_TRUE(web.syncGet(services.url(path)).isNull()) << path;
        EXPECT_TRUE(web.lastFailed()) << path;
        ASSERT_EQ(errors.size(), 1) << path;
        EXPECT_EQ(errors[0][0].toString(), "Web: network error: reply too large") << path;
    }
}

// Each failure, whether an HTTP error status, a timeout, or a refused TLS certificate, gives a
// null text, sets lastFailed and emits exactly one error.
TEST_F(WebAccessTest, FailuresGiveANullTextAndAnError)
{
    services.setRoutes("GET /server-error status 500 broken\n"
                       "GET /hang hang\n");
    struct Case {
        const char *what;
        QString url;
        int timeoutMs;
    };
    const Case cases[] = {
        {"404", services.url("/nothing-here"), 120000},
        {"500", services.url("/server-error"), 120000},
        {"no answer within the time limit", services.url("/hang"), 1000},
        {"certificate for another host", services.url("/api/version.txt", "misnamed"), 120000},
        {"certificate under an unknown root", services.url("/api/version.txt", "untrusted"), 120000},
    };
    // Every failure ends the request long before a 120 s limit; the hang
    // ends by its own 1 s limit.
    for (const Case &c : cases) {
        WebAccess web;
        web.setTimeout(c.timeoutMs);
        QSignalSpy errors(&web, &WebAccess::error);
        // The timer checks that each failure ends well inside 30 s, far short of the 120 s limit,
        // so none of them waits out the timeout.
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(web.syncGet(c.url).isNull()) << c.what;
        EXPECT_TRUE(web.lastFailed()) << c.what;
        EXPECT_EQ(errors.size(), 1) << c.what;
        EXPECT_LT(timer.elapsed(), 30000) << c.what;
    }
    // The refused certificates ended each connection before any request.
    EXPECT_EQ(countListener("misnamed"), 0u);
    EXPECT_EQ(countListener("untrusted"), 0u);
}

// The body holds the fields in QMap key order (application, title, version), each ending in CRLF.
// The log part follows with its file name and a UTF-8 text type, then the closing boundary. The
// boundary is lowercase hexadecimal, and Content-Length matches the body's size in bytes.
TEST_F(WebAccessTest, MultipartBodyIsSentByteForByte)
{
    QMap<QString, QString> fields;
    fields["version"] = "3.4.552";
    fields["application"] = "Dashboard";
    fields["title"] = QString::fromUtf8("Critical error: caf\xc3\xa9");
    WebAccess web;
    EXPECT_EQ(web.syncPost(services.url("/api/report"), fields, "crash.log", QByteArray("line 1\nline 2")), "OK");

    const auto requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/report");
    const std::string head = services.head(requests[0].seq);
    const std::string marker = "multipart/form-data; boundary=";
    const size_t at = head.find(marker);
    ASSERT_NE(at, std::string::npos) << head;
    // The boundary runs from the end of the marker up to the CRLF that ends that header line.
    const std::string boundary = head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
    ASSERT_FALSE(boundary.empty());
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    const std::string body = services.body(requests[0].seq);
    // The Content-Length header must equal the size of the body the services recorded.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;

    const std::string b = "--" + boundary;
    const std::string expected = b + "\r\nContent-Disposition: form-data; name=\"application\"\r\n\r\nDashboard\r\n" +
        b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nCritical error: caf\xc3\xa9\r\n" + b +
        "\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n3.4.552\r\n" + b +
        "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"crash.log\"\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nline 1\nline 2\r\n" +
        b + "--\r\n";
    EXPECT_EQ(body, expected);
}

// multipartBody builds the body with the boundary it is given. With an empty file name it adds no
// log part, and the data passed to it is dropped.
TEST_F(WebAccessTest, MultipartWithoutFileHasNoLogPart)
{
    QMap<QString, QString> fields;
    fields["a"] = "1";
    const QByteArray body = WebAccess::multipartBody("B", fields, QString(), QByteArray("ignored"));
    EXPECT_EQ(body, QByteArray("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n"));
}

// With the reply limit set to 1000, replies of 5000 bytes fail, with or without a length header,
// and keep nothing. A reply of exactly 1000 bytes passes in full. Each case uses a fresh
// WebAccess, so the lowered limit does not carry over to the final default-limit request.
TEST_F(WebAccessTest, RepliesLargerThanTheLimitFailAndKeepNothing)
{
    services.setRoutes("GET /api/sized sized 5000\n"
                       "GET /api/unsized nolength 5000\n"
                       "GET /api/exact sized 1000\n");
    const struct {
        const char *path;
        bool kept;
    } cases[] = {{"/api/sized", false}, {"/api/unsized", false}, {"/api/exact", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        WebAccess web;
        web.setMaxReplyBytes(1000);
        QSignalSpy errors(&web, &WebAccess::error);
        const QString reply = web.syncGet(services.url(c.path));
        EXPECT_EQ(web.lastFailed(), !c.kept);
        // pattern(n) is the n-byte content that sized and unsized routes send, so the reply must
        // match it byte for byte.
        EXPECT_EQ(reply.toStdString(), c.kept ? pattern(1000) : std::string());
        ASSERT_EQ(errors.size(), c.kept ? 0 : 1);
        if (!c.kept) {
            EXPECT_EQ(errors[0][0].toString(), "Web: network error: reply too large");
        }
    }
    // The default limit takes ordinary replies.
    WebAccess web;
    EXPECT_EQ(web.syncGet(services.url("/api/sized")).toStdString(), pattern(5000));
}

// Services given a relative state path create that folder, record requests there, and make it
// closed to group and others. The mask 0x0077 covers the group and other permission bits of
// QFile::Permissions.
TEST(ServicesStateTest, AFreshStateFolderIsMadeAndRecordsRequests)
{
    app();
    Services services("fresh/state");
    ASSERT_TRUE(services.ready());
    services.setRoutes("GET /api/version.txt status 200 3.4.552;\n");
    WebAccess web;
    EXPECT_EQ(web.syncGet(services.url("/api/version.txt")), "3.4.552;");
    const auto requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/version.txt");
    EXPECT_EQ(QFile::permissions(QString::fromStdString(services.stateFolder())) & 0x0077, 0)
        << "nobody but its owner reads the state";
}

// This fixture adds a temporary download folder to the web access setup.
class DownloadTest : public WebAccessTest {
protected:
    halvane::test::TempDir dir{"dashboard-download"};
};

// download returns true once the transfer has started, and downloadCompleted later carries the
// saved file name. With a known length, progress ends at 100. With no length, at most one progress
// signal comes, and it is 100.
TEST_F(DownloadTest, FileIsWrittenWithAndWithoutLength)
{
    services.setRoutes("GET /pkg/sized.bin sized 300000\n"
                       "GET /pkg/unsized.bin nolength 300000\n");
    for (const char *name : {"sized.bin", "unsized.bin"}) {
        WebAccess web;
        QSignalSpy progress(&web, &WebAccess::progress);
        QSignalSpy completed(&web, &WebAccess::downloadCompleted);
        QSignalSpy errors(&web, &WebAccess::error);
        ASSERT_TRUE(web.download(services.url(std::string("/pkg/") + name), QString::fromStdString(dir.path())));
        // The wait ends on either signal, so a failure shows up as an error count and not as a
        // timeout.
        ASSERT_TRUE(dashboard::test::waitFor([&] { return completed.size() > 0 || errors.size() > 0; })) << name;
        ASSERT_EQ(completed.size(), 1) << name;
        EXPECT_EQ(completed[0][0].toString(), name);
        EXPECT_EQ(errors.size(), 0);
        EXPECT_EQ(dashboard::test::readFile(dir / name), pattern(300000)) << name;
        if (std::string(name) == "sized.bin") {
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_EQ(progress.last()[0].toInt(), 100);
        } else {
            // No percentage while the total is unknown; at most the final
            // notice of the whole when the transfer has ended.
            EXPECT_LE(progress.size(), 1);
            for (const auto &p : progress)
                EXPECT_EQ(p[0].toInt(), 100);
        }
    }
}

// The route trickles its data slowly. The test waits until at least 4000 bytes are on disk, then
// aborts. The half-written file must be gone, and neither a completion nor an error may be
// signalled.
TEST_F(DownloadTest, AbortRemovesThePartialFileAndSignalsNothing)
{
    services.setRoutes("GET /pkg/slow.bin trickle 1000000 2000 50\n");
    WebAccess web;
    QSignalSpy completed(&web, &WebAccess::downloadCompleted);
    QSignalSpy errors(&web, &WebAccess::error);
    ASSERT_TRUE(web.download(services.url("/pkg/slow.bin"), QString::fromStdString(dir.path())));
    const QString local = QString::fromStdString(dir / "slow.bin");
    ASSERT_TRUE(dashboard::test::waitFor([&] { return QFile(local).size() >= 4000; }));
    web.abortDownload();
    // The condition is never true, so this only runs the event loop for 500 ms to let any late
    // signal arrive.
    dashboard::test::waitFor([] { return false; }, 500);
    EXPECT_FALSE(QFile::exists(local));
    EXPECT_EQ(completed.size(), 0);
    EXPECT_EQ(errors.size(), 0);
}

// With the download limit at 100000, the sized file of 300000 and the trickled one without a
// length both fail with "reply too large", and their partial files are removed. A file of exactly
// 100000 bytes is kept whole.
TEST_F(DownloadTest, AFileLargerThanTheLimitIsCutOffAndRemoved)
{
    services.setRoutes("GET /pkg/sized.bin sized 300000\n"
                       "GET /pkg/unsized.bin trickle 300000 4096 1\n"
                       "GET /pkg/exact.bin sized 100000\n");
    const struct {
        const char *name;
        bool kept;
    } cases[] = {{"sized.bin", false}, {"unsized.bin", false}, {"exact.bin", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WebAccess web;
        web.setMaxDownloadBytes(100000);
        QSignalSpy completed(&web, &WebAccess::downloadCompleted);
        QSignalSpy errors(&web, &WebAccess::error);
        ASSERT_TRUE(web.download(services.url(std::string("/pkg/") + c.name), QString::fromStdString(dir.path())));
        ASSERT_TRUE(dashboard::test::waitFor([&] { return completed.size() > 0 || errors.size() > 0; }));
        EXPECT_EQ(completed.size(), c.kept ? 1 : 0);
        ASSERT_EQ(errors.size(), c.kept ? 0 : 1);
        const QString local = QString::fromStdString(dir / c.name);
        if (c.kept) {
            EXPECT_EQ(dashboard::test::readFile(dir / c.name), pattern(100000));
        } else {
            EXPECT_EQ(errors[0][0].toString(), "Web: network error: reply too large");
            EXPECT_FALSE(QFile::exists(local));
        }
    }
}

// A URL ending in a slash gives no file name. download returns false, emits one error whose text
// has an empty name, and sends no request.
TEST_F(DownloadTest, UrlWithoutFileNameIsRefused)
{
    WebAccess web;
    QSignalSpy errors(&web, &WebAccess::error);
    EXPECT_FALSE(web.download(services.url("/pkg/"), QString::fromStdString(dir.path())));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].toString(), "Cannot download file  to the local system");
    EXPECT_TRUE(services.requests().empty());
}

}  // namespace
