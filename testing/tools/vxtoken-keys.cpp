// vxtoken-keys: the token library's key search, key status, removal wait
// and key-management commands from a terminal.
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
// Key-management commands, on the key named with --key TEXT or else on the
// first key a search finds (--pcsc, --net and --timeout MS as for list):
//
//   vxtoken-keys slots
//       One line per slot that holds a key: the slot, its key type, its
//       size in bits and its name in hex (up to the name's first zero byte;
//       "-" for none), followed by the name as text when it is printable.
//   vxtoken-keys generate [--slot N|any] [--type T] [--bits B]
//       Generates a key on the key (default: a 128-bit key of type 1 in a
//       slot the key chooses) and prints "slot N".
//   vxtoken-keys random N
//       Prints N random bytes (1 to 4096) drawn on the key, in hex.
//   vxtoken-keys derive HEX [--length N]
//       Derives N bytes (1 to 256, default 16) from the input HEX (16 to
//       255 bytes) with a key made on the key from its first 16 bytes;
//       prints the slot of that key, its type, bits and name, and the
//       derived bytes in hex.
//
// Exit status: 0 success (list: at least one key; wait-removal: removed),
// 1 nothing found / key still present at the time-out / key not opened,
// 2 usage error or a key that cannot be watched, 3 a key command failed (the
// key's status word or the library's code is printed).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <cryptopp/sha.h>

#include <platform/hex.h>

#include "vxtoken.h"

namespace {

int usage(const char *why)
{
    if (why)
        fprintf(stderr, "vxtoken-keys: %s\n", why);
    fprintf(stderr,
            "usage: vxtoken-keys list [--pcsc] [--net] [--timeout MS]\n"
            "       vxtoken-keys status PCSC:<reader>|IP:<host>:<port>|first\n"
            "       vxtoken-keys wait-removal PCSC:<reader>|IP:<host>:<port>|first [--timeout MS]\n"
            "       vxtoken-keys slots [KEY]\n"
            "       vxtoken-keys generate [--slot N|any] [--type T] [--bits B] [KEY]\n"
            "       vxtoken-keys random N [KEY]\n"
            "       vxtoken-keys derive HEX [--length N] [KEY]\n"
            "KEY: --key PCSC:<reader>|IP:<host>:<port>|first, or [--pcsc] [--net] [--timeout MS]\n"
            "     to take the first key a search finds (readers and network keys by default)\n");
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
    return halvane::hex::encode(data, length, halvane::hex::Case::Upper);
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

// ---- key-management commands

// A number in [low, high] in decimal.
bool parseNumber(const char *text, long low, long high, long *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

bool parseHex(const char *text, std::vector<unsigned char> *out)
{
    out->clear();
    return *text != '\0' && halvane::hex::decodeTo(text, *out) == halvane::hex::Error::None;
}

// Derived keys and random bytes may become someone's key: gone when done.
void wipe(std::vector<unsigned char> *bytes) { explicit_bzero(bytes->data(), bytes->size()); }

void wipe(std::string *text) { explicit_bzero(text->data(), text->size()); }

// What a failing key command returned, for a person.
std::string describeResult(uint32_t result)
{
    char code[16];
    snprintf(code, sizeof code, result > 0xFFFF ? "%08X" : "%04X", result);
    const char *meaning = nullptr;
    switch (result) {
    case VXTOKEN_KM_NOT_FOUND:
        meaning = "no such key";
        break;
    case VXTOKEN_KM_KEY_FULL:
        meaning = "no free slot";
        break;
    case VXTOKEN_KM_KEY_MUST_BE_REIMPORTED:
        meaning = "the key must be imported again";
        break;
    case VXTOKEN_KM_KEY_UNUSABLE:
        meaning = "the key cannot be used";
        break;
    case 0x6A80:
        meaning = "wrong data";
        break;
    case 0x6A86:
        meaning = "wrong slot";
        break;
    case 0x6700:
        meaning = "wrong length";
        break;
    case VXTOKEN_KM_INVALID_HANDLE:
        meaning = "no key";
        break;
    case VXTOKEN_KM_INVALID_PARAMETER:
        meaning = "invalid parameter";
        break;
    case VXTOKEN_KM_NO_MEMORY:
        meaning = "out of memory";
        break;
    case VXTOKEN_KM_INSUFFICIENT_BUFFER:
        meaning = "unexpected reply length";
        break;
    case VXTOKEN_KM_INVALID_VALUE:
        meaning = "invalid value";
        break;
    case VXTOKEN_KM_NOT_TRANSACTED:
        meaning = "the key did not answer";
        break;
    default:
        break;
    }
    std::string text = result > 0xFFFF ? std::string("error ") + code : std::string("the key answered ") + code;
    if (meaning)
        text += std::string(" (") + meaning + ")";
    return text;
}

int commandFailed(const char *command, uint32_t result)
{
    fprintf(stderr, "vxtoken-keys: %s failed: %s\n", command, describeResult(result).c_str());
    return 3;
}

// The key of a key-management command: --key TEXT, or the first key a
// search finds. Options that are not about the key are left in *rest.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() { vxtoken_closeToken(handle_); }
    OpenKey(const OpenKey &) = delete;
    OpenKey &operator=(const OpenKey &) = delete;

    // 0 when parsed, else usage's exit status.
    int parse(int argc, char **argv, std::vector<char *> *rest)
    {
        for (int i = 0; i < argc; ++i) {
            if (strcmp(argv[i], "--key") == 0 && i + 1 < argc && !keyText_) {
                keyText_ = argv[++i];
            } else if (strcmp(argv[i], "--pcsc") == 0) {
                flags_ |= VXTOKEN_SEARCH_PCSC;
            } else if (strcmp(argv[i], "--net") == 0) {
                flags_ |= VXTOKEN_SEARCH_NETWORK;
            } else if (strcmp(argv[i], "--timeout") == 0) {
                if (i + 1 >= argc || !parseMs(argv[i + 1], &timeout_))
                    return usage("--timeout takes milliseconds");
                ++i;
            } else {
                rest->push_back(argv[i]);
            }
        }
        if (keyText_ && flags_)
            return usage("--key and a search (--pcsc, --net) exclude each other");
        if (!flags_)
            flags_ = VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_NETWORK;
        return 0;
    }

    // 0 when open, else the exit status (a message was printed).
    int open()
    {
        if (keyText_) {
            bool bad = false;
            TokenInfo *info = keyFromText(keyText_, &bad);
            if (bad)
                return usage("not a key's text form");
            handle_ = vxtoken_openToken(info);
            vxtoken_freeTokenInfo(info);
        } else {
            void *search = vxtoken_initSearchWithFlags(flags_);
            if (!search) {
                fprintf(stderr, "vxtoken-keys: cannot start a search\n");
                return 1;
            }
            TokenInfo *info = vxtoken_findNextToken(search, timeout_);
            if (info)
                handle_ = vxtoken_openToken(info);
            vxtoken_destroySearch(search);
            if (!info) {
                fprintf(stderr, "vxtoken-keys: no key found\n");
                return 1;
            }
        }
        if (!handle_) {
            fprintf(stderr, "vxtoken-keys: the key could not be opened\n");
            return 1;
        }
        return 0;
    }

    _TokenHandle *handle() const { return handle_; }

private:
    const char *keyText_ = nullptr;
    unsigned flags_ = 0;
    long timeout_ = 3000;
    _TokenHandle *handle_ = nullptr;
};

// "name HEX" and, when printable, the text.
std::string nameOf(const KeyInfo &info)
{
    size_t length = strnlen(info.name, sizeof info.name);
    if (length == 0)
        return "name -";
    const auto *bytes = reinterpret_cast<const unsigned char *>(info.name);
    std::string out = "name " + hex(bytes, length);
    if (std::all_of(bytes, bytes + length, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"'; }))
        out += " \"" + std::string(info.name, length) + "\"";
    return out;
}

void printKeyInfo(unsigned slot, const KeyInfo &info)
{
    printf("%u\ttype %u\tbits %u\t%s\n", slot, static_cast<unsigned>(info.type), static_cast<unsigned>(info.size),
           nameOf(info).c_str());
}

int slots(int argc, char **argv)
{
    OpenKey key;
    std::vector<char *> rest;
    if (int status = key.parse(argc, argv, &rest))
        return status;
    if (!rest.empty())
        return usage("slots takes only the key's options");
    if (int status = key.open())
        return status;
    unsigned char map[VXTOKEN_KEY_SLOT_COUNT / 8 * 2] = {};
    uint32_t count = vxtoken_getKeysList(key.handle(), map, sizeof map);
    if (count > 0xFF)
        return commandFailed("list", count);
    // The map covers count slots: bit (i mod 8) of byte (i div 8).
    unsigned covered = std::min<unsigned>(count, sizeof map * 8);
    for (unsigned slot = 0; slot < covered; ++slot) {
        if (!(map[slot / 8] & (1u << (slot % 8))))
            continue;
        KeyInfo info{};
        uint32_t result = vxtoken_getKeyInfo(key.handle(), static_cast<unsigned char>(slot), &info);
        if (result != 0)
            return commandFailed("key information", result);
        printKeyInfo(slot, info);
    }
    return 0;
}

int generate(int argc, char **argv)
{
    OpenKey key;
    std::vector<char *> rest;
    if (int status = key.parse(argc, argv, &rest))
        return status;
    long slot = VXTOKEN_KEY_SLOT_ANY, type = VXTOKEN_KEY_TYPE_SECRET_128, bits = 128;
    // Each option takes the word after it.
    for (size_t i = 0; i < rest.size(); i += 2) {
        const char *value = i + 1 < rest.size() ? rest[i + 1] : nullptr;
        if (strcmp(rest[i], "--slot") == 0 && value &&
            (strcmp(value, "any") == 0 || parseNumber(value, 0, VXTOKEN_KEY_SLOT_COUNT - 1, &slot))) {
            if (strcmp(value, "any") == 0)
                slot = VXTOKEN_KEY_SLOT_ANY;
        } else if (strcmp(rest[i], "--type") == 0 && parseNumber(value, 0, 255, &type)) {
        } else if (strcmp(rest[i], "--bits") == 0 && parseNumber(value, 1, 65535, &bits)) {
        } else {
            return usage("generate takes --slot 0-15|any, --type 0-255 and --bits 1-65535");
        }
    }
    if (int status = key.open())
        return status;
    uint32_t result = vxtoken_generateKey(key.handle(), static_cast<unsigned char>(slot), static_cast<KeyType>(type),
                                          static_cast<unsigned short>(bits));
    if (result > 0xFF)
        return commandFailed("generate", result);
    printf("slot %u\n", result);
    return 0;
}

int randomBytes(int argc, char **argv)
{
    OpenKey key;
    std::vector<char *> rest;
    if (int status = key.parse(argc, argv, &rest))
        return status;
    long count = 0;
    if (rest.size() != 1 || !parseNumber(rest[0], 1, 4096, &count))
        return usage("random takes a number of bytes from 1 to 4096");
    if (int status = key.open())
        return status;
    // The key hands out at most 255 bytes a command.
    std::vector<unsigned char> bytes(static_cast<size_t>(count));
    for (size_t done = 0; done < bytes.size();) {
        unsigned piece = static_cast<unsigned>(std::min<size_t>(255, bytes.size() - done));
        uint32_t result = vxtoken_getRandom(key.handle(), bytes.data() + done, piece);
        if (result != 0)
            return commandFailed("random", result);
        done += piece;
    }
    std::string text = hex(bytes.data(), bytes.size());
    printf("%s\n", text.c_str());
    wipe(&text);
    wipe(&bytes);
    return 0;
}

int derive(int argc, char **argv)
{
    OpenKey key;
    std::vector<char *> rest;
    if (int status = key.parse(argc, argv, &rest))
        return status;
    long length = 16;
    const char *input = nullptr;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (strcmp(rest[i], "--length") == 0) {
            if (i + 1 >= rest.size() || !parseNumber(rest[i + 1], 1, 256, &length))
                return usage("--length takes a number of bytes from 1 to 256");
            ++i;
        } else if (!input) {
            input = rest[i];
        } else {
            return usage("derive takes one input");
        }
    }
    std::vector<unsigned char> data;
    if (!input || !parseHex(input, &data) || data.size() < 16 || data.size() > 255)
        return usage("derive takes its input as 16 to 255 bytes in hex");
    if (int status = key.open())
        return status;
    std::vector<unsigned char> out(static_cast<size_t>(length));
    uint32_t result = vxtoken_deriveKey(key.handle(), data.data(), static_cast<unsigned char>(data.size()), out.data(),
                                        static_cast<unsigned short>(out.size()));
    // The key derived with is the one named by the digest of the input's
    // first 16 bytes.
    unsigned char digest[CryptoPP::SHA1::DIGESTSIZE];
    CryptoPP::SHA1().CalculateDigest(digest, data.data(), 16);
    std::string derived = hex(out.data(), out.size());
    wipe(&out);
    wipe(&data);
    if (result != 0) {
        wipe(&derived);
        return commandFailed("derive", result);
    }
    uint32_t slot = vxtoken_getHandleByName(key.handle(), digest, sizeof digest);
    if (slot <= 0xFF) {
        KeyInfo info{};
        result = vxtoken_getKeyInfo(key.handle(), static_cast<unsigned char>(slot), &info);
        if (result == 0)
            printf("slot %u\ntype %u\nbits %u\n%s\nkey %s\n", slot, static_cast<unsigned>(info.type),
                   static_cast<unsigned>(info.size), nameOf(info).c_str(), derived.c_str());
    } else {
        result = slot;
    }
    wipe(&derived);
    if (result != 0)
        return commandFailed("reading the derivation's key information", result);
    return 0;
}

}  // namespace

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
    if (command == "slots")
        return slots(argc - 2, argv + 2);
    if (command == "generate")
        return generate(argc - 2, argv + 2);
    if (command == "random")
        return randomBytes(argc - 2, argv + 2);
    if (command == "derive")
        return derive(argc - 2, argv + 2);
    return usage("unknown command");
}
