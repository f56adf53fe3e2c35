// The request pattern shared by the folder, vault and administration
// calls: a request built in place and released with its contents, the
// version-1 or full reply it is answered with, and the common results.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>

#include "protocol.h"
#include "vxtoken.h"
#include "wire/frontend.h"

namespace tarvo {

// A version-1 command; its members are released with it.
struct RequestV1 {
    RequestTarvoV1_t value;
    explicit RequestV1(RequestTarvoV1_PR present)
    {
        memset(&value, 0, sizeof value);
        value.present = present;
    }
    ~RequestV1() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV1, &value); }
    RequestV1(const RequestV1 &) = delete;
    RequestV1 &operator=(const RequestV1 &) = delete;
};

struct RequestV2 {
    RequestTarvoV2_t value;
    explicit RequestV2(RequestTarvoV2_PR present)
    {
        memset(&value, 0, sizeof value);
        value.present = present;
    }
    ~RequestV2() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_RequestTarvoV2, &value); }
    RequestV2(const RequestV2 &) = delete;
    RequestV2 &operator=(const RequestV2 &) = delete;
};

// A decoded version-1 reply, released on every path.
struct AnswerV1 {
    ReplyTarvoV1_t value;
    AnswerV1() { memset(&value, 0, sizeof value); }
    ~AnswerV1() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV1, &value); }
    AnswerV1(const AnswerV1 &) = delete;
    AnswerV1 &operator=(const AnswerV1 &) = delete;
};

// A decoded reply of either version.
struct Answer {
    Reply_t value;
    Answer() { memset(&value, 0, sizeof value); }
    ~Answer() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_Reply, &value); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
};

// -3 "Not connected" unless the library is started and connected; else 0.
int requireConnection();
// Sets an octet string from text; false when memory runs out.
bool setText(OCTET_STRING_t &target, const std::string &text);
std::string textOf(const OCTET_STRING_t &source);
// Allocates a member of type T (zero-filled), released with its owner.
template <class T> T *member() { return static_cast<T *>(calloc(1, sizeof(T))); }
// The server's refusal as the last error; its mapped result code.
int serverRefusal(const Error_t &error);
// -26 "Invalid TARVO reply.".
int invalidReply();
// -26 "Error encoding request.": a member of the request could not be
// allocated.
int outOfMemory();
// A version-1 reply that should be the alternative expected: 0, the
// server's refusal (its code, its text as the last error) or -26.
int replyResult(const ReplyTarvoV1_t &reply, ReplyTarvoV1_PR expected);

// A front-end answer, released with its holder.
struct FrontEndResult {
    VXTokenResult value{};
    FrontEndResult() = default;
    ~FrontEndResult() { vxtoken_freeResult(value); }
    FrontEndResult(const FrontEndResult &) = delete;
    FrontEndResult &operator=(const FrontEndResult &) = delete;
};
// A front end's refusal (any status but 200): its message as the last
// error; the 402 and 403 refusals have codes of their own.
int frontEndFailure(const VXTokenResult &result);

// Sends the command with new IDs (sid 0: a new session; else that
// session) and receives its version-1 answer into answer. 0, or the code
// of the failed send or receive.
int exchangeV1(RequestV1 &request, AnswerV1 &answer, long sid = 0);
// As exchangeV1 for a version-2 command; the answer may be of either
// version.
int exchangeV2(RequestV2 &request, Answer &answer, long sid = 0);
// Sends the command (as exchangeV1) and checks that its answer is the
// alternative expected (as replyResult); answer holds the reply.
int askV1(RequestV1 &request, AnswerV1 &answer, ReplyTarvoV1_PR expected, long sid = 0);
// A command whose expected answer is `ok`: 0, a refusal's code or -26.
int expectOk(RequestV1 &request);

}  // namespace tarvo
