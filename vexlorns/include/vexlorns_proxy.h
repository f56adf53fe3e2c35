/* Proxy settings and the HTTP CONNECT tunnel of the network session layer.
 * The proxy comes from the environment variable VEXLOR_PROXY ("host:port"),
 * else from the user's preferences domain "com.vexlor.vxtransport" (keys
 * "Proxy" and "ProxyEnabled"), which the dashboard writes. Nothing is cached:
 * every connect discovers the proxy anew. */
#ifndef VEXLORNS_PROXY_H
#define VEXLORNS_PROXY_H

#include <stddef.h>

#include "vexlorns.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host and port point into one allocated copy of the configured text. */
typedef struct proxy_config {
    char *host;
    char *port;
    char *text;
} proxy_config;

typedef struct http_header {
    char *name;
    char *value;
    struct http_header *next;
} http_header;

/* A proxy's answer head. */
typedef struct http_response {
    char *protocol;
    int status;
    char *reason;
    http_header *headers;
    char *head; /* the header lines and the empty line, as received */
} http_response;

/* Results of parse_http_response. */
enum { HTTP_RESPONSE_COMPLETE = 0, HTTP_RESPONSE_MALFORMED = -1, HTTP_RESPONSE_MORE = -2, HTTP_RESPONSE_NOMEM = -3 };

/* Only kind 1 (the user's preferences) is written. */
int vexlorpc_set_proxy(int kind, const char *proxy, int enabled);
/* Kinds 0 and 1 read the user's preferences; *proxy is allocated with malloc. */
int vexlorpc_get_proxy(int kind, char **proxy, int *enabled);

int proxy_discover(void *unused, proxy_config *out);
int proxy_discover_env(void *unused, proxy_config *out);
int proxy_discover_sys(void *unused, proxy_config *out);
void proxy_config_free(proxy_config *config);
/* Splits "host:port" in place at its first colon, or "[IPv6]:port" at the
 * colon after the closing bracket (the host without its brackets). 0, or -1
 * for a text without a colon, an empty host or port, or a malformed
 * bracketed form. */
int parse_proxy_addr(char *text, char **host, char **port);
/* parse_proxy_addr; on -1, *error (when error is not NULL) names what is
 * wrong with the text. */
int split_proxy_addr(char *text, char **host, char **port, const char **error);

/* Opens the tunnel to host:port on a session connected to the proxy. */
int proxy_connect(vexlorns_session *session, const char *host, const char *port);

/* Parses the answer head from data (all bytes not yet consumed). *state is
 * 0 before the status line and 1 after it; *consumed receives the bytes this
 * call consumed (the status line, and the rest of the head once complete). */
int parse_http_response(const char *data, size_t length, int *state, http_response *response, size_t *consumed);
void free_http_response(http_response *response);

#ifdef __cplusplus
}
#endif

#endif
