// HTTP/1.1 framing of HTTP mode: each message goes out as the body of a POST
// request and comes back as the body of a response announced by its
// Content-Length; interim "100 Continue" responses are skipped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "internal.h"
#include "vexlorns.h"

namespace {

const char kHeadFormat[] = "POST %s%s%s%s/%x HTTP/1.1\r\nHost:%s\r\nContent-length:%ld\r\n\r\n";

// Formats the head with a given random path so that measuring and writing
// produce the same text.
int formatHead(vexlorns_session *session, unsigned int path, size_t bodyLength, char *buffer, size_t size)
{
    const bool absolute = session->viaProxy != 0;
    const char *host = session->host ? session->host : "";
    const char *port = session->port ? session->port : "";
    return snprintf(buffer, size, kHeadFormat, absolute ? "http://" : "", absolute ? host : "", absolute ? ":" : "",
                    absolute ? port : "", path, host, static_cast<long>(bodyLength));
}

// Reads a run of decimal digits at s[pos..]; false when there is none or the
// value exceeds limit.
bool readNumber(std::string_view s, size_t &pos, unsigned long limit, unsigned long &value)
{
    const size_t start = pos;
    value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + static_cast<unsigned long>(s[pos] - '0');
        if (value > limit)
            return false;
        ++pos;
    }
    return pos > start;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "HTTP/1.<minor> <status>" followed by a blank or the line end.
bool parseStatusLine(std::string_view line, int &status)
{
    constexpr std::string_view prefix = "HTTP/1.";
    if (line.substr(0, prefix.size()) != prefix)
        return false;
    size_t pos = prefix.size();
    unsigned long minor = 0, code = 0;
    if (!readNumber(line, pos, 1, minor))
        return false;
    if (pos >= line.size() || line[pos] != ' ')
        return false;
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    if (!readNumber(line, pos, 999, code) || code < 100)
        return false;
    if (pos < line.size() && !isBlank(line[pos]))
        return false;
    status = static_cast<int>(code);
    return true;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Reads a Content-Length header line. A value that does not read counts as
// 0; one larger than the receive buffer can never arrive and fails.
bool readContentLength(std::string_view line, bool &found, size_t &length)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return true;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && isBlank(name.back()))
        name.remove_suffix(1);
    if (!equalsNoCase(name, "content-length"))
        return true;
    found = true;
    size_t pos = colon + 1;
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    const size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
        ++pos;
    if (pos == digits) {
        length = 0;
        return true;
    }
    unsigned long value = 0;
    size_t at = digits;
    if (!readNumber(line.substr(0, pos), at, VEXLORNS_BUFFER_SIZE, value))
        return false;
    length = value;
    return true;
}

}  // namespace

extern "C" {

int vexlorns_http_format_head(vexlorns_session *session, size_t bodyLength, char *buffer, size_t size)
{
    const int n = formatHead(session, static_cast<unsigned int>(rand()), bodyLength, buffer, size);
    return n < 0 ? -1 : n;
}

int vexlorns_http_send(vexlorns_session *session, const void *body, size_t length)
{
    const auto path = static_cast<unsigned int>(rand());
    const int headLength = formatHead(session, path, length, nullptr, 0);
    if (headLength < 0) {
        session->lastError = "Error composing HTTP message.";
        return VEXLORNS_EPROTOCOL;
    }
    const size_t total = static_cast<size_t>(headLength) + length;
    auto *request = static_cast<char *>(malloc(total + 1));
    if (!request) {
        session->lastError = "Cannot allocate memory.";
        return VEXLORNS_ENOMEM;
    }
    if (formatHead(session, path, length, request, static_cast<size_t>(headLength) + 1) != headLength) {
        free(request);
        session->lastError = "Error composing HTTP message.";
        return VEXLORNS_EPROTOCOL;
    }
    if (length)
        memcpy(request + headLength, body, length);
    const int rc = vexlorns_send(session, request, total);
    free(request);
    return rc;
}

void vexlorns_http_reset(vexlorns_session *session) { memset(&session->http, 0, sizeof session->http); }

int vexlorns_http_decode(vexlorns_session *session, const unsigned char *data, size_t length, size_t *consumed)
{
    vexlorns_http_state &st = session->http;
    const std::string_view in(reinterpret_cast<const char *>(data), data ? length : 0);
    size_t pos = 0;
    *consumed = 0;
    for (;;) {
        if (!st.statusRead) {
            const size_t eol = in.find("\r\n", pos);
            if (eol == std::string_view::npos)
                return VEXLORNS_HTTP_MORE;
            if (!parseStatusLine(in.substr(pos, eol - pos), st.status))
                return VEXLORNS_HTTP_FAILED;
            st.statusRead = 1;
            pos = eol + 2;
            *consumed = pos;
        }
        if (!st.headRead) {
            // Header lines up to the empty line; re-read whole on each call
            // until the head is complete.
            bool found = false;
            size_t contentLength = 0;
            size_t line = pos;
            for (;;) {
                const size_t eol = in.find("\r\n", line);
                if (eol == std::string_view::npos)
                    return VEXLORNS_HTTP_MORE;
                if (eol == line) {
                    pos = eol + 2;
                    break;
                }
                if (!found && !readContentLength(in.substr(line, eol - line), found, contentLength)) {
                    st.tooLarge = 1;
                    return VEXLORNS_HTTP_FAILED;
                }
                line = eol + 2;
            }
            st.headRead = 1;
            st.contentLength = contentLength;
            *consumed = pos;
        }
        if (st.status == 100) {
            // An interim response has no body; the real one follows.
            vexlorns_http_reset(session);
            continue;
        }
        return in.size() - pos < st.contentLength ? VEXLORNS_HTTP_MORE : VEXLORNS_HTTP_BODY;
    }
}

}  // extern "C"
