// Storage servers' HTTP replies (and prepared requests) through the
// incremental parser, fed in pieces as a connection delivers them: the
// parser never reports more bytes than it was given, a complete message
// holds exactly its announced body, and a parsed message composes into text
// that parses back to the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_message.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "http_message: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the piece size and what the caller expects.
    const size_t piece = 1 + (data[0] & 0x3f);
    const HTTPMessage::headers_type expected = (data[0] >> 6) % 3;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);

    HTTPMessage message;
    message.set_max_body(1 << 20);
    std::string buffer;
    size_t offset = 0;
    int status = HTTPMessage::NeedMore;
    while (status == HTTPMessage::NeedMore && offset < input.size()) {
        buffer.append(input, offset, piece);
        offset += piece;
        auto [s, used] = message.parse(buffer, expected);
        check(used <= buffer.size(), "consumed more than given");
        status = s;
        buffer.erase(0, used);
    }
    if (status != HTTPMessage::Complete)
        return 0;
    check(message.content_length >= 0, "negative length");
    check(message.body.size() == static_cast<size_t>(message.content_length), "body and length differ");
    if (expected != HTTPMessage::Unknown)
        check(message.type == expected, "type not as expected");

    std::string text;
    if (message.compose(text) != 0)
        return 0;
    if (text.size() - message.body.size() + 64 > HTTPMessage::kMaxHeaderBlock)
        return 0;
    HTTPMessage again;
    again.set_max_body(1 << 20);
    auto [s2, used2] = again.parse(text, HTTPMessage::Unknown);
    check(s2 == HTTPMessage::Complete, "composed message does not parse");
    check(used2 == text.size(), "composed message not consumed whole");
    check(again.type == message.type, "type changed");
    check(again.body == message.body, "body changed");
    check(again.headers == message.headers, "headers changed");
    check(again.method == message.method && again.uri == message.uri, "request line changed");
    check(again.status_code == message.status_code, "status changed");
    return 0;
}
