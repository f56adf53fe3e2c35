// Support tickets posted to the simulated reporting API, which checks the
// multipart body strictly (field order, file parts, gzip payloads) and keeps
// what it carried.
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include "common/gzip.h"
#include "log/log.h"
#include "support.h"
#include "web/ticket_sender.h"

using dashboard::test::app;
using dashboard::test::readFile;
using dashboard::test::Services;

namespace {

// Writes raw bytes and replaces any earlier file. The stream is a temporary that closes at the end
// of the statement, so the file is complete before the next line reads it.
void writeFile(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The delimiter as it appears in the body, two leading dashes included. The Content-Type header
// carries it without them (substr(2)), and the closing line adds "--" at the end.
const std::string kDelimiter = "----DASHBOARD---237582364582639485761982651892365253y6548174sdrjghs5-";

// Each test gets a fresh services program and sender; the sender is aimed at the simulated API's
// "/api/" base before the test body runs.
class TicketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(services.ready());
        sender.setApiBase(services.url("/api/"));
    }
    Services services;
    TicketSender sender;
};

// Sends four log entries: the plain user log, an empty path, the gzipped archive and a bare
// relative "1.gz". The working folder is moved into the logs folder so that a relative "1.gz"
// would find the decoy file, and the simulator's records must not contain it.
TEST_F(TicketTest, TicketCarriesTheFieldsInOrderAndTheLogsCompressed)
{
    halvane::test::TempDir logs("dashboard-ticket");
    std::string userLog;
    // A log of many numbered lines; its whole content is compared after the round trip, so any
    // lost or changed byte shows.
    for (int i = 0; i < 2000; ++i)
        userLog += "2026-12-15 line " + std::to_string(i) + " of the user's log\n";
    writeFile(logs / "vexlor.log", userLog);
    // The newest archive: a gzip file of known text, sent as it is.
    writeFile(logs / "vexlor.log1", "archived lines\n");
    // The listing at the end shows the plain vexlor.log1 replaced by vexlor.log1.gz. Its bytes are
    // kept here to prove that sending leaves the archive unchanged.
    ASSERT_TRUE(gzipFile(QString::fromStdString(logs / "vexlor.log1")));
    const std::string archive = readFile(logs / "vexlor.log1.gz");
    // What an empty log path would have attached from the current folder.
    writeFile(logs / "1.gz", "unrelated");
    const QString cwd = QDir::currentPath();
    // The folder change covers only the sendTicket call; it is restored right after, before the
    // wait.
    QDir::setCurrent(QString::fromStdString(logs.path()));

    QSignalSpy sent(&sender, &TicketSender::support_sent);
    QSignalSpy failed(&sender, &TicketSender::support_error);
    QSignalSpy finished(&sender, &TicketSender::sentFinished);
    const QString user = QString::fromStdString(logs / "vexlor.log");
    // Runs the busy box until the answer closes it.
    EXPECT_EQ(sender.sendTicket(QString::fromUtf8("It does not start.\nCaf\xc3\xa9"), "user@example.org", "A. User",
                                {user, "", user + "1.gz", "1.gz"}),
              0);
    QDir::setCurrent(cwd);
    // wait gives true once the send has ended within 60 seconds; the spies are only read after it.
    ASSERT_TRUE(sender.wait(60000));
    EXPECT_EQ(finished.size(), 1);
    // On failure the message prints the sender's error text and the simulator's problem file,
    // which names what the simulator rejected.
    ASSERT_EQ(failed.size(), 0) << failed[0][0].toString().toStdString() << services.stateFile("ticket/problem");
    ASSERT_EQ(sent.size(), 1);
    // The ticket number comes from the simulator's reply when no route is set; the spaces around
    // it are part of the expected text.
    EXPECT_EQ(sent[0][0].toString(), "Your support request was successfully sent.\n\nTicket:  12345   \n");

    const auto requests = services.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/report.json");
    const std::string head = services.head(requests[0].seq);
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary=" + kDelimiter.substr(2) + "\r\n"),
              std::string::npos)
        << head;
    const std::string body = services.body(requests[0].seq);
    // Content-Length must equal the exact size of the body the simulator stored.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    // The first parts byte for byte: the semicolon after the name, the
    // empty phone field.
    const std::string start = kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"email\";\r\n\r\nuser@example.org\r\n" + kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"name\";\r\n\r\nA. User\r\n" + kDelimiter +
        "\r\nContent-Disposition: form-data; name=\"phone\";\r\n\r\n\r\n";
    // Only the opening bytes are compared exactly: each name line ends in a semicolon, and the
    // empty phone value is an empty line between CRLFs.
    EXPECT_EQ(body.substr(0, start.size()), start);
    // The plain log goes out compressed, under a name ending ".tmp.gz" with Content-Type
    // "plain/text"; the simulator keeps its unpacked content, which is compared below.
    EXPECT_NE(body.find("filename=\"vexlor.log.tmp.gz\"\r\nContent-Type: plain/text\r\n\r\n"), std::string::npos);

    // What the simulator read: the fields in order, the plain log
    // compressed and whole, the archive unchanged, nothing else.
    EXPECT_FALSE(services.hasStateFile("ticket/problem")) << services.stateFile("ticket/problem");
    const std::string fields = services.stateFile("ticket/fields");
    // The ua field holds a fixed version plus systemConfiguration(), so the expected text is built
    // from the same call.
    const std::string expectedFields =
        "email=user@example.org\nname=A. User\nphone=\ntext=It does not start.\nCaf\xc3\xa9\n"
        "ua=VEXLOR Dashboard 3.4.552 OS: " +
        systemConfiguration().toStdString() + "\n";
    EXPECT_EQ(fields, expectedFields);
    EXPECT_EQ(services.stateFile("ticket/file-vexlor.log.tmp.gz"), userLog);
    EXPECT_EQ(services.stateFile("ticket/file-vexlor.log1.gz"), "archived lines\n");
    // The bare "1.gz" entry is not sent, so no file record exists for it.
    EXPECT_FALSE(services.hasStateFile("ticket/file-1.gz"));
    // No temporary copy is left beside the logs.
    EXPECT_EQ(QDir(QString::fromStdString(logs.path())).entryList(QDir::Files),
              (QStringList{"1.gz", "vexlor.log", "vexlor.log1.gz"}));
    // The archive is byte for byte what it was before the send.
    EXPECT_EQ(readFile(logs / "vexlor.log1.gz"), archive);
}

// With no logs, only the five form fields go out (email, name, phone, text and ua), and the body
// ends with the closing delimiter.
TEST_F(TicketTest, AnEmptyListSendsTheFieldsOnly)
{
    // The lambda sends, waits, and reads the stored body of request 1, which is the first request
    // this fresh services program records.
    const QByteArray body = [&] {
        sender.sendTicket("help", "a@b.c", "N", {});
        EXPECT_TRUE(sender.wait(60000));
        return QByteArray::fromStdString(services.body(1));
    }();
    EXPECT_EQ(body.count("Content-Disposition"), 5);
    EXPECT_TRUE(body.endsWith(QByteArray::fromStdString(kDelimiter) + "--\r\n"));
    // readFile gives an empty string for a missing file too, so this passes whether the problem
    // file is empty or absent.
    EXPECT_TRUE(services.stateFile("ticket/problem").empty());
}

// Each route makes the simulator answer report.json in its own way. A reply counts as a success
// only with status 200 and "result" true. A missing ticket, or a ticket sent as an array, leaves
// the number blank. A reply that is not JSON gives the short message, and every other failure
// gives the long one.
TEST_F(TicketTest, RepliesAreReportedToTheUser)
{
    const std::string longError = "Error sending support request. Your help request has not been sent.";
    const struct {
        const char *route;
        bool success;
        std::string text;
    } cases[] = {
        {"status 200 {\"result\":true,\"message\":\"\"}", true,
         "Your support request was successfully sent.\n\nTicket:     \n"},
        {"status 200 {\"result\":true,\"ticket\":[\"7\"]}", true,
         "Your support request was successfully sent.\n\nTicket:     \n"},
        {"status 200 {\"result\":false,\"message\":\"mailbox full\"}", false, longError},
        {"status 200 {\"message\":\"no result\"}", false, longError},
        {"status 200 this is not json", false, "Error sending support request."},
        {"status 500 {\"result\":true,\"ticket\":\"1\"}", false, longError},
        {"close", false, longError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.route);
        // The routes are replaced for each case, so each send sees only its own reply.
        services.setRoutes(std::string("POST /api/report.json ") + c.route + "\n");
        QSignalSpy sent(&sender, &TicketSender::support_sent);
        QSignalSpy failed(&sender, &TicketSender::support_error);
        QSignalSpy finished(&sender, &TicketSender::sentFinished);
        EXPECT_EQ(sender.sendTicket("help", "a@b.c", "N", {}), 0);
        ASSERT_TRUE(sender.wait(60000));
        EXPECT_EQ(finished.size(), 1);
        // Chooses the spy for the expected outcome; the other must stay empty, which the last
        // check confirms.
        QSignalSpy &result = c.success ? sent : failed;
        ASSERT_EQ(result.size(), 1);
        EXPECT_EQ(result[0][0].toString().toStdString(), c.text);
        EXPECT_EQ(sent.size() + failed.size(), 1);
    }
}

// The trickle route keeps the reply arriving slowly, so the first send is still under way when the
// second is tried.
TEST_F(TicketTest, ASecondTicketWhileOneIsUnderWayIsRefused)
{
    services.setRoutes("POST /api/report.json trickle 100 10 50\n");
    // Without the busy box, sendTicket returns without waiting for the answer, so the second call
    // comes while the first is running; the return value 1 marks the refusal.
    sender.setShowBusyBox(false);
    QSignalSpy finished(&sender, &TicketSender::sentFinished);
    EXPECT_EQ(sender.sendTicket("first", "a@b.c", "N", {}), 0);
    EXPECT_EQ(sender.sendTicket("second", "a@b.c", "N", {}), 1);
    ASSERT_TRUE(finished.wait(60000));
    ASSERT_TRUE(sender.wait(60000));
    // Only one request reached the simulator, and its text field is "first".
    ASSERT_EQ(services.requests().size(), 1u);
    EXPECT_NE(services.body(1).find("\r\n\r\nfirst\r\n"), std::string::npos);
}

}  // namespace
