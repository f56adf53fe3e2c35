/*
 * Parses HTTP/1.1 messages step by step from a buffer that the caller keeps appending to and
 * trimming, and composes them. parse() works through three stages remembered across calls: the
 * start line (while start_line is empty), header lines up to the blank line (headersDone_), then
 * the body up to content_length. It returns a status together with how many leading bytes of the
 * buffer the caller must erase. Nothing resets itself after Complete, so the next message needs
 * clear() or a fresh object. Header names are stored lowercased and cleaned, and values cleaned.
 */
#include "storage/http/http_message.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace {

// operator[] returns a reference, so a missing header needs an empty string that outlives the
// call.
const std::string kEmpty;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Cuts white space from both ends, keeps the first character of every inner
// run of it, and turns the CR and LF left over into blanks.
std::string clean(const std::string &s)
{
    // For example, "a\r\n\tb" becomes "a b": the run keeps its first character, the CR, which
    // turns into a blank.
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b]))
        ++b;
    while (e > b && isSpace(s[e - 1]))
        --e;
    std::string out;
    out.reserve(e - b);
    bool inRun = false;
    for (size_t i = b; i < e; ++i) {
        char c = s[i];
        if (isSpace(c)) {
            if (inRun)
                continue;
            inRun = true;
            out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        } else {
            inRun = false;
            out.push_back(c);
        }
    }
    return out;
}

bool allDigits(const std::string &s, size_t from = 0, size_t to = std::string::npos)
{
    if (to == std::string::npos)
        to = s.size();
    // An empty range is not a number, so "HTTP/.1" and "" both fail.
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// "HTTP/" digits "." digits, and nothing else.
bool isVersion(const std::string &token)
{
    if (token.compare(0, 5, "HTTP/") != 0)
        return false;
    size_t dot = token.find('.', 5);
    return dot != std::string::npos && allDigits(token, 5, dot) && allDigits(token, dot + 1);
}

// A decimal number without sign, at most `limit`; false otherwise.
bool readDecimal(const std::string &text, long limit, long &value)
{
    if (!allDigits(text))
        return false;
    long v = 0;
    for (char c : text) {
        int d = c - '0';
        // This check comes before the multiplication, since v*10+d fits in a long only while v <=
        // (LONG_MAX-d)/10. The limit is tested after each digit, and leading zeros pass: "007"
        // gives 7.
        if (v > (LONG_MAX - d) / 10)
            return false;
        v = v * 10 + d;
        if (v > limit)
            return false;
    }
    value = v;
    return true;
}

}  // namespace

HTTPMessage::HTTPMessage(headers_type t) : type(t) {}

void HTTPMessage::clear()
{
    headers.clear();
    start_line.clear();
    status_code = 0;
    reason.clear();
    version.clear();
    uri.clear();
    method.clear();
    body.clear();
    content_length = 0;
    headersDone_ = false;
    headerBytes_ = 0;
}

int HTTPMessage::parseStartLine(const std::string &line, headers_type expected)
{
    // Only the first two blanks split the line, so "HTTP/1.1 404 Not Found" keeps "Not Found"
    // whole as the reason, while "HTTP/1.1 200" has an empty one.
    size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return Malformed;
    std::string first = line.substr(0, blank);
    std::string remainder = line.substr(blank + 1);
    std::string second, rest;
    size_t blank2 = remainder.find(' ');
    bool hasRest = blank2 != std::string::npos;
    if (hasRest) {
        second = remainder.substr(0, blank2);
        rest = remainder.substr(blank2 + 1);
    } else {
        second = remainder;
    }
    headers_type kind = Unknown;
    // The request test comes first: a line whose third token is a version counts as a request even
    // if its first token is one too.
    if (hasRest && isVersion(rest)) {
        kind = Request;
        type = Request;
        version = rest;
        uri = second;
        method = upper(first);
    } else if (isVersion(first)) {
        long code = 0;
        // Exactly three digits from 100 to 999, e.g. "204"; "2040" or "099" is malformed.
        if (second.size() != 3 || !readDecimal(second, 999, code) || code < 100)
            return Malformed;
        kind = Response;
        type = Response;
        status_code = static_cast<int>(code);
        version = first;
        reason = rest;
    }
    // A caller that expects a kind accepts only a line of that kind, never
    // one that merely leaves an earlier type in place.
    if (expected != Unknown && kind != expected)
        return Malformed;
    start_line = line;
    content_length = 0;
    return NeedMore;
}

std::pair<int, size_t> HTTPMessage::parse(const std::string &buffer, headers_type expected)
{
    size_t p = 0;
    // Within one message, p always points at the CRLF that ends the last line consumed. That CRLF
    // is left in the returned count, so after the caller erases, the next call finds it at
    // position 0 and searches from 2.
    if (start_line.empty()) {
        size_t end = buffer.find("\r\n");
        if (buffer.size() < 2 || end == std::string::npos) {
            // Without any line end yet, a buffer longer than a header block is refused rather than
            // waited on forever.
            if (buffer.size() > kMaxHeaderBlock)
                return {Malformed, 0};
            return {NeedMore, 0};
        }
        if (end == 0 || parseStartLine(buffer.substr(0, end), expected) == Malformed)
            return {Malformed, 0};
        headerBytes_ = end;
        p = end;
    }

    if (!headersDone_) {
        size_t search = p + 2;
        for (;;) {
            size_t e = buffer.find("\r\n", search);
            size_t lineEnd = e == std::string::npos ? buffer.size() : e;
            // The limit also covers a line whose end has not arrived, so a single endless header
            // is refused early.
            if (headerBytes_ + (lineEnd - p) > kMaxHeaderBlock)
                return {Malformed, p};
            if (e == std::string::npos)
                return {NeedMore, p};
            if (e == p + 2) {
                headersDone_ = true;
                headerBytes_ += 2;
                p = e + 2;
                break;
            }
            // A header is taken only once the byte after its CRLF is visible, since a blank or tab
            // there continues the same header.
            if (e + 2 >= buffer.size())
                return {NeedMore, p};
            if (buffer[e + 2] == ' ' || buffer[e + 2] == '\t') {
                // The folded line stays inside the header. "X: a\r\n b" gives the value "a b",
                // because clean() turns the CR opening the run into a blank.
                search = e + 2;
                continue;
            }
            std::string line = buffer.substr(p + 2, e - (p + 2));
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                return {Malformed, p};
            std::string name = line.substr(0, colon);
            if (name.find_first_of("\r\n") != std::string::npos)
                return {Malformed, p};
            name = clean(lower(name));
            std::string value = clean(line.substr(colon + 1));
            headers.emplace(name, value);  // a repeated name keeps its first value
            headerBytes_ += e - p;
            p = e;
            search = p + 2;
        }
        // A missing length means an empty body. A length that is not plain digits or is above the
        // body limit is malformed.
        auto cl = headers.find("content-length");
        if (cl != headers.end()) {
            long length = 0;
            if (!readDecimal(cl->second, maxBody_, length))
                return {Malformed, p};
            content_length = length;
        } else {
            content_length = 0;
        }
        // The body is read in pieces as it arrives: room for all of it at
        // once (within the body limit checked above) rather than regrown.
        body.reserve(static_cast<size_t>(content_length));
    }

    // The body may already hold bytes from earlier calls or from append_body(). On Complete, the
    // count stops at the body's end, so bytes of the next message stay in the buffer; otherwise
    // the whole buffer went into the body.
    size_t need = static_cast<size_t>(content_length) - body.size();
    size_t have = buffer.size() - p;
    if (have >= need) {
        body.append(buffer, p, need);
        return {Complete, p + need};
    }
    body.append(buffer, p, have);
    return {NeedMore, buffer.size()};
}

int HTTPMessage::compose(std::string &out)
{
    if (compose_head(out, body.size()) != 0)
        return -1;
    out += body;
    return 0;
}

// out is replaced, not appended to. The version is always written as HTTP/1.1, and headers come
// out in map order as "name:value" with no blank after the colon.
int HTTPMessage::compose_head(std::string &out, size_t bodyLength)
{
    if (type == Unknown)
        return -1;
    out.clear();
    if (type == Request)
        out.append(method).append(" ").append(uri).append(" HTTP/1.1\r\n");
    else
        out.append("HTTP/1.1 ").append(std::to_string(status_code)).append(" ").append(reason).append("\r\n");
    // The header always states the body's true length, 0 included: a stale
    // value would desynchronise the stream, and servers refuse a write
    // without any length.
    content_length = static_cast<long>(bodyLength);
    headers["content-length"] = std::to_string(content_length);
    for (const auto &[name, value] : headers) {
        out += name;
        out += ':';
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return 0;
}

size_t HTTPMessage::append_body(const char *data, size_t length)
{
    if (!in_body())
        return 0;
    // in_body() guarantees that content_length exceeds the body size, so this difference is
    // positive.
    const size_t taken = std::min(length, static_cast<size_t>(content_length) - body.size());
    body.append(data, taken);
    return taken;
}

void HTTPMessage::set_header(const std::string &name, const std::string &value)
{
    // An existing header gets the value exactly as given; only a new one is stored cleaned.
    std::string key = lower(name);
    auto it = headers.find(key);
    if (it != headers.end()) {
        it->second = value;
        return;
    }
    headers.emplace(clean(key), clean(value));
}

const std::string &HTTPMessage::operator[](const std::string &name) const
{
    // The name is looked up exactly as given, so callers pass it lowercased and trimmed, e.g.
    // "content-length".
    auto it = headers.find(name);
    return it == headers.end() ? kEmpty : it->second;
}

bool HTTPMessage::has_name(const std::string &name) const { return headers.count(name) != 0; }
