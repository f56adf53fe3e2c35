// Found-key descriptors: their text forms, copies and the sameness rule.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "TokenDevice.h"
#include "vxtoken/tokeninfo.h"

namespace vxtoken {

namespace {

// Each prefix is compared with sizeof - 1, so its terminating NUL is not counted: "PCSC:" matches
// five characters and "IP:" three.
const char pcscPrefix[] = "PCSC:";
const char networkPrefix[] = "IP:";
const char networkNamePrefix[] = "IPKey";

// Two null pointers count as the same text, and one null against one non-null never does.
bool sameText(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

// A null input gives a null copy, so a null result alone does not show that strdup failed; callers
// check the source as well as the copy.
char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

// calloc zeroes the whole record, so name and details start null and a half-built descriptor can
// be freed with the usual calls.
TokenInfo *newInfo(int kind)
{
    auto *info = static_cast<TokenInfo *>(calloc(1, sizeof(TokenInfo)));
    if (info)
        info->kind = kind;
    return info;
}

}  // namespace

// Descriptors of different kinds are never equal. PC/SC keys match by name, and network keys match
// by host and port only, so two network descriptors with different names but the same host and
// port count as the same key. Any other kind never matches, not even itself.
bool TokenDevice::isEqualTokens(const TokenInfo *a, const TokenInfo *b)
{
    if (!a || !b || a->kind != b->kind)
        return false;
    switch (a->kind) {
    case VXTOKEN_KIND_PCSC:
        return sameText(a->name, b->name);
    case VXTOKEN_KIND_NETWORK: {
        auto *da = static_cast<const TokenInfoNetworkDetails *>(a->details);
        auto *db = static_cast<const TokenInfoNetworkDetails *>(b->details);
        if (!da || !db)
            return false;
        return sameText(da->host, db->host) && sameText(da->port, db->port);
    }
    default:
        return false;
    }
}

// Only network details are deep-copied; any other kind, or absent details, yields null. If a
// string copy fails, the half-made copy is freed and null returned.
void *TokenDevice::dupPdata(int kind, const void *details)
{
    if (kind != VXTOKEN_KIND_NETWORK || !details)
        return nullptr;
    auto *from = static_cast<const TokenInfoNetworkDetails *>(details);
    auto *copy = static_cast<TokenInfoNetworkDetails *>(calloc(1, sizeof(TokenInfoNetworkDetails)));
    if (!copy)
        return nullptr;
    copy->host = copyText(from->host);
    copy->port = copyText(from->port);
    if ((from->host && !copy->host) || (from->port && !copy->port)) {
        freePdataContent(kind, copy);
        free(copy);
        return nullptr;
    }
    return copy;
}

// Frees the strings inside network details but not the details block, which the caller frees. The
// pointers are nulled, so a second call frees nothing twice.
void TokenDevice::freePdataContent(int kind, void *details)
{
    if (kind != VXTOKEN_KIND_NETWORK || !details)
        return;
    auto *d = static_cast<TokenInfoNetworkDetails *>(details);
    free(d->host);
    free(d->port);
    d->host = nullptr;
    d->port = nullptr;
}

char *TokenDevice::tokenInfoToString(const TokenInfo *info)
{
    if (!info)
        return nullptr;
    // The text is stored as the saved default key and parsed back later, so
    // it is never cut short: a cut port would name another key.
    std::string text;
    // Example: a PC/SC key named "R0" becomes "PCSC:R0", and a network key with host "srv" and
    // port "9000" becomes "IP:srv:9000".
    switch (info->kind) {
    case VXTOKEN_KIND_PCSC:
        text = std::string(pcscPrefix) + (info->name ? info->name : "");
        break;
    case VXTOKEN_KIND_NETWORK: {
        auto *d = static_cast<const TokenInfoNetworkDetails *>(info->details);
        // A network descriptor missing its host or port has no text form at all, so it yields
        // null.
        if (!d || !d->host || !d->port)
            return nullptr;
        text = std::string(networkPrefix) + d->host + ":" + d->port;
        break;
    }
    default:
        return nullptr;
    }
    return strdup(text.c_str());
}

TokenInfo *TokenDevice::tokenInfoFromString(const char *text)
{
    if (!text)
        return nullptr;
    // Everything after the prefix becomes the name, even an empty rest, and no details are
    // attached.
    if (strncmp(text, pcscPrefix, sizeof pcscPrefix - 1) == 0) {
        TokenInfo *info = newInfo(VXTOKEN_KIND_PCSC);
        if (!info)
            return nullptr;
        info->name = strdup(text + sizeof pcscPrefix - 1);
        if (!info->name) {
            free(info);
            return nullptr;
        }
        return info;
    }
    if (strncmp(text, networkPrefix, sizeof networkPrefix - 1) != 0)
        return nullptr;

    // "IP:<host>:<port>[:anything]"
    const char *host = text + sizeof networkPrefix - 1;
    // The host runs up to the first colon after the prefix and must not be empty. Example:
    // "IP:srv:9000:x" gives host "srv" and port "9000", and the ":x" tail is ignored.
    const char *hostEnd = strchr(host, ':');
    if (!hostEnd || hostEnd == host)
        return nullptr;
    const char *port = hostEnd + 1;
    const char *portEnd = strchr(port, ':');
    size_t portLength = portEnd ? static_cast<size_t>(portEnd - port) : strlen(port);
    if (portLength == 0)
        return nullptr;

    TokenInfo *info = newInfo(VXTOKEN_KIND_NETWORK);
    auto *details = static_cast<TokenInfoNetworkDetails *>(calloc(1, sizeof(TokenInfoNetworkDetails)));
    char name[256];
    if (info && details) {
        info->details = details;
        details->host = strndup(host, static_cast<size_t>(hostEnd - host));
        details->port = strndup(port, portLength);
        if (details->host && details->port) {
            // With host "srv" and port "9000" the display name is "IPKey@srv:9000"; snprintf keeps
            // it within the 256-byte buffer.
            snprintf(name, sizeof name, "%s@%s:%s", networkNamePrefix, details->host, details->port);
            info->name = strdup(name);
            if (info->name)
                return info;
        }
    }
    // Details are detached from info first, so each block is freed exactly once here;
    // freePdataContent and free both accept a null details pointer.
    if (info)
        info->details = nullptr;
    freePdataContent(VXTOKEN_KIND_NETWORK, details);
    free(details);
    free(info);
    return nullptr;
}

}  // namespace vxtoken

extern "C" {

VXTOKEN_EXPORT TokenInfo *vxtoken_tokenInfoFromString(const char *text)
{
    return vxtoken::TokenDevice::tokenInfoFromString(text);
}

VXTOKEN_EXPORT char *vxtoken_tokenInfoToString(const TokenInfo *info)
{
    // Catches exceptions from building the std::string, such as bad_alloc, and reports them as
    // null.
    try {
        return vxtoken::TokenDevice::tokenInfoToString(info);
    } catch (...) {
        return nullptr;
    }
}

// Frees the name, then the details' inner strings through freePdataContent, then the details
// block, then the record.
VXTOKEN_EXPORT void vxtoken_freeTokenInfo(TokenInfo *info)
{
    if (!info)
        return;
    free(info->name);
    if (info->details) {
        vxtoken::TokenDevice::freePdataContent(info->kind, info->details);
        free(info->details);
    }
    free(info);
}

VXTOKEN_EXPORT TokenInfo *vxtoken_dupTokenInfo(const TokenInfo *info)
{
    if (!info)
        return nullptr;
    auto *copy = static_cast<TokenInfo *>(calloc(1, sizeof(TokenInfo)));
    if (!copy)
        return nullptr;
    copy->kind = info->kind;
    copy->name = info->name ? strdup(info->name) : nullptr;
    copy->details = vxtoken::TokenDevice::dupPdata(info->kind, info->details);
    // The copy fails only when a present name failed to copy or network details failed to copy.
    // Details of other kinds are never copied, so the copy then simply has none.
    if ((info->name && !copy->name) || (info->details && info->kind == VXTOKEN_KIND_NETWORK && !copy->details)) {
        vxtoken_freeTokenInfo(copy);
        return nullptr;
    }
    return copy;
}

VXTOKEN_EXPORT bool vxtoken_isSameToken(const TokenInfo *a, const TokenInfo *b)
{
    return vxtoken::TokenDevice::isEqualTokens(a, b);
}

}  // extern "C"
