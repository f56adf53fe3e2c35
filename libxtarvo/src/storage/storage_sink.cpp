/*
 * Uploads one part of a file to a storage, chunk by chunk. The codec chain pushes encoded bytes
 * through Put into a ring buffer. Each time a full chunk (or the final remainder) is there,
 * makeRequest takes it out with its MD5. A chunk the part already records with the same MD5 is
 * skipped through an idle handler. Otherwise sendWrite asks the server for a write command,
 * onReply sends the server's prepared request with the chunk through xtarvo_storage_make_request,
 * and on_write_result moves on through chunkDone. pending_ keeps one chunk in flight, and each
 * asynchronous step holds a reference that it drops with free_session.
 */
#include "storage/storage_sink.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "agent/agent.h"
#include "storage/chunk_check.h"
#include "frame/log.h"
#include "protocol/octets.h"
#include "xtarvo.h"

extern "C" {
#include "FileChunk.h"
#include "WriteFileCommand.h"
}

namespace {

unsigned long chunkSizeOf(const xtarvo_storage *storage)
{
    // A missing storage or plug-in, or a chunk_size of 0, means kXtarvoChunkSize.
    unsigned long size = storage && storage->plugin ? storage->plugin->chunk_size : 0;
    return size ? size : kXtarvoChunkSize;
}

}  // namespace

StorageSink::StorageSink(XtarvoBasicSession *writer, const xtarvo_revision_info_t *revision, xtarvo_storage *storage,
                         const TarvoPath_t *path, int part)
    : XtarvoBasicSession(nullptr, nullptr, writer), BaseCodec(part), storage_(storage), revision_(revision),
      path_(path), chunkSize_(chunkSizeOf(storage)), digests_(chunkSize_)
{
    // Two references from the start: one dropped by free_codec, one when the
    // sink completes.
    add_ref();
    // The ring starts at the chunk size, or at the largest half of it that
    // can be had; it grows from there as the writes need. It only ever holds
    // what the codec chain made of the data, so its block is the pool's.
    size_t capacity = chunkSize_ > 1 ? chunkSize_ : 0;
    // Halves until an allocation succeeds. A 4 MiB chunk tries 4 MiB, then 2 MiB, then 1 MiB, and
    // so on down to 2 bytes, stopping at the first ring with non-zero capacity.
    while (capacity != 0) {
        ring_ = std::make_unique<RingBuffer<unsigned char>>(capacity, RingBuffer<unsigned char>::kDefaultLimit,
                                                            RingBuffer<unsigned char>::Block::Pooled);
        if (ring_->capacity() != 0)
            break;
        capacity = capacity >= 4 ? capacity / 2 : 0;
    }
    if (capacity == 0) {
        XTLOG(XLOG_ERROR, "Ring buffer inititalization failed. Cannot allocate memory.");
        // Keeps ring_ non-null, so later calls need no null check.
        ring_ = std::make_unique<RingBuffer<unsigned char>>(0);
    }
    // Unlike the ring, the chunk block must hold a whole chunk, so a failure here ends
    // construction with bad_alloc.
    chunk_ = PooledBlock(chunkSize_);
    if (!chunk_)
        throw std::bad_alloc();
}

StorageSink::~StorageSink() = default;

void StorageSink::onAbort()
{
    // A sink ends with its upload; the dialogs of other operations are not
    // its business.
    report_error(XTARVO_E_ABORTED, "The operation was aborted");
}

void StorageSink::SetSource(BaseCodec *source, int) { source_ = source; }

int StorageSink::RequestData(unsigned long, unsigned long, BaseCodec *) { return 0; }

void StorageSink::free_codec(bool) { free_session(); }

int StorageSink::Put(const unsigned char *data, unsigned long length, unsigned long, BaseCodec *,
                     unsigned long *requested, bool final)
{
    // A failed write returns before the digest or received_ see the bytes, so both stay in step
    // with the ring.
    if (!ring_->write(data, length)) {
        XTLOG(XLOG_ERROR, "StorageSink::Put ERROR writing to buffer");
        return XTARVO_E_INTERNAL;
    }
    // Each chunk's digest is worked out as its bytes arrive, while the chunk
    // before it is still being stored: the next write request need not wait
    // for a pass over the whole chunk.
    digests_.add(data, length);
    received_ += length;
    // Set only once; later Puts with final set add their bytes but are not logged again.
    if (final && !finishing_) {
        finishing_ = true;
        XTLOG(XLOG_DEBUG, "Storage:%s@%s finishing", part().storage, part().location);
    }
    int rc = makeRequest();
    // Tells the source how much room is left in the current chunk. With a 4 MiB chunk and 3 MiB
    // buffered this is 1 MiB, and it is 0 once a full chunk waits.
    if (requested != nullptr) {
        size_t used = ring_->used();
        *requested = used >= chunkSize_ ? 0 : chunkSize_ - used;
    }
    return rc;
}

int StorageSink::makeRequest()
{
    // While pending_ is set, new data only accumulates in the ring. Once finishing_ is set, the
    // last chunk is whatever remains, possibly shorter than chunkSize_.
    if (!pending_ && (ring_->used() >= chunkSize_ || finishing_)) {
        chunkLength_ = ring_->read(chunk_.get(), chunkSize_);
        std::string md5 = digests_.take(chunkLength_);
        // When digests_ yields nothing for this length, the chunk is hashed here instead.
        if (md5.empty())
            md5 = xtarvo_chunk_md5_text(chunk_.get(), chunkLength_);
        if (md5.size() > 33) {
            XTLOG(XLOG_ERROR, "Unexpected length of MD5 (%ld). This is really unexpected.", long(md5.size()));
            return XTARVO_E_INTERNAL;
        }
        const xtarvo_part_info_t &p = part();
        // A chunk numbered up to approved_chunk that the part already lists is compared with its
        // recorded MD5. An equal digest skips the upload and a different one stops it. For
        // example, with approved_chunk 2, chunks 0 to 2 are compared and chunk 3 is sent.
        if (chunkNumber_ >= 0 && uint64_t(chunkNumber_) < p.chunk_count && chunkNumber_ <= p.approved_chunk) {
            const xtarvo_chunk_info_t &stored = p.chunks[chunkNumber_];
            if (md5.size() == sizeof stored.md5 && std::memcmp(md5.data(), stored.md5, sizeof stored.md5) == 0) {
                XTLOG(XLOG_DEBUG, "Storage:%s@%s/skipping existing chunk %d", p.storage, p.location, int(chunkNumber_));
                // The skip finishes from the idle loop, not inside this call. pending_ and one
                // reference stay held until nextChunk_s runs.
                pending_ = true;
                add_ref();
                vexlora_add_idle_handler(nextChunk_s, this);
                return 0;
            }
            XTLOG(XLOG_ERROR, "MD5 of chunk %ld mismatch. Cannot continue uploading.", chunkNumber_);
            return XTARVO_E_STORAGE_DATA;
        }
        XTLOG(XLOG_DEBUG, "Storage:%s@%s/new chunk %d", p.storage, p.location, int(chunkNumber_));
        pending_ = true;
        // Stays 0 until onReply gets the storage request id, so getProgress counts the chunk as 0%
        // done until then.
        requestId_ = 0;
        if (int rc = sendWrite(md5)) {
            pending_ = false;
            return rc;
        }
    }
    size_t used = ring_->used();
    // Asks for the room left even while a chunk is in flight, so the next chunk fills during the
    // upload.
    if (used < chunkSize_ && !finishing_ && source_ != nullptr)
        source_->RequestData(chunkSize_ - used, received_, this);
    return 0;
}

int StorageSink::sendWrite(const std::string &md5)
{
    // Every member points at what the sink holds; the request is encoded
    // before send_request returns.
    const xtarvo_part_info_t &p = part();
    WriteFileCommand_t command{};
    command.path = *path_;
    command.revision = revision_->revision;
    FileChunk_t chunk{};
    chunk.partid.storage = xtarvo_ops::plainOctets(p.storage);
    chunk.partid.location = xtarvo_ops::plainOctets(p.location);
    chunk.chunkid = chunkNumber_;
    long size = long(chunkLength_);
    chunk.size = &size;
    OCTET_STRING_t digest{};
    digest.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(md5.data()));
    digest.size = int(md5.size());
    chunk.md5 = &digest;
    FileChunk_t *items[1] = {&chunk};
    command.chunks.list.array = items;
    command.chunks.list.count = 1;
    command.chunks.list.size = 1;
    return send_request(RequestTarvoV3_PR_write, &command, sizeof command, ReplyTarvoV3_PR_file, nullptr);
}

long StorageSink::onReply(long, ReplyTarvoV3_t *reply)
{
    const OCTET_STRING_t &request = reply->choice.file.result;
    // This reference is for on_write_result, which drops it. If the request cannot be made,
    // free_session drops it here instead.
    add_ref();
    int rc =
        xtarvo_storage_make_request(storage_, on_write_result, session, reinterpret_cast<const char *>(request.buf),
                                    static_cast<unsigned long>(request.size),
                                    reinterpret_cast<const char *>(chunk_.get()), chunkLength_, requestId_);
    if (rc != 0) {
        free_session();
        report_error(rc, "Storage writing failed");
    }
    return 1;
}

void StorageSink::on_write_result(xtarvo_session *session, xtarvo_plugin_reply *reply)
{
    // Runs once per request, whether the storage replied, the request timed out or the storage was
    // torn down. A sink already aborted or finished only drops its reference.
    auto *self = static_cast<StorageSink *>(static_cast<XtarvoBasicSession *>(session->owner));
    if (!self->aborted() && !self->finished()) {
        self->pending_ = false;
        if (reply->code != 0) {
            self->report_error(reply->code, "Storage writing failed");
        } else {
            self->result_[1] += self->chunkLength_;
            self->chunkDone();
        }
    }
    self->free_session();
}

void StorageSink::nextChunk_s(void *object)
{
    auto *self = static_cast<StorageSink *>(object);
    // Removed on its first run, so one registration advances exactly one chunk.
    vexlora_remove_idle_handler(nextChunk_s, object);
    if (!self->aborted() && !self->finished()) {
        XTLOG(XLOG_DEBUG, "StorageSink::nextChunk_s skipping %d", int(self->chunkNumber_));
        self->pending_ = false;
        self->chunkDone();
    }
    self->free_session();
}

void StorageSink::chunkDone()
{
    // Success needs both the final data and an empty ring. Otherwise the next chunk number is
    // taken, and makeRequest either sends that chunk at once or waits for more data.
    if (finishing_ && ring_->used() == 0) {
        report_success(XTARVO_OK_WRITE_STREAM, &result_);
        return;
    }
    chunkLength_ = 0;
    ++chunkNumber_;
    if (int rc = makeRequest())
        report_error(rc, "Failed requesting server for storage");
}

unsigned long StorageSink::getProgress(bool upload)
{
    if (!upload)
        return 0;
    // Counts the bytes received minus those still in the ring. A chunk in flight is taken back out
    // and re-added by the plug-in's fraction: with 10 MiB received, 1 MiB buffered and a 4 MiB
    // chunk 25% sent, the result is 9 − 4 + 1 = 6 MiB. Downloads report 0.
    unsigned long done = received_ - std::min<unsigned long>(received_, ring_->used());
    if (pending_) {
        done -= std::min(done, chunkLength_);
        float fraction = requestId_ ? xtarvo_storage_get_progress(storage_, requestId_) : 0.0f;
        fraction = std::clamp(fraction, 0.0f, 1.0f);
        done += static_cast<unsigned long>(double(chunkLength_) * fraction);
    }
    return done;
}
