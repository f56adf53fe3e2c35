// What the fuzz targets of the shared storage library's reply handlers
// share: fixed keys, OCTET STRING views, the decoding of one value as the
// request objects decode it, and a rig that hands a decoded reply to a
// request object as the agent does and keeps what the operation reported.
//
// No Tessivo key is present: every unwrap on the key fails at once, as it
// does when the key was pulled, and the client-side steps run in software.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_internal.h"
#include "keys/keys.h"
#include "protocol/basic_session.h"
#include "protocol/session.h"
#include "xtarvo_decode.h"

extern "C" {
#include "OCTET_STRING.h"
}

namespace xtarvo_fuzz {

inline void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "xtarvo fuzz: %s\n", what);
        std::abort();
    }
}

using Bytes = std::basic_string<unsigned char>;

// The fixed key values the targets decrypt under; the seed corpora were
// made with them.
inline const unsigned char kDirectoryKey[kSecretKeySize] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                            0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
inline const unsigned char kOtherKey[kSecretKeySize] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                                        0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

// A view of bytes as an OCTET STRING (the bytes stay the caller's).
inline OCTET_STRING_t view(const unsigned char *data, size_t size)
{
    OCTET_STRING_t o{};
    o.buf = const_cast<uint8_t *>(data);
    o.size = static_cast<int>(size);
    return o;
}

inline Bytes bytesOf(const OCTET_STRING_t &o)
{
    return o.buf && o.size > 0 ? Bytes(o.buf, static_cast<size_t>(o.size)) : Bytes();
}

// An OCTET STRING the library filled (malloc'd buffer), freed here.
struct Filled {
    OCTET_STRING_t value{};
    ~Filled() { std::free(value.buf); }
    Bytes bytes() const { return bytesOf(value); }
};

// Touches every byte of a block, so a sanitizer sees a read of memory that
// is not the block's.
inline unsigned touch(const void *data, size_t size)
{
    unsigned sum = 0;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i)
        sum += p[i];
    return sum;
}

inline unsigned touchText(const char *text) { return text ? touch(text, std::strlen(text) + 1) : 0; }

// The library's process state as a logged-in session without a key sees it.
inline void prepareLibrary(xtarvo_completion_fn callback)
{
    XtarvoState &state = xtarvo_state();
    state.callback = callback;
    state.ctx = VXTokenContext{};
    state.verifyPeer = true;
    static unsigned char user[] = {0xB1, 0x02, 0x03};
    _xtarvo_puid = user;
    _xtarvo_puid_size = sizeof user;
}

// One completion or partial report as the client saw it.
struct Report {
    int code;
    bool finished;
    std::string text;  // for failures
};

// Hands replies to request objects as the agent's reply path does, and
// keeps what the objects report. `walk` sees each successful report's
// result while it is valid (during the callback), as a client would.
class ReplyRig {
public:
    using Walk = std::function<void(int code, void *result, size_t size)>;

    static ReplyRig &instance()
    {
        static ReplyRig rig;
        return rig;
    }

    void reset(Walk walk)
    {
        walk_ = std::move(walk);
        reports.clear();
    }

    // The reply path of a pending request: a `wait` reply only extends
    // the deadline, an error goes to onServerError, a reply of another kind
    // than the request expects fails the request, and the rest goes to
    // onReply. Idle handlers the object queued run after, as on the agent.
    template <class T> void deliver(T *object, ReplyTarvoV3_t &reply, ReplyTarvoV3_PR expected, long sid = 1)
    {
        if (reply.present == ReplyTarvoV3_PR_wait) {
        } else if (reply.present == ReplyTarvoV3_PR_error) {
            object->onServerError(sid, &reply.choice.error);
        } else if (expected != ReplyTarvoV3_PR_NOTHING && reply.present != expected) {
            object->report_error(XTARVO_E_INTERNAL, "Invalid reply information %d, expected %d",
                                 static_cast<int>(reply.present), static_cast<int>(expected));
        } else {
            object->onReply(sid, &reply);
        }
        agent_internal::runIdleHandlers();
    }

    // A request object as an exported operation leaves it: the caller's
    // handle and the completion's reference.
    template <class T> static T *started(T *object)
    {
        object->add_ref();
        return object;
    }

    // Ends an object: the caller's handle, and the completion's reference
    // when it never completed.
    static void finish(xtarvo_session *s)
    {
        if (!__atomic_load_n(&s->finished, __ATOMIC_ACQUIRE))
            xtarvo_free(s);
        xtarvo_free(s);
    }

    static void onComplete(xtarvo_session *s)
    {
        ReplyRig &rig = instance();
        Report report{s->code, __atomic_load_n(&s->finished, __ATOMIC_ACQUIRE) != 0, std::string()};
        if (s->code < 0) {
            check(s->result != nullptr && s->result_size >= 1, "a failure without its text");
            const char *text = static_cast<const char *>(s->result);
            check(text[s->result_size - 1] == '\0', "a failure text without its end");
            report.text = text;
        } else if (rig.walk_) {
            rig.walk_(s->code, s->result, s->result_size);
        }
        rig.reports.push_back(report);
    }

    std::vector<Report> reports;

    // The one completion every request object must come to, if it came.
    void expectOneCompletion() const
    {
        check(reports.size() <= 1, "an operation completed more than once");
        for (const Report &r : reports)
            check(r.finished, "a report left the operation open");
    }

private:
    Walk walk_;
};

// Decodes one whole value; nullptr when it is not one.
template <class T> struct Decoded {
    halvane::asn1::Decoded<T> value;
    explicit Decoded(asn_TYPE_descriptor_t &type, const uint8_t *data, size_t size)
        : value(xtarvo::asn1::decodeWhole<T>(type, data, size))
    {}
    T *get() { return value.ok() ? value.value.get() : nullptr; }
};

}  // namespace xtarvo_fuzz

// A target's entry points: the library made ready by `prepare` (an
// expression), and each input that decodes whole as a `Type` handed to
// `run`; any other input is passed over.
#define XTARVO_FUZZ_TARGET(Type, descriptor, prepare, run)                                                             \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)                                                               \
    {                                                                                                                  \
        prepare;                                                                                                       \
        return 0;                                                                                                      \
    }                                                                                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)                                            \
    {                                                                                                                  \
        xtarvo_fuzz::Decoded<Type> decoded(descriptor, data, size);                                                    \
        if (Type *value = decoded.get())                                                                               \
            run(value);                                                                                                \
        return 0;                                                                                                      \
    }
