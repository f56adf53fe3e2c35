// Parser of a proxy's answer head. Input comes from the network: every field
// is read within the bytes given, with no unbounded scans.
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "vexlorns_proxy.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a NUL-terminated malloc copy, or NULL when allocation fails; an empty view gives ""
// without touching its data pointer.
char *copyText(std::string_view text)
{
    auto *out = static_cast<char *>(malloc(text.size() + 1));
    if (out) {
        if (!text.empty())
            memcpy(out, text.data(), text.size());
        out[text.size()] = 0;
    }
    return out;
}

// "<protocol> <status> <reason>": a word, a decimal status of at most nine
// digits and a non-empty reason phrase, separated by blanks.
int parseStatusLine(std::string_view line, http_response *response)
{
    size_t pos = 0;
    while (pos < line.size() && !isBlank(line[pos]))
        ++pos;
    const std::string_view protocol = line.substr(0, pos);
    if (protocol.empty() || pos >= line.size())
        return HTTP_RESPONSE_MALFORMED;
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    const size_t digits = pos;
    long status = 0;
    // At most nine digits are taken, so the value fits an int; a tenth digit is then not followed
    // by a blank and the line is refused.
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && pos - digits < 9)
        status = status * 10 + (line[pos++] - '0');
    // A status line that ends right after the code (e.g. "HTTP/1.1 200") is refused here, because
    // a reason phrase must follow.
    if (pos == digits || pos >= line.size() || !isBlank(line[pos]))
        return HTTP_RESPONSE_MALFORMED;
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    const std::string_view reason = line.substr(pos);
    if (reason.empty())
        return HTTP_RESPONSE_MALFORMED;
    response->protocol = copyText(protocol);
    response->reason = copyText(reason);
    // On a failed copy whatever was allocated stays in response and is released by
    // free_http_response.
    if (!response->protocol || !response->reason)
        return HTTP_RESPONSE_NOMEM;
    response->status = static_cast<int>(status);
    return HTTP_RESPONSE_COMPLETE;
}

// Header lines "name: value"; a line starting with a blank continues the
// previous value.
int parseHeaders(std::string_view lines, http_response *response)
{
    // Appends through a pointer to the last next field, so headers keep their order of arrival.
    http_header **tail = &response->headers;
    http_header *last = nullptr;
    while (!lines.empty()) {
        size_t eol = lines.find('\n');
        std::string_view line = lines.substr(0, eol);
        // A final line without LF is taken whole, and the loop then ends.
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        // For "X: a" followed by "  b", the value becomes "a b": leading blanks are dropped and
        // one space joins the parts.
        if (isBlank(line.front())) {
            if (!last)
                return HTTP_RESPONSE_MALFORMED;
            while (!line.empty() && isBlank(line.front()))
                line.remove_prefix(1);
            const size_t old = strlen(last->value);
            // Room for the old value, the joining space, the new text and the NUL.
            auto *joined = static_cast<char *>(realloc(last->value, old + 1 + line.size() + 1));
            if (!joined)
                return HTTP_RESPONSE_NOMEM;
            joined[old] = ' ';
            if (!line.empty())
                memcpy(joined + old + 1, line.data(), line.size());
            joined[old + 1 + line.size()] = 0;
            last->value = joined;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return HTTP_RESPONSE_MALFORMED;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && isBlank(value.front()))
            value.remove_prefix(1);
        // The header is linked before its texts are copied, so after a failed copy it is still
        // reachable for free_http_response.
        auto *header = static_cast<http_header *>(calloc(1, sizeof(http_header)));
        if (!header)
            return HTTP_RESPONSE_NOMEM;
        *tail = header;
        tail = &header->next;
        last = header;
        // The name is not trimmed: "Name : v" keeps the blank before the colon.
        header->name = copyText(line.substr(0, colon));
        header->value = copyText(value);
        if (!header->name || !header->value)
            return HTTP_RESPONSE_NOMEM;
    }
    return HTTP_RESPONSE_COMPLETE;
}

}  // namespace

extern "C" {

void free_http_response(http_response *response)
{
    if (!response)
        return;
    free(response->protocol);
    free(response->reason);
    free(response->head);
    for (http_header *h = response->headers; h;) {
        http_header *next = h->next;
        free(h->name);
        free(h->value);
        free(h);
        h = next;
    }
    // The zeroed pointers make a second call free nothing.
    memset(response, 0, sizeof *response);
}

// With state 1 the data is expected to start at the header lines, since the caller drops the
// status line bytes reported through *consumed.
int parse_http_response(const char *data, size_t length, int *state, http_response *response, size_t *consumed)
{
    size_t used = 0;
    if (consumed)
        *consumed = 0;
    // NULL data is accepted only together with length 0.
    if (!state || !response || (!data && length))
        return HTTP_RESPONSE_MALFORMED;
    const std::string_view in(data ? data : "", length);

    if (*state == 0) {
        // Either CR or LF ends the status line, so a bare LF line end is accepted.
        const size_t eol = in.find_first_of("\r\n");
        if (eol == std::string_view::npos)
            return HTTP_RESPONSE_MORE;
        // A CR at the very end may yet be followed by its LF.
        if (in[eol] == '\r' && eol + 1 == in.size())
            return HTTP_RESPONSE_MORE;
        // Whatever an earlier parse left in response is released before the new status line is
        // stored.
        free_http_response(response);
        const int rc = parseStatusLine(in.substr(0, eol), response);
        if (rc != HTTP_RESPONSE_COMPLETE)
            return rc;
        used = eol + 1;
        // Reading in[eol + 1] stays in bounds: a CR at the last byte already returned MORE above.
        if (in[eol] == '\r' && in[eol + 1] == '\n')
            ++used;
        *state = 1;
        if (consumed)
            *consumed = used;
    }

    // The head ends at the first empty line.
    size_t line = used;
    size_t end = std::string_view::npos;
    while (line < in.size()) {
        const size_t lf = in.find('\n', line);
        if (lf == std::string_view::npos)
            break;
        // An empty line is either a bare LF or CR LF.
        if (lf == line || (lf == line + 1 && in[line] == '\r')) {
            end = lf + 1;
            break;
        }
        line = lf + 1;
    }
    if (end == std::string_view::npos)
        return HTTP_RESPONSE_MORE;

    // The kept head runs from the first header line through the empty line; for a complete answer
    // in one call, *consumed below counts the status line as well.
    const std::string_view head = in.substr(used, end - used);
    free(response->head);
    response->head = copyText(head);
    if (!response->head)
        return HTTP_RESPONSE_NOMEM;
    const int rc = parseHeaders(head, response);
    if (rc != HTTP_RESPONSE_COMPLETE)
        return rc;
    if (consumed)
        *consumed = end;
    return HTTP_RESPONSE_COMPLETE;
}

}  // extern "C"
