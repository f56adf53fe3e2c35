/*
 * Holds what an upload and a download of one revision share. openRevision clones the file, picks
 * the revision by its number and builds the DER path, and record and chainParams read from that
 * clone, so openRevision must succeed first. The built chain is held by one of its ends. It is
 * freed either at once in the destructors or, after an error or completion, from an idle handler
 * that keeps a reference on the session until it runs. xtarvo_stream_refusal holds the checks that
 * the entry points make before any session exists.
 */
#include "requests/files/revision_stream.h"

#include <cstdarg>

#include "codec/codec_spec.h"
#include "agent/agent_call.h"
#include "frame/log.h"
#include "protocol/paths.h"

Xtarvo_RevisionStream::Xtarvo_RevisionStream(xtarvo_session **s, void *userData, bool upload)
    : XtarvoBasicSession(s, userData, nullptr), upload_(upload)
{}

Xtarvo_RevisionStream::~Xtarvo_RevisionStream()
{
    releaseChain();
    // havePath_ is set only after the DER path was made, so a failed openRevision leaves nothing
    // to free here.
    if (havePath_)
        xtarvo_path_asn_free(&path_);
    xtarvo_path_free(file_);
}

int Xtarvo_RevisionStream::openRevision(xtarvo_path *file, long revision)
{
    file_ = xtarvo_path_clone(file);
    if (file_ == nullptr)
        return XTARVO_E_INTERNAL;
    // If two records carry the same number the last one is chosen, and no match leaves the index
    // at -1.
    for (uint64_t i = 0; i < file_->file_info.revision_count; ++i)
        if (file_->file_info.revisions[i].revision == revision)
            revisionIndex_ = long(i);
    if (revisionIndex_ < 0)
        return XTARVO_E_PARAMS;
    if (int rc = xtarvo_path_to_asn(&path_, file_))
        return rc;
    havePath_ = true;
    return 0;
}

xtarvo_revision_info_t &Xtarvo_RevisionStream::record() { return file_->file_info.revisions[revisionIndex_]; }

BaseCodec::codec_params_t Xtarvo_RevisionStream::chainParams()
{
    BaseCodec::codec_params_t params;
    params.direction = upload_ ? 1 : 0;
    // Keys and records share indexes, so the revision's key sits at the same index as its record.
    params.key = file_->revision_keys[revisionIndex_];
    params.revision = &record();
    params.path = &path_;
    params.parent = this;
    return params;
}

int Xtarvo_RevisionStream::chainNotBuilt()
{
    const auto *spec = static_cast<const CodecSpec *>(record().codec);
    XTLOG(XLOG_ERROR, "Cannot build codec chain for codec spec: %s", spec->hexCodec().c_str());
    abortAllChildren();
    return XTARVO_E_CODEC;
}

void Xtarvo_RevisionStream::report_error(int code, const char *format, ...)
{
    // The chain's release is queued instead of done here, since the error may be raised from
    // inside the chain.
    releaseChainLater();
    destroyPending();
    va_list args;
    va_start(args, format);
    xtarvo_session_report_errorv(session, code, format, args, completionCallback());
    va_end(args);
}

const uint64_t *Xtarvo_RevisionStream::replyCounters(XtarvoBasicSession *child, const void *data, unsigned long size)
{
    // A storage session sends two 64-bit counters (16 bytes), and the stream end, which has no
    // child, sends one (8 bytes).
    if (child != nullptr && size != 2 * sizeof(uint64_t)) {
        report_error(XTARVO_E_INTERNAL, "Storage session reply of invalid length");
        return nullptr;
    }
    if (child == nullptr && size != sizeof(uint64_t)) {
        report_error(XTARVO_E_INTERNAL, "Source session reply of invalid length");
        return nullptr;
    }
    return static_cast<const uint64_t *>(data);
}

void Xtarvo_RevisionStream::releaseChain()
{
    // chain_ is cleared before the free, so a nested call finds no chain.
    BaseCodec *chain = chain_;
    chain_ = nullptr;
    if (chain != nullptr)
        chain->free_codec(upload_);
}

void Xtarvo_RevisionStream::releaseChainLater()
{
    // At most one release is queued, and none is queued when there is no chain.
    if (releaseQueued_ || chain_ == nullptr)
        return;
    releaseQueued_ = true;
    // The extra reference keeps the session alive until the handler runs, and free_session there
    // gives it back.
    add_ref();
    vexlora_add_idle_handler(releaseChain_s, this);
}

void Xtarvo_RevisionStream::releaseChain_s(void *object)
{
    auto *self = static_cast<Xtarvo_RevisionStream *>(object);
    // The handler removes itself so that it runs only once.
    vexlora_remove_idle_handler(releaseChain_s, object);
    self->releaseChain();
    self->free_session();
}

int xtarvo_stream_refusal(xtarvo_session **s, const xtarvo_path *file, long revision, bool haveCallback,
                          const char *nonFileText)
{
    auto refuse = [s] {
        if (s)
            *s = nullptr;
        return XTARVO_E_PARAMS;
    };
    // A file without revision keys is refused before the kind of entry is checked.
    if (file == nullptr || file->revision_keys == nullptr || !haveCallback)
        return refuse();
    if (!xtarvo_path_is_file(file)) {
        XTLOG(XLOG_ERROR, "%s", nonFileText);
        return refuse();
    }
    const xtarvo_revision_info_t *record = nullptr;
    uint64_t index = 0;
    for (uint64_t i = 0; i < file->file_info.revision_count; ++i)
        if (file->file_info.revisions[i].revision == revision) {
            record = &file->file_info.revisions[i];
            index = i;
        }
    // The last record with the number is the one checked, which matches the choice openRevision
    // makes.
    if (record == nullptr || record->part_count == 0 || record->codec == nullptr ||
        file->revision_keys[index] == nullptr)
        return refuse();
    return 0;
}
