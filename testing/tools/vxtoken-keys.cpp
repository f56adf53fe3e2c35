// vxtoken-keys: the token library's key search, key status and removal wait
// from a terminal.
//
//   vxtoken-keys list [--pcsc] [--net] [--timeout MS]
//       Searches readers and/or network keys (both when neither is named)
//       for MS milliseconds (default 3000) and prints one line per key:
//       its text form, a tab, its display name.
//   vxtoken-keys status TEXT
//       Opens the key TEXT ("PCSC:<reader>", "IP:<host>:<port>", or
//       "first" for the first reader with a card) and prints its status.
//   vxtoken-keys wait-removal TEXT [--timeout MS]
//       Waits until the key leaves (default: without limit).
//
// Exit status: 0 success (list: at least one key; wait-removal: removed),
// 1 nothing found / key still present at the time-out / key not opened,
// 2 usage error or a key that cannot be watched.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "vxtoken.h"

namespace {

int usage(const char *why)
{
    if (why)
        fprintf(stderr, "vxtoken-keys: %s\n", why);
    fprintf(stderr,
            "usage: vxtoken-keys list [--pcsc] [--net] [--timeout MS]\n"
            "       vxtoken-keys status PCSC:<reader>|IP:<host>:<port>|first\n"
            "       vxtoken-keys wait-removal PCSC:<reader>|IP:<host>:<port>|first [--timeout MS]\n");
    return 2;
}

bool parseMs(const char *text, long *ms)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0' || value < 0)
        return false;
    *ms = value;
    return true;
}

std::string hex(const unsigned char *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// Only printable ASCII reaches the terminal.
std::string printable(const char *data, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length && data[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

// NULL info for "first"; *bad is set for a text that names no key.
TokenInfo *keyFromText(const char *text, bool *bad)
{
    *bad = false;
    if (strcmp(text, "first") == 0)
        return nullptr;
    TokenInfo *info = vxtoken_tokenInfoFromString(text);
    if (!info)
        *bad = true;
    return info;
}

int list(int argc, char **argv)
{
    unsigned flags = 0;
    long timeout = 3000;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--pcsc") == 0)
            flags |= VXTOKEN_SEARCH_PCSC;
        else if (strcmp(argv[i], "--net") == 0)
            flags |= VXTOKEN_SEARCH_NETWORK;
        else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc && parseMs(argv[i + 1], &timeout))
            ++i;
        else
            return usage("list takes --pcsc, --net and --timeout MS");
    }
    if (flags == 0)
        flags = VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_NETWORK;
    void *search = vxtoken_initSearchWithFlags(flags);
    if (!search) {
        fprintf(stderr, "vxtoken-keys: cannot start a search\n");
        return 1;
    }
    // Keys keep turning up for the whole time given; each search call waits
    // for what is left of it.
    int found = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        long left = timeout - spent;
        if (left <= 0)
            break;
        TokenInfo *info = vxtoken_findNextToken(search, left);
        if (!info)
            break;
        char *text = vxtoken_tokenInfoToString(info);
        printf("%s\t%s\n", text ? text : "?", info->name ? info->name : "");
        fflush(stdout);
        vxtoken_freeBuffer(text);
        ++found;
    }
    vxtoken_destroySearch(search);
    return found > 0 ? 0 : 1;
}

int status(int argc, char **argv)
{
    if (argc != 1)
        return usage("status takes one key");
    bool bad = false;
    TokenInfo *info = keyFromText(argv[0], &bad);
    if (bad)
        return usage("not a key's text form");
    unsigned char atrBuffer[256];
    unsigned char *atr = atrBuffer;
    int atrLength = sizeof atrBuffer;
    VXTokenStatus s = vxtoken_getTokenStatus(info, &atr, &atrLength);
    vxtoken_freeTokenInfo(info);
    if (s.state == 0) {
        fprintf(stderr, "vxtoken-keys: the key could not be opened\n");
        return 1;
    }
    size_t info10Length = s.info10Length > sizeof s.info10 ? sizeof s.info10 : s.info10Length;
    size_t info18Length = s.info18Length > sizeof s.info18 ? sizeof s.info18 : s.info18Length;
    size_t shownAtr = atrLength < 0 ? 0 : static_cast<size_t>(atrLength);
    if (shownAtr > sizeof atrBuffer)
        shownAtr = sizeof atrBuffer;
    printf("state %d\n", s.state);
    printf("flags %d\n", s.flags);
    printf("aidValue %d\n", s.aidValue);
    printf("info10 %s\n", hex(s.info10, info10Length).c_str());
    printf("info18 %s\n", printable(reinterpret_cast<const char *>(s.info18), info18Length).c_str());
    printf("extraText %s\n", printable(s.extraText, sizeof s.extraText).c_str());
    printf("atr %s\n", hex(atrBuffer, shownAtr).c_str());
    return 0;
}

int waitRemoval(int argc, char **argv)
{
    long timeout = 0;
    const char *key = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc && parseMs(argv[i + 1], &timeout))
            ++i;
        else if (!key)
            key = argv[i];
        else
            return usage("wait-removal takes one key and --timeout MS");
    }
    if (!key)
        return usage("wait-removal needs a key");
    bool bad = false;
    TokenInfo *info = keyFromText(key, &bad);
    if (bad)
        return usage("not a key's text form");
    _TokenHandle *handle = vxtoken_openToken(info);
    vxtoken_freeTokenInfo(info);
    if (!handle) {
        fprintf(stderr, "vxtoken-keys: the key could not be opened\n");
        return 1;
    }
    int result = vxtoken_waitTokenRemoval(handle, timeout);
    vxtoken_closeToken(handle);
    switch (result) {
    case 1:
        printf("removed\n");
        return 0;
    case 0:
        printf("present\n");
        return 1;
    default:
        fprintf(stderr, "vxtoken-keys: this key cannot be watched for removal\n");
        return 2;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage(nullptr);
    std::string command = argv[1];
    if (command == "list")
        return list(argc - 2, argv + 2);
    if (command == "status")
        return status(argc - 2, argv + 2);
    if (command == "wait-removal")
        return waitRemoval(argc - 2, argv + 2);
    return usage("unknown command");
}
