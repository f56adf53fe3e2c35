// Answers from the network to the session layer's HTTP parsers: a proxy's
// answer to CONNECT (read in pieces, as the tunnel reads it) and, in HTTP
// mode, the front end's response heads. The first byte picks the parser and
// how the rest arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vexlorns.h"
#include "vexlorns_proxy.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// The tunnel's loop: pieces are appended to a buffer that never exceeds
// 8192 bytes; consumed bytes are dropped from its front.
void proxyAnswer(const uint8_t *data, size_t size, unsigned piece)
{
    std::string buffered;
    http_response answer;
    memset(&answer, 0, sizeof answer);
    int state = 0;
    size_t at = 0;
    while (at < size) {
        const size_t take = piece ? std::min<size_t>(piece, size - at) : size - at;
        if (buffered.size() + take > 8192)
            break;
        buffered.append(reinterpret_cast<const char *>(data + at), take);
        at += take;
        size_t consumed = 0;
        const int rc = parse_http_response(buffered.data(), buffered.size(), &state, &answer, &consumed);
        check(consumed <= buffered.size());
        buffered.erase(0, consumed);
        if (rc == HTTP_RESPONSE_COMPLETE) {
            check(answer.protocol && answer.reason && answer.head);
            for (const http_header *h = answer.headers; h; h = h->next)
                check(h->name && h->value);
            break;
        }
        if (rc != HTTP_RESPONSE_MORE)
            break;
    }
    free_http_response(&answer);
}

void httpResponse(const uint8_t *data, size_t size, unsigned piece)
{
    static vexlorns_session *session = vexlorns_init(0);
    vexlorns_http_reset(session);
    std::string buffered;
    size_t at = 0;
    while (at < size) {
        const size_t take = piece ? std::min<size_t>(piece, size - at) : size - at;
        buffered.append(reinterpret_cast<const char *>(data + at), take);
        at += take;
        size_t consumed = 0;
        const int rc = vexlorns_http_decode(session, reinterpret_cast<const unsigned char *>(buffered.data()),
                                            buffered.size(), &consumed);
        check(consumed <= buffered.size());
        buffered.erase(0, consumed);
        if (rc == VEXLORNS_HTTP_BODY) {
            check(session->http.contentLength <= buffered.size());
            check(session->http.contentLength <= VEXLORNS_BUFFER_SIZE);
            break;
        }
        if (rc != VEXLORNS_HTTP_MORE)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned mode = data[0];
    const unsigned piece = (mode >> 1) & 0x3f;  // 0: everything at once
    if (mode & 1)
        httpResponse(data + 1, size - 1, piece);
    else
        proxyAnswer(data + 1, size - 1, piece);
    return 0;
}
