// One HTTP/1.1 message of the storage back ends: an incremental parser fed
// with a growing buffer, and a composer. A body is framed by "content-length"
// only (no chunked coding, no read-until-close).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

class HTTPMessage {
public:
    using headers_type = int;
    enum : headers_type { Unknown = 0, Request = 1, Response = 2 };

    // Results of parse().
    enum : int { Malformed = 0, NeedMore = 1, Complete = 2 };

    // A header block longer than this is refused; so is a body above the
    // body limit (set per message, default kDefaultMaxBody).
    static constexpr size_t kMaxHeaderBlock = 0x10000;
    static constexpr long kDefaultMaxBody = 0x800000;

    explicit HTTPMessage(headers_type type = Unknown);
    virtual ~HTTPMessage() = default;
    // Declared because the destructor is: without them a message would only
    // copy, and handing a finished reply on (a swap) would copy its body, up
    // to a whole chunk, three times.
    HTTPMessage(const HTTPMessage &) = default;
    HTTPMessage(HTTPMessage &&) noexcept = default;
    HTTPMessage &operator=(const HTTPMessage &) = default;
    HTTPMessage &operator=(HTTPMessage &&) noexcept = default;

    void clear();
    std::pair<int, size_t> parse(const std::string &buffer, headers_type expected);
    int compose(std::string &out);
    // The start line and the headers, with "content-length" stating
    // bodyLength, and the blank line; the body is the caller's to append.
    int compose_head(std::string &out, size_t bodyLength);
    // Whether the headers are parsed and the body still misses bytes.
    bool in_body() const { return headersDone_ && body.size() < static_cast<size_t>(content_length); }
    // In the body: takes up to the missing bytes from data straight into the
    // body; how many it took (0 outside the body).
    size_t append_body(const char *data, size_t length);
    void set_header(const std::string &name, const std::string &value);
    const std::string &operator[](const std::string &name) const;
    bool has_name(const std::string &name) const;

    void set_max_body(long limit) { maxBody_ = limit; }

    std::map<std::string, std::string> headers;
    headers_type type;
    std::string start_line;
    int status_code = 0;
    std::string reason;
    std::string version;
    std::string uri;
    std::string method;
    std::string body;
    long content_length = 0;

private:
    int parseStartLine(const std::string &line, headers_type expected);
    // Where the parser stands: false until the blank line after the headers.
    bool headersDone_ = false;
    // Bytes of the current header block seen so far (across calls).
    size_t headerBytes_ = 0;
    long maxBody_ = kDefaultMaxBody;
};
