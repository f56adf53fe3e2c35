// What an upload and a download of one revision have in common: the clone
// of the file's path with the chosen revision, its DER form for the storage
// requests, the parameters of the revision's codec chain, and the release of
// that chain once the calls running in it have returned.
#pragma once

#include <cstdint>

#include "codec/base_codec.h"
#include "protocol/basic_session.h"

extern "C" {
#include "TarvoPath.h"
}

class Xtarvo_RevisionStream : public XtarvoBasicSession {
public:
    [[gnu::format(printf, 3, 4)]] void report_error(int code, const char *format, ...) override;

protected:
    // upload: the chain is freed from its source end with free_codec(true),
    // else from its sink end with free_codec(false).
    Xtarvo_RevisionStream(xtarvo_session **s, void *userData, bool upload);
    ~Xtarvo_RevisionStream() override;

    // Clones the file and finds the revision; 0 or an error code.
    int openRevision(xtarvo_path *file, long revision);
    xtarvo_revision_info_t &record();
    // The codec chain's parameters for the open revision, with this session
    // as the parent of its storage ends.
    BaseCodec::codec_params_t chainParams();
    // Logs a chain that could not be built and ends the storage sessions
    // made before the build failed (the factory freed their codecs).
    int chainNotBuilt();
    // The end of the chain this session holds, freed with it.
    void holdChain(BaseCodec *end) { chain_ = end; }
    // Frees the chain now; derived destructors call it while the session is
    // still whole.
    void releaseChain();
    // Frees the chain once the calls running now have returned (completion
    // can come from inside the chain).
    void releaseChainLater();
    // The counters a finished storage session (two) or the stream end (one)
    // reports; null, with the error reported, when the reply is not that long.
    const uint64_t *replyCounters(XtarvoBasicSession *child, const void *data, unsigned long size);

    xtarvo_path *file_ = nullptr;
    TarvoPath_t path_{};

private:
    static void releaseChain_s(void *object);

    const bool upload_;
    bool havePath_ = false;
    long revisionIndex_ = -1;
    BaseCodec *chain_ = nullptr;
    bool releaseQueued_ = false;
};

// The checks both stream entry points make before a session starts: the
// caller's callback, a file entry (nonFileText is logged for another kind),
// and a revision that exists with parts, a codec description and a key.
// 0, or XTARVO_E_PARAMS with *s cleared.
int xtarvo_stream_refusal(xtarvo_session **s, const xtarvo_path *file, long revision, bool haveCallback,
                          const char *nonFileText);
