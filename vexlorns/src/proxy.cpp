// Where the proxy comes from (VEXLOR_PROXY, else the user's stored proxy
// settings) and the HTTP/1.0 CONNECT tunnel through it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "platform/prefs.h"
#include "vexlorns.h"
#include "vexlorns_proxy.h"

namespace {

// The dashboard's proxy settings. Texts are stored as their bytes: the
// ASCII "host:port" that is kept here needs no conversion.
constexpr const char *kDomain = "com.vexlor.vxtransport";
constexpr const char *kProxyKey = "Proxy";
constexpr const char *kEnabledKey = "ProxyEnabled";

// The same buffer first holds the CONNECT request, then the proxy's answer.
constexpr size_t kRequestSize = 1024;
constexpr size_t kMaxAnswer = 8192;

// On success out->text owns the copy and host and port point into it; on any failure, a malformed
// address included, out is left untouched and VEXLORNS_ENOMEM is returned.
int splitInto(const char *text, proxy_config *out)
{
    char *copy = strdup(text);
    if (!copy)
        return VEXLORNS_ENOMEM;
    char *host = nullptr, *port = nullptr;
    if (parse_proxy_addr(copy, &host, &port) != 0) {
        free(copy);
        return VEXLORNS_ENOMEM;
    }
    out->text = copy;
    out->host = host;
    out->port = port;
    return VEXLORNS_OK;
}

// Host and port go into the request line as they are: a line break or a
// blank in them would change the request the proxy reads.
bool fitsRequestLine(const char *text)
{
    // Control bytes, space and DEL are refused; bytes above 0x7f pass.
    for (const char *p = text; *p; ++p) {
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7f)
            return false;
    }
    // An empty host or port is refused as well.
    return *text != 0;
}

// The destructor frees the buffer on every return path of proxy_connect.
struct AnswerBuffer {
    char *data = nullptr;
    size_t capacity = 0;
    ~AnswerBuffer() { free(data); }
};

}  // namespace

extern "C" {

int vexlorpc_set_proxy(int kind, const char *proxy, int enabled)
{
    // Only kind 1 is written; any other kind or a NULL text returns VEXLORNS_ENOMEM without
    // touching the preferences.
    if (kind != 1 || !proxy)
        return VEXLORNS_ENOMEM;
    try {
        halvane::prefs::Domain domain(kDomain);
        domain.setString(kProxyKey, proxy);
        domain.setBool(kEnabledKey, enabled != 0);
        // The result depends on the preferences reaching storage, not only on the values being
        // set.
        return domain.synchronize() ? VEXLORNS_OK : VEXLORNS_ENOMEM;
    } catch (const std::exception &) {
        return VEXLORNS_ENOMEM;
    }
}

int vexlorpc_get_proxy(int kind, char **proxy, int *enabled)
{
    // The unsigned cast makes negative kinds large, so only 0 and 1 pass.
    if (static_cast<unsigned int>(kind) > 1 || !proxy || !enabled)
        return VEXLORNS_ENOMEM;
    try {
        const halvane::prefs::Domain domain(kDomain);
        // A missing enabled key reads as disabled; a missing or empty proxy text fails, and on any
        // failure *proxy and *enabled are not written.
        const bool on = domain.getBool(kEnabledKey).value_or(false);
        const auto text = domain.getString(kProxyKey);
        if (!text || text->empty())
            return VEXLORNS_ENOMEM;
        char *copy = strdup(text->c_str());
        if (!copy)
            return VEXLORNS_ENOMEM;
        *proxy = copy;
        *enabled = on ? 1 : 0;
        return VEXLORNS_OK;
    } catch (const std::exception &) {
        return VEXLORNS_ENOMEM;
    }
}

// "proxy:3128" gives host "proxy" and port "3128"; "[::1]:8080" gives host "::1" and port "8080";
// "a:b:c" splits at its first colon into "a" and "b:c".
int split_proxy_addr(char *text, char **host, char **port, const char **error)
{
    auto refuse = [error](const char *why) {
        if (error)
            *error = why;
        return -1;
    };
    if (!text)
        return refuse("No proxy address.");
    char *hostStart = text;
    char *colon = nullptr;
    if (*text == '[') {
        // An IPv6 address holds colons of its own: it comes in brackets,
        // and the port follows the closing one.
        char *close = strchr(text, ']');
        if (!close)
            return refuse("Proxy address has no closing bracket.");
        if (close == text + 1)
            return refuse("Proxy address has an empty IPv6 address.");
        if (close[1] != ':')
            return refuse("Proxy address has no port after the IPv6 address.");
        hostStart = text + 1;
        colon = close + 1;
    } else {
        colon = strchr(text, ':');
        if (!colon)
            return refuse("Proxy address has no port.");
        if (colon == text)
            return refuse("Proxy address has an empty host.");
    }
    // Checked for both forms: a text ending in its colon has no port.
    if (colon[1] == 0)
        return refuse("Proxy address has an empty port.");
    // Cut only once the whole text is known good: a refused one is left as
    // it was.
    if (hostStart != text)
        colon[-1] = 0;
    *colon = 0;
    *host = hostStart;
    *port = colon + 1;
    if (error)
        *error = nullptr;
    return 0;
}

int parse_proxy_addr(char *text, char **host, char **port) { return split_proxy_addr(text, host, port, nullptr); }

// Only text is freed, since host and port point into it; the pointers are cleared afterwards.
void proxy_config_free(proxy_config *config)
{
    if (!config)
        return;
    free(config->text);
    config->text = nullptr;
    config->host = nullptr;
    config->port = nullptr;
}

// A value without a colon is treated as unset, so proxy_discover falls back to the stored setting.
int proxy_discover_env(void *, proxy_config *out)
{
    const char *value = getenv("VEXLOR_PROXY");
    if (!value || !strchr(value, ':'))
        return VEXLORNS_ENOMEM;
    return splitInto(value, out);
}

int proxy_discover_sys(void *, proxy_config *out)
{
    char *text = nullptr;
    int enabled = 0;
    if (vexlorpc_get_proxy(0, &text, &enabled) != VEXLORNS_OK)
        return VEXLORNS_ENOMEM;
    int rc = VEXLORNS_ENOMEM;
    // A stored address is used only when it is enabled and has a colon; the copied text is freed
    // whether or not it was split.
    if (enabled && strchr(text, ':'))
        rc = splitInto(text, out);
    free(text);
    return rc;
}

// The output is reset first, so a failed discovery leaves three NULL pointers; the environment
// variable takes precedence over the stored setting.
int proxy_discover(void *unused, proxy_config *out)
{
    out->host = out->port = out->text = nullptr;
    if (proxy_discover_env(unused, out) == VEXLORNS_OK)
        return VEXLORNS_OK;
    if (proxy_discover_sys(unused, out) == VEXLORNS_OK)
        return VEXLORNS_OK;
    return VEXLORNS_ENOPROXY;
}

int proxy_connect(vexlorns_session *session, const char *host, const char *port)
{
    // A host or port that is NULL, empty, or holds a blank or control byte is refused before
    // anything is sent.
    if (!host || !port || !fitsRequestLine(host) || !fitsRequestLine(port)) {
        session->lastError = "Invalid proxy target.";
        return VEXLORNS_EPROTOCOL;
    }
    AnswerBuffer buffer;
    buffer.capacity = kRequestSize;
    buffer.data = static_cast<char *>(malloc(buffer.capacity));
    if (!buffer.data) {
        session->lastError = "Cannot allocate memory.";
        return VEXLORNS_EBUFFER;
    }
    // For host "host.example" and port "443" the request is "CONNECT host.example:443 HTTP/1.0"
    // followed by an empty line.
    const int n = snprintf(buffer.data, buffer.capacity, "CONNECT %s:%s HTTP/1.0\r\n\r\n", host, port);
    // A negative result or one that filled the buffer means the text was cut short, so nothing is
    // sent.
    if (n < 0 || static_cast<size_t>(n) >= buffer.capacity) {
        session->lastError = "Proxy request too long.";
        return VEXLORNS_EPROTOCOL;
    }
    int rc = _vexlorns_send(session, buffer.data, static_cast<size_t>(n));
    if (rc != VEXLORNS_OK)
        return rc;

    http_response answer;
    memset(&answer, 0, sizeof answer);
    int state = 0;
    size_t fill = 0;
    for (;;) {
        // The capacity doubles 1024, 2048, 4096, 8192; once 8192 bytes are buffered without a
        // complete head, the answer is refused.
        if (fill == buffer.capacity) {
            if (buffer.capacity >= kMaxAnswer) {
                free_http_response(&answer);
                session->lastError = "Proxy answer too long.";
                return VEXLORNS_EPROTOCOL;
            }
            auto *bigger = static_cast<char *>(realloc(buffer.data, buffer.capacity * 2));
            if (!bigger) {
                free_http_response(&answer);
                session->lastError = "Cannot allocate memory.";
                return VEXLORNS_EBUFFER;
            }
            buffer.data = bigger;
            buffer.capacity *= 2;
        }
        const long got = _vexlorns_receive(session, buffer.data + fill, buffer.capacity - fill);
        if (got < 0) {
            free_http_response(&answer);
            return static_cast<int>(got);
        }
        // A zero-byte receive means the proxy closed before its head was complete.
        if (got == 0) {
            free_http_response(&answer);
            session->lastError = "Proxy closed the connection.";
            return VEXLORNS_EPROTOCOL;
        }
        fill += static_cast<size_t>(got);
        size_t consumed = 0;
        rc = parse_http_response(buffer.data, fill, &state, &answer, &consumed);
        // The clamp keeps the shift below inside the filled bytes.
        if (consumed > fill)
            consumed = fill;
        // Consumed bytes are moved out, so on the next call in state 1 the parser finds the header
        // lines at offset 0.
        memmove(buffer.data, buffer.data + consumed, fill - consumed);
        fill -= consumed;
        if (rc == HTTP_RESPONSE_MORE)
            continue;
        // The status is read before the answer is freed, since freeing zeroes it.
        const int status = answer.status;
        free_http_response(&answer);
        if (rc != HTTP_RESPONSE_COMPLETE) {
            session->lastError = "Malformed proxy answer.";
            return VEXLORNS_EPROTOCOL;
        }
        // Only status 200 opens the tunnel; any other code, such as 407, is a refusal.
        if (status != 200) {
            session->lastError = "Proxy refused the tunnel.";
            return VEXLORNS_EPROTOCOL;
        }
        // Bytes behind the head are not ours to keep.
        return VEXLORNS_OK;
    }
}

}  // extern "C"
