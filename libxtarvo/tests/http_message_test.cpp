// The storage back ends' HTTP/1.1 messages: parsing in pieces, header
// cleaning, framing by content-length, limits, and composing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/http/http_message.h"

namespace {

struct ParseCase {
    const char *name;
    std::string input;
    HTTPMessage::headers_type expected;
    int status;   // result of one parse over the whole input
    size_t used;  // bytes reported as consumed
    int code;     // status code (responses)
    std::string body;
};

TEST(XtarvoStorageHttp, ParsesWholeInputsAsTheTableSays)
{
    const std::vector<ParseCase> cases = {
        {"204 without length is complete and empty", "HTTP/1.1 204 No Content\r\n\r\n", HTTPMessage::Response,
         HTTPMessage::Complete, 27, 204, ""},
        {"body framed by length, rest left", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ",
         HTTPMessage::Response, HTTPMessage::Complete, 41, 200, "abc"},
        {"status without reason", "HTTP/1.1 404\r\n\r\n", HTTPMessage::Response, HTTPMessage::Complete, 16, 404, ""},
        {"code not a number", "HTTP/1.1 2x0 OK\r\n\r\n", HTTPMessage::Unknown, HTTPMessage::Malformed, 0, 0, ""},
        {"no blank in start line", "HTTP/1.1\r\n\r\n", HTTPMessage::Unknown, HTTPMessage::Malformed, 0, 0, ""},
        {"empty start line", "\r\n\r\n", HTTPMessage::Unknown, HTTPMessage::Malformed, 0, 0, ""},
        {"request where a response is expected", "GET / HTTP/1.1\r\n\r\n", HTTPMessage::Response,
         HTTPMessage::Malformed, 0, 0, ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", HTTPMessage::Response, HTTPMessage::Malformed, 15,
         200, ""},
        {"non-numeric length", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n", HTTPMessage::Response,
         HTTPMessage::Malformed, 0, 200, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", HTTPMessage::Response,
         HTTPMessage::Malformed, 0, 200, ""},
        {"length above the body limit", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
         HTTPMessage::Response, HTTPMessage::Malformed, 0, 200, ""},
        {"length that overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         HTTPMessage::Response, HTTPMessage::Malformed, 0, 200, ""},
        {"second length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 5\r\n\r\nhi",
         HTTPMessage::Response, HTTPMessage::Complete, 59, 200, "hi"},
        {"only the start line so far", "HTTP/1.1 200 OK\r\n", HTTPMessage::Response, HTTPMessage::NeedMore, 15, 200,
         ""},
        {"no line end yet", "HTTP/1.1 200", HTTPMessage::Response, HTTPMessage::NeedMore, 0, 0, ""},
        {"body still short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", HTTPMessage::Response,
         HTTPMessage::NeedMore, 40, 200, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HTTPMessage m;
        auto [status, used] = m.parse(c.input, c.expected);
        EXPECT_EQ(status, c.status);
        if (c.status != HTTPMessage::Malformed || c.used != 0) {
            EXPECT_EQ(used, c.used);
        }
        EXPECT_EQ(m.status_code, c.code);
        EXPECT_EQ(m.body, c.body);
    }
}

TEST(XtarvoStorageHttp, ReplySplitInsideAHeaderCompletesWhenFedTheRest)
{
    const std::string whole = "HTTP/1.1 200 OK\r\nvexlor-id: 42\r\nContent-Length: 4\r\n\r\nDATA";
    // Every split point: the caller discards what the parser reports and
    // feeds the remainder with the rest of the stream.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        HTTPMessage m;
        std::string buffer = whole.substr(0, cut);
        auto [status, used] = m.parse(buffer, HTTPMessage::Response);
        ASSERT_EQ(status, HTTPMessage::NeedMore);
        buffer.erase(0, used);
        buffer += whole.substr(cut);
        auto [status2, used2] = m.parse(buffer, HTTPMessage::Response);
        ASSERT_EQ(status2, HTTPMessage::Complete);
        EXPECT_EQ(used2, buffer.size());
        EXPECT_EQ(m["vexlor-id"], "42");
        EXPECT_EQ(m.body, "DATA");
    }
    // A cut in the middle of the content-length line reports the bytes up
    // to the line end before it.
    HTTPMessage m;
    const size_t cut = whole.find("Content-") + 4;
    auto [status, used] = m.parse(whole.substr(0, cut), HTTPMessage::Response);
    EXPECT_EQ(status, HTTPMessage::NeedMore);
    EXPECT_EQ(used, whole.find("\r\nContent-"));
}

TEST(XtarvoStorageHttp, HeaderNamesAndValuesAreCleaned)
{
    HTTPMessage m;
    auto [status, used] = m.parse("HTTP/1.1 200 OK\r\nX-Mixed-Case:  one   two \r\n"
                                  "Folded: first\r\n  second\r\n\r\n",
                                  HTTPMessage::Response);
    ASSERT_EQ(status, HTTPMessage::Complete);
    EXPECT_TRUE(m.has_name("x-mixed-case"));
    EXPECT_FALSE(m.has_name("X-Mixed-Case"));
    EXPECT_EQ(m["x-mixed-case"], "one two");
    EXPECT_EQ(m["folded"], "first second");
    EXPECT_EQ(m["absent"], "");
    EXPECT_EQ(m.reason, "OK");
    EXPECT_EQ(m.version, "HTTP/1.1");
}

TEST(XtarvoStorageHttp, RequestComposesUpperCaseMethodSortedHeadersAndTrueLength)
{
    HTTPMessage m;
    auto [status, used] =
        m.parse("put /c/blob HTTP/1.0\r\nb: 2\r\na: 1\r\ncontent-length: 0\r\n\r\n", HTTPMessage::Request);
    ASSERT_EQ(status, HTTPMessage::Complete);
    EXPECT_EQ(m.method, "PUT");
    EXPECT_EQ(m.uri, "/c/blob");
    m.body = "12345";
    std::string out;
    ASSERT_EQ(m.compose(out), 0);
    EXPECT_EQ(out, "PUT /c/blob HTTP/1.1\r\na:1\r\nb:2\r\ncontent-length:5\r\n\r\n12345");

    // An empty body still states its length, whatever the header said.
    HTTPMessage empty(HTTPMessage::Request);
    empty.method = "PUT";
    empty.uri = "/x";
    empty.set_header("Content-Length", "7");
    ASSERT_EQ(empty.compose(out), 0);
    EXPECT_EQ(out, "PUT /x HTTP/1.1\r\ncontent-length:0\r\n\r\n");
}

TEST(XtarvoStorageHttp, ComposeNeedsATypeAndSetHeaderReplacesVerbatim)
{
    HTTPMessage none;
    std::string out;
    EXPECT_EQ(none.compose(out), -1);

    // A line that is neither kind is no request, even for a message that
    // was made as one.
    HTTPMessage request(HTTPMessage::Request);
    EXPECT_EQ(request.parse("not a request\r\n\r\n", HTTPMessage::Request).first, HTTPMessage::Malformed);

    HTTPMessage m(HTTPMessage::Response);
    m.status_code = 201;
    m.reason = "Created";
    m.set_header("Host", "  a   b ");
    EXPECT_EQ(m["host"], "a b");
    m.set_header("HOST", "  kept   as is");
    EXPECT_EQ(m["host"], "  kept   as is");
    ASSERT_EQ(m.compose(out), 0);
    EXPECT_EQ(out, "HTTP/1.1 201 Created\r\ncontent-length:0\r\nhost:  kept   as is\r\n\r\n");
}

TEST(XtarvoStorageHttp, HeaderBlockAndBodyAreBounded)
{
    // A header block that never ends is refused once it passes the limit,
    // even when it arrives a little at a time.
    HTTPMessage m;
    std::string buffer = "HTTP/1.1 200 OK\r\n";
    int status = HTTPMessage::NeedMore;
    size_t fed = 0;
    while (status == HTTPMessage::NeedMore && fed < 4 * HTTPMessage::kMaxHeaderBlock) {
        buffer += "x-filler: " + std::string(100, 'a') + "\r\n";
        fed += 112;
        auto [s, used] = m.parse(buffer, HTTPMessage::Response);
        status = s;
        buffer.erase(0, used);
    }
    EXPECT_EQ(status, HTTPMessage::Malformed);

    HTTPMessage line;
    EXPECT_EQ(line.parse(std::string(HTTPMessage::kMaxHeaderBlock + 1, 'a'), HTTPMessage::Unknown).first,
              HTTPMessage::Malformed);

    HTTPMessage small;
    small.set_max_body(10);
    EXPECT_EQ(small.parse("HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\n", HTTPMessage::Response).first,
              HTTPMessage::Malformed);
    small.clear();
    EXPECT_EQ(small.parse("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n0123456789", HTTPMessage::Response).first,
              HTTPMessage::Complete);
}

TEST(XtarvoStorageHttp, ClearKeepsTheTypeAndAllowsTheNextMessage)
{
    HTTPMessage m;
    std::string stream = "HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nAHTTP/1.1 500 Oops\r\n\r\n";
    auto [s1, u1] = m.parse(stream, HTTPMessage::Response);
    ASSERT_EQ(s1, HTTPMessage::Complete);
    EXPECT_EQ(m.body, "A");
    stream.erase(0, u1);
    m.clear();
    EXPECT_EQ(m.type, HTTPMessage::Response);
    auto [s2, u2] = m.parse(stream, HTTPMessage::Response);
    ASSERT_EQ(s2, HTTPMessage::Complete);
    EXPECT_EQ(u2, stream.size());
    EXPECT_EQ(m.status_code, 500);
    EXPECT_EQ(m.body, "");
    EXPECT_FALSE(m.has_name("content-length"));
}

}  // namespace

// A body read straight from the input, as the storage back end feeds a
// reply it is in the middle of, ends up as the parser would have put it; and
// a head composed on its own with the body appended is the whole message.
TEST(XtarvoStorageHttp, BodyFedDirectlyAndHeadComposedAloneMatchTheWholeMessage)
{
    const std::string body(70000, 'b');
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 70000\r\nvexlor-id: 7\r\n\r\n";
    const std::string next = "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\n\r\n";
    HTTPMessage reply(HTTPMessage::Response);
    EXPECT_FALSE(reply.in_body());
    EXPECT_EQ(reply.append_body("xyz", 3), 0u);  // not in a body: nothing taken
    auto [status, used] = reply.parse(head + body.substr(0, 10), HTTPMessage::Response);
    ASSERT_EQ(status, HTTPMessage::NeedMore);
    EXPECT_EQ(used, head.size() + 10);
    ASSERT_TRUE(reply.in_body());
    // The rest and the start of the next reply in one piece: only the body's
    // missing bytes are taken.
    const std::string rest = body.substr(10) + next;
    EXPECT_EQ(reply.append_body(rest.data(), rest.size()), body.size() - 10);
    EXPECT_FALSE(reply.in_body());
    auto [done, none] = reply.parse(std::string(), HTTPMessage::Response);
    EXPECT_EQ(done, HTTPMessage::Complete);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(reply.body, body);
    EXPECT_EQ(reply["vexlor-id"], "7");

    HTTPMessage request(HTTPMessage::Request);
    request.method = "PUT";
    request.uri = "/chunk";
    request.set_header("host", "storage");
    request.body = body;
    std::string whole, alone;
    ASSERT_EQ(request.compose(whole), 0);
    ASSERT_EQ(request.compose_head(alone, body.size()), 0);
    EXPECT_EQ(alone + body, whole);
    EXPECT_EQ(request.content_length, 70000);
}
