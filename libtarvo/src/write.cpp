// Writing at an offset and appending. Stored data is AES-ECB, so any run of
// whole 16-byte blocks can be replaced without touching the others; only the
// last block carries the PKCS #7 pad. A write re-encrypts the smallest run of
// whole blocks covering its bytes; where that run begins or ends inside
// existing data, the plaintext of the edge blocks is read first and merged.
#include <string.h>

#include <algorithm>

#include "crypt.h"
#include "files.h"
#include "state.h"

using namespace tarvo;

namespace {

// Offsets of one write of len bytes at off: the run of whole blocks from
// start, span bytes long, that holds the new bytes.
struct Run {
    int64_t r, start, end, span;
    Run(size_t off, size_t len)
    {
        r = static_cast<int64_t>(off % kBlock);
        start = static_cast<int64_t>(off) - r;
        end = static_cast<int64_t>(off + len);
        span = r + static_cast<int64_t>(len);
        if (span % static_cast<int64_t>(kBlock))
            span += static_cast<int64_t>(kBlock) - span % static_cast<int64_t>(kBlock);
    }
    bool wholeBlocks(size_t len) const { return r == 0 && span == static_cast<int64_t>(len); }
};

// Bytes of plaintext to encrypt from the run's start, given the plaintext
// size (or stored size) the write is measured against.
int64_t bytesToEncrypt(const Run &run, int64_t size)
{
    if (run.end > size)
        return run.end - run.start;
    if (run.start + run.span > size)
        return size - run.start;
    return run.span;
}

int rangeError(const char *text)
{
    tarvo_set_error(text);
    return TARVO_ERANGE;
}

// Plaintext of the run, in a wiped buffer: it may hold the caller's data.
using Plain = halvane::SecretBytes;

// The last step of a write that begins or ends inside a block: the new
// bytes go into the run's plaintext (its edge blocks already read into
// plain), and the run's bytes up to the size the write is measured against
// (see bytesToEncrypt) are encrypted into cipher.
void mergeAndEncrypt(const Run &run, Plain &plain, const uint8_t *data, size_t len, int64_t size,
                     const halvane::SecretBytes &key, bool padded, std::string &cipher)
{
    plain.resize(static_cast<size_t>(run.span));
    if (len)
        memcpy(plain.data() + run.r, data, len);
    const int64_t n = bytesToEncrypt(run, size);
    encryptBlocks(key, plain.data(), static_cast<size_t>(n), padded, cipher);
}

}  // namespace

int tarvo_owrite(const std::string &path, const uint8_t *data, size_t len, size_t offset)
{
    Filecache *entry = openEntry(path);
    if (!entry)
        return notOpened();
    if (int rc = requireConnection())
        return rc;
    if (offset > entry->size)
        return rangeError("File range error");
    if (int rc = finishPending(path, entry))
        return rc;
    const Run run(offset, len);
    const auto size = static_cast<int64_t>(entry->size);
    const bool padded = !(run.start + run.span < size);
    const int64_t realsize = std::max(size, run.end);
    const halvane::SecretBytes key(entry->key);
    const long sid = static_cast<long>(entry->sid);

    Plain plain;
    std::string cipher;
    if (run.wholeBlocks(len)) {
        encryptBlocks(key, data, len, padded, cipher);
        if (run.start + run.span > size)
            plain.assign(data, data + len);
    } else {
        const size_t stored = entry->size - entry->size % kBlock + kBlock;
        if (size < run.start + static_cast<int64_t>(kBlock)) {
            // The run begins in the last, incomplete block: its plaintext
            // is known here.
            plain = entry->tail;
        } else if (run.span <= static_cast<int64_t>(2 * kBlock)) {
            const int rc = tarvo_do_read(path, &plain, static_cast<size_t>(run.span), static_cast<size_t>(run.start),
                                         stored, key, sid);
            if (rc < 0)
                return rc;
        } else {
            const int rc = tarvo_do_read(path, &plain, kBlock, static_cast<size_t>(run.start), stored, key, sid);
            if (rc < 0)
                return rc;
            const int64_t lastStart = run.start + run.span - static_cast<int64_t>(kBlock);
            if (lastStart < size) {
                Plain last;
                const int rc2 = tarvo_do_read(path, &last, kBlock, static_cast<size_t>(lastStart), stored, key, sid);
                if (rc2 < 0)
                    return rc2;
                plain.resize(static_cast<size_t>(run.span));
                std::copy(last.begin(), last.end(), plain.begin() + (lastStart - run.start));
            }
        }
        mergeAndEncrypt(run, plain, data, len, size, key, padded, cipher);
    }
    bool serverError = false;
    const int rc = sendWrite(path, cipher, run.start, &realsize, sid, true, &serverError);
    if (rc != 0) {
        if (serverError)
            forgetOnError(path);
        return rc;
    }
    entry = openEntry(path);
    if (run.start + run.span > size) {
        // The write reached the last block: keep the plaintext of the new
        // last, incomplete block.
        const int64_t tailStart = realsize - realsize % static_cast<int64_t>(kBlock);
        const auto *from = plain.data() + (tailStart - run.start);
        halvane::SecretBytes tail(from, from + (realsize - tailStart));
        entry->tail.swap(tail);
    }
    entry->size = static_cast<uint64_t>(realsize);
    return TARVO_OK;
}

int tarvo_cwrite(const std::string &path, const uint8_t *data, size_t len, size_t offset)
{
    if (int rc = requireConnection())
        return rc;
    halvane::SecretBytes key;
    unsigned long storedSize = 0;
    int rc = tarvo_getfilekeyandsize(path, key, &storedSize, 0);
    if (rc != 0)
        return rc;
    const auto S = static_cast<int64_t>(storedSize);
    // The plaintext ends before S (the last stored block holds at least its
    // pad), so an offset at S lies past it too; a write there would leave
    // the old padded block inside the file.
    if (S < static_cast<int64_t>(offset) || (S > 0 && S == static_cast<int64_t>(offset)))
        return rangeError("fileRangeError");
    const Run run(offset, len);
    const bool padded = run.end > S - static_cast<int64_t>(kBlock);
    // The plaintext size after the write, where this write can know it; a
    // write that ends before the last block leaves the size as it was.
    int64_t newSize = -1;

    Plain plain;
    std::string cipher;
    if (run.wholeBlocks(len)) {
        encryptBlocks(key, data, len, padded, cipher);
        if (padded)
            newSize = run.end;
    } else {
        int64_t limit = S;
        if (run.span <= static_cast<int64_t>(2 * kBlock)) {
            rc = tarvo_do_read(path, &plain, static_cast<size_t>(run.span), static_cast<size_t>(run.start), storedSize,
                               key, 0);
            if (rc < 0)
                return rc;
            const int64_t plainEnd = run.start + static_cast<int64_t>(plain.size());
            if (plainEnd < static_cast<int64_t>(offset))
                return rangeError("fileRangeError");
            if (S - static_cast<int64_t>(kBlock) < run.end && run.end < S)
                limit = plainEnd;
            if (padded)
                newSize = std::max(plainEnd, run.end);
        } else {
            Plain last;
            rc = tarvo_do_read(path, &last, kBlock, static_cast<size_t>(S - static_cast<int64_t>(kBlock)), storedSize,
                               key, 0);
            if (rc < 0)
                return rc;
            const int64_t P = S - static_cast<int64_t>(kBlock) + static_cast<int64_t>(last.size());
            if (P < static_cast<int64_t>(offset))
                return rangeError("fileRangeError");
            rc = tarvo_do_read(path, &plain, kBlock, static_cast<size_t>(run.start), storedSize, key, 0);
            if (rc < 0)
                return rc;
            plain.resize(static_cast<size_t>(run.span));
            const int64_t lastStart = run.start + run.span - static_cast<int64_t>(kBlock);
            if (run.start + run.span <= P) {
                rc = tarvo_do_read(path, &last, kBlock, static_cast<size_t>(lastStart), storedSize, key, 0);
                if (rc < 0)
                    return rc;
            }
            std::copy_n(last.begin(), std::min(last.size(), kBlock), plain.begin() + (lastStart - run.start));
            limit = P;
            if (padded)
                newSize = std::max(P, run.end);
        }
        mergeAndEncrypt(run, plain, data, len, limit, key, padded, cipher);
    }
    bool serverError = false;
    return sendWrite(path, cipher, run.start, newSize >= 0 ? &newSize : nullptr, 0, false, &serverError);
}

int tarvo_oappend(const std::string &path, const uint8_t *data, size_t len)
{
    const Filecache *entry = openEntry(path);
    if (!entry)
        return notOpened();
    if (entry->unfinished)
        return tarvo_store(path, data, len, true);
    return tarvo_owrite(path, data, len, static_cast<size_t>(entry->size));
}

int tarvo_cappend(const std::string &path, const uint8_t *data, size_t len)
{
    if (int rc = requireConnection())
        return rc;
    halvane::SecretBytes key;
    unsigned long storedSize = 0;
    int rc = tarvo_getfilekeyandsize(path, key, &storedSize, 0);
    if (rc != 0)
        return rc;
    Plain plain;
    size_t base = 0;
    if (storedSize >= kBlock) {
        base = storedSize - kBlock;
        rc = tarvo_do_read(path, &plain, kBlock, base, storedSize, key, 0);
        if (rc < 0)
            return rc;
    }
    const int64_t newSize = static_cast<int64_t>(base + plain.size() + len);
    plain.reserve(plain.size() + len + kBlock);
    if (len)
        plain.insert(plain.end(), data, data + len);
    std::string cipher;
    encryptBlocks(key, plain.data(), plain.size(), true, cipher);
    bool serverError = false;
    return sendWrite(path, cipher, static_cast<int64_t>(base), &newSize, 0, false, &serverError);
}

TARVO_EXPORT int tarvo_write(const std::string &path, const uint8_t *data, size_t len, size_t offset)
{
    if (openEntry(path))
        return tarvo_owrite(path, data, len, offset);
    return tarvo_cwrite(path, data, len, offset);
}

TARVO_EXPORT int tarvo_append(const std::string &path, const uint8_t *data, size_t len)
{
    if (openEntry(path))
        return tarvo_oappend(path, data, len);
    return tarvo_cappend(path, data, len);
}
