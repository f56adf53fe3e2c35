// A storage server played by the test over a socket pair: the library is
// started and connected to the test, which answers each request with a
// payload it chose and keeps the requests it saw; builders of the answers.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "session.h"
#include "tarvo_test_support.h"

extern "C" {
#include "DirectoryEntry.h"
#include "DirectoryEntryV2.h"
#include "Option.h"
}

namespace tarvotest {

namespace asn1 = halvane::asn1;

using ReplyValue = asn1::Value<Reply_t>;

inline ReplyValue replyV1(ReplyTarvoV1_PR present)
{
    auto r = ReplyValue::make(asn_DEF_Reply);
    r->present = Reply_PR_tarvov1;
    r->choice.tarvov1.present = present;
    return r;
}

inline ReplyValue replyV2(ReplyTarvoV2_PR present)
{
    auto r = ReplyValue::make(asn_DEF_Reply);
    r->present = Reply_PR_tarvov2;
    r->choice.tarvov2.present = present;
    return r;
}

inline Bytes der(const ReplyValue &r)
{
    Bytes out;
    EXPECT_TRUE(asn1::derEncode(asn_DEF_Reply, r.get(), out));
    return out;
}

template <class T> inline T *make() { return static_cast<T *>(std::calloc(1, sizeof(T))); }

inline void set(OCTET_STRING_t &s, const std::string &text)
{
    ASSERT_TRUE(asn1::setOctets(s, text.data(), text.size()));
}

inline std::string str(const OCTET_STRING_t &s)
{
    return std::string(reinterpret_cast<const char *>(s.buf), static_cast<size_t>(s.size));
}

// The library connected to the test, which answers each request with the
// next of the given payloads and keeps the requests it saw.
class Scripted {
public:
    Scripted() { tarvo::session().Initialized = true; }
    ~Scripted() { tarvo::session().Initialized = false; }

    // Runs call while the test answers one request with payload (nothing
    // sent back when payload is empty); the call's result.
    template <class F> int exchange(const Bytes &payload, F call)
    {
        std::thread server([&] {
            auto msg = pair_.readEnvelope();
            if (!msg.get())
                return;
            sids_.push_back(msg->sessionID);
            raw_.assign(msg->messageData.buf, msg->messageData.buf + msg->messageData.size);
            auto request = asn1::berDecode<Request_t>(asn_DEF_Request, msg->messageData.buf,
                                                      static_cast<size_t>(msg->messageData.size));
            EXPECT_TRUE(request.ok());
            requests_.push_back(std::move(request.value));
            if (!payload.empty())
                pair_.write(envelope(msg->sessionID, 1, payload));
        });
        const int rc = call();
        server.join();
        return rc;
    }

    // The version-1 command of the last request (fails the test otherwise).
    const RequestTarvoV1_t &v1() const
    {
        EXPECT_FALSE(requests_.empty());
        EXPECT_EQ(requests_.back()->present, Request_PR_tarvov1);
        return requests_.back()->choice.tarvov1;
    }
    const RequestTarvoV2_t &v2() const
    {
        EXPECT_FALSE(requests_.empty());
        EXPECT_EQ(requests_.back()->present, Request_PR_tarvov2);
        return requests_.back()->choice.tarvov2;
    }
    size_t requestCount() const { return requests_.size(); }
    // The bytes of the last request as sent.
    const Bytes &lastBytes() const { return raw_; }
    long lastSid() const { return sids_.empty() ? 0 : sids_.back(); }

private:
    PairConnection pair_;
    std::vector<asn1::Value<Request_t>> requests_;
    std::vector<long> sids_;
    Bytes raw_;
};

inline Bytes directoryOf(const std::vector<std::tuple<bool, std::string, std::optional<long>>> &entries)
{
    auto r = replyV1(ReplyTarvoV1_PR_directory);
    for (const auto &[dir, name, size] : entries) {
        auto *e = make<DirectoryEntry_t>();
        e->kind = dir ? FileKind_dir : FileKind_file;
        set(e->filename, name);
        if (size) {
            e->size = make<long>();
            *e->size = *size;
        }
        ASN_SET_ADD(&r->choice.tarvov1.choice.directory.entries.list, e);
    }
    return der(r);
}

struct EntryV2 {
    bool dir;
    std::string name;
    long created, modified, size;
    std::optional<long> realsize;
};

inline Bytes directoryV2Of(const std::vector<EntryV2> &entries)
{
    auto r = replyV2(ReplyTarvoV2_PR_directory);
    for (const EntryV2 &src : entries) {
        auto *e = make<DirectoryEntryV2_t>();
        e->kind = src.dir ? FileKind_dir : FileKind_file;
        set(e->filename, src.name);
        e->attrib.created = src.created;
        e->attrib.modified = src.modified;
        e->attrib.size = src.size;
        if (src.realsize) {
            e->attrib.realsize = make<long>();
            *e->attrib.realsize = *src.realsize;
        }
        ASN_SET_ADD(&r->choice.tarvov2.choice.directory.entries.list, e);
    }
    return der(r);
}

inline Bytes attributesV2(long created, long modified, long size, std::optional<long> realsize)
{
    auto r = replyV2(ReplyTarvoV2_PR_attr);
    FileAttributesV2_t &a = r->choice.tarvov2.choice.attr.attributes;
    a.created = created;
    a.modified = modified;
    a.size = size;
    if (realsize) {
        a.realsize = make<long>();
        *a.realsize = *realsize;
    }
    return der(r);
}

// The element of a decoded list whose key matches: the protocol's lists are
// sets, which DER sends sorted by their encodings, so tests look elements up
// rather than rely on the order the test wrote them in.
template <class T, class K> inline const T &lookUp(const std::vector<T> &list, K T::*member, const K &key)
{
    for (const T &item : list) {
        if (item.*member == key)
            return item;
    }
    ADD_FAILURE() << "no such element";
    static const T none{};
    return none;
}

}  // namespace tarvotest
