/*
 * The download end of one part, run as an idle handler on the agent thread. When the next stage
 * has asked for data and no read is in flight, step finds the chunk holding the asked position and
 * sends a read request to the server. onReply hands the server's prepared request to the storage.
 * on_read_result checks the fetched bytes against the part's chunk record and counts them, then
 * passes them to the next stage. A RequestData made during that hand-over chooses the next
 * position; otherwise reading goes on after the chunk.
 */
#include "storage/storage_source.h"

#include <algorithm>
#include <cstring>

#include "agent/agent.h"
#include "storage/chunk_check.h"
#include "frame/log.h"
#include "protocol/octets.h"
#include "xtarvo.h"

extern "C" {
#include "FileChunk.h"
#include "ReadFileCommand.h"
}

StorageSource::StorageSource(XtarvoBasicSession *reader, const xtarvo_revision_info_t *revision,
                             xtarvo_storage *storage, const TarvoPath_t *path, int part, BaseCodec *next)
    : XtarvoBasicSession(nullptr, nullptr, reader), BaseCodec(part), storage_(storage), revision_(revision),
      path_(path), next_(next)
{
    // One reference dropped by free_codec, one when the source completes.
    add_ref();
}

StorageSource::~StorageSource()
{
    // The handler is removed only if start added it, so a source that never started leaves the
    // idle list alone.
    if (registered_)
        vexlora_remove_idle_handler(step_s, this);
}

void StorageSource::start()
{
    if (next_ != nullptr)
        next_->SetSource(this, index);
    registered_ = true;
    vexlora_add_idle_handler(step_s, this);
}

void StorageSource::onAbort() { report_error(XTARVO_E_ABORTED, "The operation was aborted"); }

int StorageSource::Put(const unsigned char *, unsigned long, unsigned long, BaseCodec *, unsigned long *, bool)
{
    return XTARVO_E_CODEC_NO_INPUT;
}

void StorageSource::SetSource(BaseCodec *, int) {}

int StorageSource::RequestData(unsigned long size, unsigned long offset, BaseCodec *)
{
    // positionSet_ tells on_read_result that the next stage chose where to read next, so its
    // default must not overwrite the offset.
    amount_ = size;
    position_ = offset;
    positionSet_ = true;
    return 0;
}

void StorageSource::free_codec(bool) { free_session(); }

unsigned long StorageSource::getProgress(bool upload)
{
    if (upload)
        return 0;
    unsigned long at = position_;
    // Progress is the position plus the storage's finished fraction of the chunk in flight, e.g.
    // position 2000, chunk size 1000, fraction 0.4 gives 2400; the bound check keeps the chunk
    // index valid.
    if (pending_ && chunkInFlight_ >= 0 && uint64_t(chunkInFlight_) < part().chunk_count) {
        float fraction = requestId_ ? xtarvo_storage_get_progress(storage_, requestId_) : 0.0f;
        fraction = std::clamp(fraction, 0.0f, 1.0f);
        at += static_cast<unsigned long>(double(part().chunks[chunkInFlight_].size) * fraction);
    }
    return at;
}

void StorageSource::step_s(void *object) { static_cast<StorageSource *>(object)->step(); }

void StorageSource::step()
{
    // Nothing is asked, a read is pending, the last chunk was already requested, or the source has
    // ended.
    if (amount_ == 0 || pending_ || lastRequested_ || finished() || aborted())
        return;
    const xtarvo_part_info_t &p = part();
    // The chunk that holds the position; an empty last chunk holds the end.
    long found = -1;
    unsigned long start = 0;
    for (uint64_t i = 0; i < p.chunk_count; ++i) {
        unsigned long size = p.chunks[i].size;
        // Testing position_ >= start first keeps the unsigned subtraction from wrapping. With
        // sizes 100, 100, 0, position 150 finds chunk 1 (start 100) and position 200 finds the
        // empty chunk 2.
        if ((position_ >= start && position_ - start < size) || (size == 0 && position_ == start)) {
            found = long(i);
            break;
        }
        start += size;
    }
    if (found < 0) {
        report_error(XTARVO_E_BROKEN_DATA, "Incomplete part %s@%s. Requested offset: %ld", p.storage, p.location,
                     long(position_));
        return;
    }
    // Once the last chunk is requested, no later step sends another read.
    if (uint64_t(found) + 1 == p.chunk_count)
        lastRequested_ = true;
    XTLOG(XLOG_DEBUG, "Storage:%s@%s/requesting chunk %d", p.storage, p.location, int(found));
    pending_ = true;
    positionSet_ = false;
    requestId_ = 0;

    ReadFileCommand_t command{};
    command.path = *path_;
    command.revision = revision_->revision;
    FileChunk_t chunk{};
    chunk.partid.storage = xtarvo_ops::plainOctets(p.storage);
    chunk.partid.location = xtarvo_ops::plainOctets(p.location);
    chunk.chunkid = found;
    FileChunk_t *items[1] = {&chunk};
    command.chunks.list.array = items;
    command.chunks.list.count = 1;
    command.chunks.list.size = 1;
    int rc = send_request(RequestTarvoV3_PR_read, &command, sizeof command, ReplyTarvoV3_PR_file, nullptr);
    if (rc != 0) {
        pending_ = false;
        report_error(rc, "Error sending read request");
        return;
    }
    chunkInFlight_ = found;
    chunkStart_ = start;
}

long StorageSource::onReply(long, ReplyTarvoV3_t *reply)
{
    const OCTET_STRING_t &request = reply->choice.file.result;
    // This reference keeps the session alive until on_read_result frees it; if the storage request
    // cannot start, it is dropped here at once.
    add_ref();
    int rc = xtarvo_storage_make_request(storage_, on_read_result, session, reinterpret_cast<const char *>(request.buf),
                                         static_cast<unsigned long>(request.size), nullptr, 0, requestId_);
    if (rc != 0) {
        free_session();
        report_error(rc, "Storage reading failed");
    }
    return 1;
}

void StorageSource::fail(int code, const char *text)
{
    // Before completion the error ends the source. After success was reported, the parent hears of
    // it directly unless it was aborted.
    if (!finished())
        report_error(code, "%s", text);
    else if (parent != nullptr && !parent->aborted())
        parent->onChildFinished(code, text);
}

void StorageSource::on_read_result(xtarvo_session *session, xtarvo_plugin_reply *reply)
{
    auto *self = static_cast<StorageSource *>(static_cast<XtarvoBasicSession *>(session->owner));
    if (!self->aborted() && !self->finished()) {
        self->pending_ = false;
        const xtarvo_part_info_t &p = self->part();
        const auto *data = reinterpret_cast<const unsigned char *>(reply->data);
        // A reply without data counts as zero bytes.
        const unsigned long length = reply->data ? reply->length : 0;
        if (reply->code != 0) {
            self->report_error(reply->code, "Storage reading failed");
        } else if (xtarvo_check_chunk(p.chunks[self->chunkInFlight_], data, length) != 0) {
            // Nothing of a chunk that is not the one stored reaches the
            // decoding stages: CBC alone would pass it on as the file.
            self->report_error(XTARVO_E_STORAGE_DATA, "Chunk %ld of part %s@%s does not match what was stored",
                               self->chunkInFlight_, p.storage, p.location);
        } else {
            self->result_[0] += length;
            const bool last = self->lastRequested_;
            // Success is reported before the last chunk is passed on, so a putInto failure goes to
            // the parent through fail.
            if (last)
                self->report_success(XTARVO_OK_READ_STREAM, &self->result_);
            int rc = BaseCodec::putInto(self->next_, data, length, self->chunkStart_, self, &self->amount_, last);
            if (rc != 0) {
                self->fail(rc, "Failed to decode data stream");
            } else {
                // Without a new offset from the next stage, reading continues right after this
                // chunk.
                if (!self->positionSet_)
                    self->position_ = self->chunkStart_ + length;
                self->positionSet_ = false;
            }
        }
    }
    // Drops the reference onReply took, on every path through this callback.
    self->free_session();
}
