/*
 * Builds and runs the codec chain for the upload of one revision. xtarvo_build_revision_chain uses
 * the revision's stored codec description only when it decodes and every path through it passes an
 * AES stage; otherwise it falls back to the built-in description. A StreamSource sits in front of
 * the chain's head. On each idle pass of the agent it pulls the caller's data through the read
 * callback, never offering more than the chain has asked for. Xtarvo_StreamWriter holds the chain
 * and counts the StorageSink ends made for it. Completion arrives through onChildFinished: the
 * source reports its read total with no child, each sink reports what it stored, and the upload
 * succeeds once every sink that was made has finished.
 */
#include "requests/files/stream_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "codec/codec_spec.h"
#include "storage/storage_sink.h"
#include "agent/agent_call.h"
#include "asn1_codec.h"
#include "requests/request_helpers.h"
#include "keys/keys.h"
#include "frame/log.h"
#include "protocol/paths.h"
#include "storage/storage.h"

extern "C" {
#include "AESCodec.h"
#include "Codec.h"
#include "GZipCodec.h"
#include "ReedSolomonCodec.h"
}

namespace {

// The caller's read callback (xtarvo_stream_read_fn) answers 0 when more data
// follows, -1 or a positive value after the last bytes, and this or below
// for a failure.
constexpr int kReadCallbackFailed = -2;

// Whether everything a description stores passes an AES-CBC stage first:
// a description from the server never makes the client store plain data.
bool encryptsAll(const Codec_t *c)
{
    // A missing stage counts as not encrypting, so a gzip or Reed-Solomon stage with no next
    // description fails the check.
    if (c == nullptr)
        return false;
    switch (c->present) {
    case Codec_PR_aes:
        // Only an AES stage whose scheme is 0 passes; anything below it is not examined further.
        return c->choice.aes->scheme == 0;
    case Codec_PR_gzip:
        return encryptsAll(c->choice.gzip->next);
    case Codec_PR_rs: {
        const auto *next = c->choice.rs->next;
        // A Reed-Solomon stage passes only when it has at least one next description and every one
        // of them passes on its own.
        if (next == nullptr || next->list.count < 1)
            return false;
        for (int i = 0; i < next->list.count; ++i)
            if (!encryptsAll(next->list.array[i]))
                return false;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

BaseCodec *xtarvo_build_revision_chain(const xtarvo_revision_info_t &revision, BaseCodec::codec_params_t &params,
                                       int *k, std::vector<int> *weights)
{
    const auto *spec = static_cast<const CodecSpec *>(revision.codec);
    // An absent or empty stored description skips straight to the built-in chain without a
    // warning.
    if (spec != nullptr && !spec->bytes().empty()) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(spec->bytes().data());
        auto decoded = halvane::asn1::berDecode<Codec_t>(asn_DEF_Codec, bytes, spec->bytes().size());
        if (decoded.ok() && encryptsAll(decoded.value.get())) {
            const Codec_t *top = decoded.value.get();
            // k and the part weights are filled only when the top stage is Reed-Solomon and both
            // out-pointers were given; otherwise they keep whatever the caller had in them.
            if (top->present == Codec_PR_rs && k != nullptr && weights != nullptr) {
                *k = int(top->choice.rs->k);
                weights->clear();
                for (int i = 0; i < top->choice.rs->partsWeight.list.count; ++i)
                    weights->push_back(int(*top->choice.rs->partsWeight.list.array[i]));
            }
            return BaseCodec::build(bytes, spec->bytes().size(), &params);
        }
        // A description that decodes but fails the encryption check is logged; one that does not
        // decode falls back silently.
        if (decoded.ok())
            XTLOG(XLOG_WARNING, "Codec description stores data unencrypted; the built-in one is used");
    }
    return BaseCodec::deserialize(nullptr, 0, &params);
}

// ---------------------------------------------------------------------------
// StreamSource

StreamSource::StreamSource(BaseCodec *head, xtarvo_stream_read_fn read, void *readData, Xtarvo_StreamWriter *writer)
    : BaseCodec(-1), head_(head), read_(read), readData_(readData), writer_(writer), buffer_(kReadSize)
{
    // The pool block is checked here so that a StreamSource never runs without its read buffer.
    if (!buffer_)
        throw std::bad_alloc();
}

StreamSource::~StreamSource()
{
    // The idle handler is removed only if start() added it; a source that was never started has
    // nothing to remove.
    if (registered_)
        vexlora_remove_idle_handler(step_s, this);
}

void StreamSource::start()
{
    // The head learns its source before the priming Put, so any RequestData it makes during that
    // Put reaches this object.
    head_->SetSource(this, 0);
    // The empty, non-final Put lets the head write into wanted_ through the requested pointer,
    // which sets how much the first step may read.
    putInto(head_, nullptr, 0, 0, this, &wanted_, false);
    registered_ = true;
    vexlora_add_idle_handler(step_s, this);
}

int StreamSource::Put(const unsigned char *, unsigned long, unsigned long, BaseCodec *, unsigned long *, bool)
{
    // The source is the start of the feed and accepts no input, so any Put sent to it is refused.
    return XTARVO_E_CODEC_NO_INPUT;
}

void StreamSource::SetSource(BaseCodec *, int) {}

int StreamSource::RequestData(unsigned long size, unsigned long, BaseCodec *)
{
    // The add saturates at Infinite: with wanted_ = Infinite - 10 and size 20, the test 20 > 10
    // holds and wanted_ becomes Infinite instead of wrapping around.
    wanted_ = size > Infinite - wanted_ ? Infinite : wanted_ + size;
    return 0;
}

unsigned long StreamSource::getProgress(bool) { return head_ ? head_->getProgress(true) : 0; }

void StreamSource::free_codec(bool upload)
{
    // Only an upload teardown passes the free on to the head; in both cases this object is
    // deleted, so nothing may touch it after the call.
    if (upload && head_ != nullptr)
        head_->free_codec(true);
    delete this;
}

void StreamSource::step_s(void *object) { static_cast<StreamSource *>(object)->step(); }

void StreamSource::step()
{
    // Once the writer has finished or aborted, the handler stays registered but does no more work.
    if (writer_->finished() || writer_->aborted())
        return;
    writer_->setProgress(getProgress(true));
    // Progress is still updated while the chain wants nothing or the input has ended.
    if (wanted_ == 0 || eof_)
        return;
    // The read is capped by the chain's demand and by the buffer: a demand of 0x300000 offers
    // 0x300000 bytes, while Infinite offers kReadSize.
    const unsigned long offered = std::min(wanted_, kReadSize);
    unsigned long length = offered;
    int rc = read_(readData_, buffer_.get(), &length);
    // Only the bytes the caller could have written are cleared, so the clear never runs past the
    // offer even when the reported length does.
    buffer_.clearOnReturn(std::min(length, offered));
    // Any non-zero answer ends the input; the failure check below then decides whether it was a
    // clean end or an error.
    if (rc != 0) {
        eof_ = true;
        XTLOG(XLOG_DEBUG, "User callback indicated EOF");
    }
    // A length larger than the offer is treated the same as a failed callback.
    if (rc <= kReadCallbackFailed || length > offered) {
        // A length beyond the offer cannot have come from the buffer given.
        eof_ = true;
        writer_->onChildFinished(XTARVO_E_STORAGE_MESSAGE, "Error reading stream from user");
        return;
    }
    // Zero bytes without an end just waits for the next idle pass.
    if (length == 0 && !eof_)
        return;
    XTLOG(XLOG_DEBUG, "User callback supplied %ld bytes", long(length));
    // The chunk is marked final when the callback signalled the end, so the chain flushes together
    // with the last bytes.
    int put = putInto(head_, buffer_.get(), length, position_, this, &wanted_, eof_);
    position_ += length;
    if (put != 0) {
        XTLOG(XLOG_WARNING, "Error writing stream to codec %d", put);
        eof_ = true;
        writer_->onChildFinished(put, "Error producing data for storage");
    } else if (eof_) {
        uint64_t read = position_;
        // A null child tells onChildFinished that this is the source's read total rather than a
        // sink's report.
        writer_->onChildFinished(nullptr, XTARVO_OK_WRITE_STREAM, &read, sizeof read);
    }
}

// ---------------------------------------------------------------------------
// Xtarvo_StreamWriter

Xtarvo_StreamWriter::Xtarvo_StreamWriter(xtarvo_session **s, void *userData) : Xtarvo_RevisionStream(s, userData, true)
{}

Xtarvo_StreamWriter::~Xtarvo_StreamWriter() { releaseChain(); }

int Xtarvo_StreamWriter::init(xtarvo_path *file, long revision, xtarvo_stream_read_fn read, void *readData)
{
    // The revision must be open before its record and chain parameters are used below.
    if (int rc = openRevision(file, revision))
        return rc;

    int rc = 0;
    xtarvo_run_on_agent([&] {
        BaseCodec::codec_params_t params = chainParams();
        // Each part that has a storage gets one StorageSink and is counted in sinks_; a part
        // without a storage gets no end and is not counted.
        params.makeStorageEnd = [this](BaseCodec::codec_params_t &p, int part) -> BaseCodec * {
            xtarvo_storage *storage = xtarvo_get_storage_for_part(p.revision->parts[part]);
            if (storage == nullptr)
                return nullptr;
            ++sinks_;
            return new StorageSink(this, p.revision, storage, &path_, part);
        };
        BaseCodec *head = xtarvo_build_revision_chain(record(), params);
        // A chain that could not be built is reported through rc, and no source is created for it.
        if (head == nullptr) {
            rc = chainNotBuilt();
            return;
        }
        auto *source = new StreamSource(head, read, readData, this);
        // The chain is held before start(), so the writer already owns it by the time the idle
        // handler can run.
        holdChain(source);
        source->start();
    });
    if (rc != 0)
        return rc;
    XTLOG(XLOG_DEBUG, "Uploading %s rev %ld", xtarvo_log_text(xtarvo_path_get_fullpath(file_)).c_str(), revision);
    return 0;
}

void Xtarvo_StreamWriter::onChildFinished(XtarvoBasicSession *child, int code, void *resultData, unsigned long size)
{
    if (aborted() || finished())
        return;
    // A negative code fails the whole upload; the result data, when present, is used as the
    // message text.
    if (code < 0) {
        report_error(code, "%s", resultData ? static_cast<const char *>(resultData) : "");
        return;
    }
    // Positive codes other than the stream-write success are ignored.
    if (code != XTARVO_OK_WRITE_STREAM)
        return;
    const uint64_t *counters = replyCounters(child, resultData, size);
    if (counters == nullptr)
        return;
    if (child != nullptr) {
        // Each sink's second counter adds to bytes_stored. For example, with 3 sinks made, the
        // third report sets finishedParts_ to 3 and the upload completes.
        ++finishedParts_;
        result.bytes_stored += counters[1];
        XTLOG(XLOG_DEBUG, "%d of %d storages finished", finishedParts_, sinks_);
        // Parts the chain made no sink for are never written: the upload is
        // done when every sink it did make has stored its part.
        if (finishedParts_ >= sinks_) {
            releaseChainLater();
            report_success(XTARVO_OK_WRITE_STREAM, &result);
        }
        return;
    }
    // The source's report carries the count of bytes read from the caller as its first counter.
    std::memcpy(&result.bytes_read, counters, sizeof(uint64_t));
}

extern "C" XTARVO_EXPORT int xtarvo_write_stream(xtarvo_session **s, void *userData, xtarvo_path *file, long revision,
                                                 xtarvo_stream_read_fn read, void *readData)
{
    using namespace xtarvo_ops;
    if (int rc = needLogin(s))
        return rc;
    // The read callback must be present for the refusal check to pass.
    if (int rc = xtarvo_stream_refusal(s, file, revision, read != nullptr, "Cannot write to non-file entry."))
        return rc;
    return start(s, new Xtarvo_StreamWriter(s, userData),
                 [&](Xtarvo_StreamWriter *o) { return o->init(file, revision, read, readData); });
}
