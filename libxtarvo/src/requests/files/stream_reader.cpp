/*
 * Downloads one revision into a caller's write callback. StreamSink is the downstream end of the
 * codec chain: it accepts data only in order through Put, passes it to the callback, reports
 * progress from an idle handler and signals the reader when the final put arrives.
 * Xtarvo_StreamReader::init builds the chain on the agent, with one StorageSource per part, starts
 * every source and then starts the pull from the sink. onChildFinished tolerates lost parts up to
 * what the erasure code covers, adds up the bytes fetched by storage sessions, and on the sink's
 * final report records the bytes delivered and reports success.
 */
#include "requests/files/stream_reader.h"

#include <cstring>
#include <numeric>

#include "codec/codec_spec.h"
#include "storage/storage_source.h"
#include "requests/files/stream_writer.h"
#include "agent/agent_call.h"
#include "requests/request_helpers.h"
#include "keys/keys.h"
#include "frame/log.h"
#include "protocol/paths.h"
#include "storage/storage.h"

// ---------------------------------------------------------------------------
// StreamSink

StreamSink::StreamSink(xtarvo_stream_write_fn write, void *writeData, Xtarvo_StreamReader *reader)
    : BaseCodec(0), write_(write), writeData_(writeData), reader_(reader)
{}

StreamSink::~StreamSink()
{
    // The handler is removed only when SetSource registered it.
    if (registered_)
        vexlora_remove_idle_handler(progress_s, this);
}

void StreamSink::SetSource(BaseCodec *source, int)
{
    source_ = source;
    // The progress handler is registered once, on the first source set.
    if (!registered_) {
        registered_ = true;
        vexlora_add_idle_handler(progress_s, this);
    }
}

int StreamSink::RequestData(unsigned long, unsigned long offset, BaseCodec *)
{
    // Whatever amount is asked for, the sink always requests kRoom bytes at the given offset from
    // its source.
    return source_ ? source_->RequestData(kRoom, offset, this) : 0;
}

unsigned long StreamSink::getProgress(bool) { return source_ ? source_->getProgress(false) : 0; }

void StreamSink::free_codec(bool upload)
{
    // On a download the sink is the end that is held, so it frees the source side first; on an
    // upload it frees only itself.
    if (!upload && source_ != nullptr)
        source_->free_codec(false);
    delete this;
}

void StreamSink::progress_s(void *object)
{
    auto *self = static_cast<StreamSink *>(object);
    // Progress stops being passed on once the stream is done.
    if (self->reader_ != nullptr && self->source_ != nullptr && !self->done_)
        self->reader_->setProgress(self->getProgress(false));
}

int StreamSink::Put(const unsigned char *data, unsigned long length, unsigned long offset, BaseCodec *,
                    unsigned long *requested, bool final)
{
    // After the end, empty puts are accepted and any data is an error.
    if (done_)
        return length == 0 ? 0 : XTARVO_E_STORAGE_MESSAGE;
    // Data must arrive in order: after 100 bytes at offset 0, the next Put must have offset 100,
    // or the stream ends with an error.
    if (offset != position_) {
        done_ = true;
        XTLOG(XLOG_ERROR, "Non-consecutive stream in StreamSink");
        return XTARVO_E_STORAGE_MESSAGE;
    }
    position_ += length;
    int rc = write_(writeData_, data, length);
    // Each put that is accepted asks for kRoom more bytes.
    if (requested != nullptr)
        *requested = kRoom;
    if (rc != 0) {
        done_ = true;
        reader_->onChildFinished(XTARVO_E_STORAGE_MESSAGE, "Error writing stream to user");
        return XTARVO_E_STORAGE_MESSAGE;
    }
    if (final) {
        done_ = true;
        uint64_t delivered = position_;
        // The final put reports the delivered total with no child, which is the one-counter case
        // of replyCounters.
        reader_->onChildFinished(nullptr, XTARVO_OK_READ_STREAM, &delivered, sizeof delivered);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Xtarvo_StreamReader

Xtarvo_StreamReader::Xtarvo_StreamReader(xtarvo_session **s, void *userData) : Xtarvo_RevisionStream(s, userData, false)
{}

Xtarvo_StreamReader::~Xtarvo_StreamReader() { releaseChain(); }

int Xtarvo_StreamReader::init(xtarvo_path *file, long revision, xtarvo_stream_write_fn write, void *writeData)
{
    // openRevision must succeed before chainParams or record are used.
    if (int rc = openRevision(file, revision))
        return rc;

    int rc = 0;
    xtarvo_run_on_agent([&] {
        auto *sink = new StreamSink(write, writeData, this);
        std::vector<StorageSource *> sources;
        BaseCodec::codec_params_t params = chainParams();
        params.downstream = sink;
        // The chain build calls this for each part, and a part with no storage returns null.
        params.makeStorageEnd = [&](BaseCodec::codec_params_t &p, int part) -> BaseCodec * {
            xtarvo_storage *storage = xtarvo_get_storage_for_part(p.revision->parts[part]);
            if (storage == nullptr)
                return nullptr;
            auto *source = new StorageSource(this, p.revision, storage, &path_, part, p.downstream);
            sources.push_back(source);
            return source;
        };
        // On failure the sink is deleted here, and chainNotBuilt ends the storage sessions already
        // made.
        if (xtarvo_build_revision_chain(record(), params, &k_, &weights_) == nullptr) {
            delete sink;
            rc = chainNotBuilt();
            return;
        }
        holdChain(sink);
        // Sources start only once the whole chain is built, and the first RequestData then starts
        // the pull from the sink end.
        for (StorageSource *source : sources)
            source->start();
        sink->RequestData(0, 0, nullptr);
    });
    if (rc != 0)
        return rc;
    XTLOG(XLOG_DEBUG, "Downloading %s rev %ld", xtarvo_log_text(xtarvo_path_get_fullpath(file_)).c_str(), revision);
    return 0;
}

void Xtarvo_StreamReader::onChildFinished(XtarvoBasicSession *child, int code, void *resultData, unsigned long size)
{
    // Reports that arrive after an abort or after the end are dropped.
    if (aborted() || finished())
        return;
    if (code < 0) {
        const char *text = resultData ? static_cast<const char *>(resultData) : "";
        // A part whose loss the erasure code covers leaves the others to
        // deliver the data.
        auto *source = dynamic_cast<StorageSource *>(child);
        // Example: six parts of weight 1 with k of 4 give a total of 6 and room for 2 lost. The
        // first two losses are tolerated, and the third is reported as an error.
        if (source != nullptr && k_ > 0 && source->index >= 0 && size_t(source->index) < weights_.size()) {
            const int total = std::accumulate(weights_.begin(), weights_.end(), 0);
            const int weight = weights_[size_t(source->index)];
            if (lostWeight_ + weight <= total - k_) {
                lostWeight_ += weight;
                XTLOG(XLOG_WARNING, "Part %d lost (%s); recovering from the other parts", source->index, text);
                return;
            }
        }
        report_error(code, "%s", text);
        return;
    }
    // Other success codes are ignored.
    if (code != XTARVO_OK_READ_STREAM)
        return;
    const uint64_t *counters = replyCounters(child, resultData, size);
    if (counters == nullptr)
        return;
    // A storage session adds its first counter to bytes_fetched. Only the sink, which reports with
    // no child, falls through to end the read.
    if (child != nullptr) {
        result.bytes_fetched += counters[0];
        return;
    }
    std::memcpy(&result.bytes_delivered, counters, sizeof(uint64_t));
    // The chain is freed later because this call comes from the sink's Put, inside the chain.
    releaseChainLater();
    report_success(XTARVO_OK_READ_STREAM, &result);
}

extern "C" XTARVO_EXPORT int xtarvo_read_stream(xtarvo_session **s, void *userData, xtarvo_path *file, long revision,
                                                xtarvo_stream_write_fn write, void *writeData)
{
    using namespace xtarvo_ops;
    if (int rc = needLogin(s))
        return rc;
    // Every check runs before a session is created.
    if (int rc = xtarvo_stream_refusal(s, file, revision, write != nullptr, "Cannot read from non-file entry."))
        return rc;
    return start(s, new Xtarvo_StreamReader(s, userData),
                 [&](Xtarvo_StreamReader *o) { return o->init(file, revision, write, writeData); });
}
