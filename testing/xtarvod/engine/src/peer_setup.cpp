/*
 * Provides setup helpers for test peers: base64 conversion through GnuTLS, a key=value settings
 * reader, a signed HTTP request head for blob storage authorised with a shared key, and a
 * DER-encoded erasure-coded codec description. The functions do not depend on each other or keep
 * state. The codec builder nests one AES stage per part under a Reed-Solomon stage using the
 * private aesStage helper. It frees the whole structure after encoding.
 */
#include "xtarvod/peer_setup.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <type_traits>

#include "asn1_codec.h"

extern "C" {
#include "AESCodec.h"
#include "Codec.h"
#include "ReedSolomonCodec.h"
}

namespace xtarvod {

namespace {

std::string convert(const std::string &from, bool encode)
{
    gnutls_datum_t in{reinterpret_cast<unsigned char *>(const_cast<char *>(from.data())),
                      static_cast<unsigned>(from.size())};
    gnutls_datum_t out{};
    // On any GnuTLS error an empty string is returned, so a failure looks the same as empty input.
    if ((encode ? gnutls_base64_encode2(&in, &out) : gnutls_base64_decode2(&in, &out)) != 0)
        return "";
    std::string s(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    return s;
}

std::string trim(std::string s)
{
    s.erase(0, s.find_first_not_of(" \t"));
    // Trailing carriage returns are also dropped, for files with CRLF endings. For an all-blank
    // string, find_last_not_of gives npos and npos + 1 wraps to 0, so the string becomes empty.
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
}

Codec_t *aesStage()
{
    auto *c = static_cast<Codec_t *>(calloc(1, sizeof(Codec_t)));
    c->present = Codec_PR_aes;
    c->choice.aes = static_cast<AESCodec_t *>(calloc(1, sizeof(AESCodec_t)));
    c->choice.aes->keyLenBits = 128;
    return c;
}

}  // namespace

std::string base64(const std::string &bytes) { return convert(bytes, true); }

std::string unbase64(const std::string &text) { return convert(text, false); }

std::map<std::string, std::string> readSettingsFile(const std::string &file)
{
    std::map<std::string, std::string> values;
    // A missing file gives an empty map, since the first getline fails.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Lines starting with # and lines without = are skipped. The split is at the first =, so a
        // value may itself contain =. A repeated key keeps its last value.
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

std::string blobSharedKeyRequest(const std::string &verb, const std::string &host, const std::string &account,
                                 const std::string &key, const std::string &version, const std::string &path,
                                 const std::string &query, size_t length, const std::string &md5,
                                 std::vector<std::string> msHeaders)
{
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    msHeaders.push_back(std::string("x-ms-date:") + date);
    msHeaders.push_back("x-ms-version:" + version);
    // The date and version headers are added first and all headers are then sorted, because the
    // string to sign lists them in sorted order, one per line.
    std::sort(msHeaders.begin(), msHeaders.end());
    // A zero length leaves its field empty instead of writing 0.
    std::string toSign = verb + "\n\n\n" + (length ? std::to_string(length) : "") + "\n" + md5 + "\n\n\n\n\n\n\n\n";
    std::string head;
    for (const std::string &h : msHeaders) {
        toSign += h + "\n";
        head += h + "\r\n";
    }
    toSign += "/" + account + path;
    if (!query.empty())
        toSign += "\n" + query.substr(0, query.find('=')) + ":" + query.substr(query.find('=') + 1);
    std::string mac(32, '\0');
    // key holds raw key bytes, which are used directly as the HMAC-SHA256 key.
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), toSign.data(), toSign.size(), mac.data());
    std::string text = verb + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    text += "host: " + host + "\r\n" + head;
    if (!md5.empty())
        text += "content-md5: " + md5 + "\r\n";
    text += "authorization: SharedKey " + account + ":" + base64(mac) + "\r\n";
    return text;
}

std::vector<uint8_t> erasureCodedDescription(long k, long n, long block)
{
    auto *c = static_cast<Codec_t *>(calloc(1, sizeof(Codec_t)));
    c->present = Codec_PR_rs;
    auto *rs = c->choice.rs = static_cast<ReedSolomonCodec_t *>(calloc(1, sizeof(ReedSolomonCodec_t)));
    rs->k = k;
    rs->n = n;
    rs->blockSize = block;
    rs->next = static_cast<std::remove_pointer_t<decltype(rs->next)> *>(calloc(1, sizeof(*rs->next)));
    // Each of the n parts gets weight 1 and its own AES-128 stage in rs->next.
    for (long j = 0; j < n; ++j) {
        long *weight = static_cast<long *>(calloc(1, sizeof(long)));
        *weight = 1;
        ASN_SEQUENCE_ADD(&rs->partsWeight.list, weight);
        ASN_SEQUENCE_ADD(&rs->next->list, aesStage());
    }
    std::vector<uint8_t> out;
    // An encode failure gives an empty vector; the structure is freed either way.
    if (!halvane::asn1::derEncode(asn_DEF_Codec, c, out))
        out.clear();
    ASN_STRUCT_FREE(asn_DEF_Codec, c);
    return out;
}

}  // namespace xtarvod
