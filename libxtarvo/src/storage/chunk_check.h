// Digest text and check of one stored chunk. Uploads announce each chunk
// with its MD5 text; downloads compare what the storage returned with the
// chunk record before any of it is decrypted, since CBC alone would pass
// altered or truncated data on as if it were the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "xtarvo.h"

// The MD5 of the bytes as standard Base64 with its closing '=': 24 characters.
std::string xtarvo_chunk_md5_text(const unsigned char *data, size_t length);

// The MD5 texts of a byte stream cut into chunks of one size, worked out as
// the bytes arrive (while they are still in the cache, and while the chunk
// before them is on its way) rather than once a chunk is taken.
class ChunkDigests {
public:
    explicit ChunkDigests(size_t chunkSize);
    ~ChunkDigests();
    ChunkDigests(const ChunkDigests &) = delete;
    ChunkDigests &operator=(const ChunkDigests &) = delete;

    void add(const unsigned char *data, size_t length);
    // The text of the next chunk, `length` bytes long: a whole chunk's from
    // those completed, a shorter (last) one's from the bytes added since the
    // last whole chunk. Empty when the length does not fit what was added.
    std::string take(size_t length);

private:
    struct State;
    size_t chunkSize_;
    size_t inChunk_ = 0;  // bytes of the chunk being added
    std::unique_ptr<State> state_;
};

// 0 when the bytes have the record's size and (when the record holds one) its
// MD5 text; XTARVO_E_STORAGE_DATA (-14) otherwise.
int xtarvo_check_chunk(const xtarvo_chunk_info_t &record, const unsigned char *data, size_t length);
