/*
 * Works out the MD5 of stored chunks as Base64 text and checks a fetched chunk against its record.
 * ChunkDigests keeps one running MD5: add() feeds it in pieces that stop at each chunk boundary
 * and queues the text of every completed chunk. take() hands those texts out in order, or finishes
 * the running digest for a short last chunk.
 */
#include "storage/chunk_check.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
// Crypto++ declares MD5 in its Weak namespace only when this is defined before md5.h is included.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "frame/log.h"
#include "storage/storage.h"

namespace {

std::string md5Text(const unsigned char *digest)
{
    std::string text;
    // The false turns off line breaks, so the text is the Base64 characters alone and can be
    // compared byte for byte.
    CryptoPP::StringSource(digest, CryptoPP::Weak::MD5::DIGESTSIZE, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
    return text;
}

}  // namespace

std::string xtarvo_chunk_md5_text(const unsigned char *data, size_t length)
{
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5 md5;
    md5.CalculateDigest(digest, data, length);
    return md5Text(digest);
}

struct ChunkDigests::State {
    CryptoPP::Weak::MD5 md5;
    std::deque<std::string> ready;
};

// A chunk size of 0 becomes 1, so every pass of the loop in add() takes at least one byte.
ChunkDigests::ChunkDigests(size_t chunkSize) : chunkSize_(chunkSize ? chunkSize : 1), state_(std::make_unique<State>())
{}

ChunkDigests::~ChunkDigests() = default;

void ChunkDigests::add(const unsigned char *data, size_t length)
{
    while (length > 0) {
        // A piece never goes past the current chunk's end. With chunks of 4, 3 bytes already in
        // and 5 added, the pieces are 1 (finishing a chunk) and 4 (finishing another).
        const size_t piece = std::min(length, chunkSize_ - inChunk_);
        state_->md5.Update(data, piece);
        data += piece;
        length -= piece;
        inChunk_ += piece;
        if (inChunk_ == chunkSize_) {
            unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
            state_->md5.Final(digest);  // also restarts it
            state_->ready.push_back(md5Text(digest));
            inChunk_ = 0;
        }
    }
}

std::string ChunkDigests::take(size_t length)
{
    // Queued whole chunks come out first and in order. A wrong length returns empty and changes
    // nothing.
    if (!state_->ready.empty()) {
        if (length != chunkSize_)
            return {};
        std::string text = std::move(state_->ready.front());
        state_->ready.pop_front();
        return text;
    }
    // After 10 bytes in chunks of 4, two take(4) calls and then take(2) give all three texts.
    if (length != inChunk_)
        return {};
    unsigned char digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    state_->md5.Final(digest);
    inChunk_ = 0;
    return md5Text(digest);
}

int xtarvo_check_chunk(const xtarvo_chunk_info_t &record, const unsigned char *data, size_t length)
{
    // The size is checked before any hashing, so a truncated chunk fails at once.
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
