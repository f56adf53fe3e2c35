#include "storage/chunk_check.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cstring>

#include "frame/log.h"
#include "storage/storage.h"

std::string xtarvo_chunk_md5_text(const unsigned char *data, size_t length)
{
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(digest, data, length);
    std::string text;
    CryptoPP::StringSource(digest, sizeof digest, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
    return text;
}

int xtarvo_check_chunk(const xtarvo_chunk_info_t &record, const unsigned char *data, size_t length)
{
    if (record.size != length) {
        XTLOG(XLOG_ERROR, "Chunk of %zu bytes where %llu were stored", length,
              static_cast<unsigned long long>(record.size));
        return XTARVO_E_STORAGE_DATA;
    }
    const char *end = record.md5 + sizeof record.md5;
    if (std::all_of(record.md5, end, [](char c) { return c == 0; })) {
        // The server keeps no digest for this chunk: only its size can be checked.
        XTLOG(XLOG_NOTICE, "Chunk without a stored MD5: only its size was checked");
        return 0;
    }
    std::string text = xtarvo_chunk_md5_text(data, length);
    if (text.size() != sizeof record.md5 || std::memcmp(text.data(), record.md5, sizeof record.md5) != 0) {
        XTLOG(XLOG_ERROR, "Chunk MD5 does not match the stored one");
        return XTARVO_E_STORAGE_DATA;
    }
    return 0;
}
