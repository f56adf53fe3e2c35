// The request pattern every folder, vault and administration call follows:
// the connection check, request members, the exchange of a command and its
// answer, and the results a refusal or an unexpected answer maps to.
#include "request.h"

#include "asn1_codec.h"
#include "session.h"
#include "state.h"

namespace tarvo {

int requireConnection()
{
    if (!session().Initialized || !tarvo_connected()) {
        tarvo_set_error("Not connected");
        return TARVO_ENOTCONN;
    }
    return TARVO_OK;
}

bool setText(OCTET_STRING_t &target, const std::string &text)
{
    return halvane::asn1::setOctets(target, text.data(), text.size());
}

std::string textOf(const OCTET_STRING_t &source)
{
    if (!source.buf || source.size <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char *>(source.buf), static_cast<size_t>(source.size));
}

int serverRefusal(const Error_t &error)
{
    setErrorMessage(&error);
    return tarvo_get_error_code(error.code);
}

int invalidReply()
{
    tarvo_set_error("Invalid TARVO reply.");
    return TARVO_EPROTOCOL;
}

int outOfMemory()
{
    tarvo_set_error("Error encoding request.");
    return TARVO_EPROTOCOL;
}

int replyResult(const ReplyTarvoV1_t &reply, ReplyTarvoV1_PR expected)
{
    if (reply.present == expected)
        return TARVO_OK;
    if (reply.present == ReplyTarvoV1_PR_error)
        return serverRefusal(reply.choice.error);
    return invalidReply();
}

int frontEndFailure(const VXTokenResult &result)
{
    tarvo_set_error_copy(result.message ? result.message : "");
    namespace status = halvane::wire::frontend::status;
    if (result.status == status::kWrongCode)
        return TARVO_EAUTH402;
    if (result.status == status::kNotAllowed)
        return TARVO_EAUTH403;
    return TARVO_EAUTH;
}

// A request that did not go out is not waited for: its answer cannot come,
// and the last session ID sent still names the request before it, whose
// late answer would otherwise be taken for this one's.
int exchangeV1(RequestV1 &request, AnswerV1 &answer, long sid)
{
    const int sent = tarvo_sendRequestV1(&request.value, sid, 0);
    if (sent != 0)
        return sent;
    return tarvo_receiveReplyV1(&answer.value, nullptr, nullptr);
}

int exchangeV2(RequestV2 &request, Answer &answer, long sid)
{
    const int sent = tarvo_sendRequestV2(&request.value, sid, 0);
    if (sent != 0)
        return sent;
    return tarvo_receiveReply(&answer.value, nullptr, nullptr);
}

int askV1(RequestV1 &request, AnswerV1 &answer, ReplyTarvoV1_PR expected, long sid)
{
    if (int rc = exchangeV1(request, answer, sid))
        return rc;
    return replyResult(answer.value, expected);
}

int expectOk(RequestV1 &request)
{
    AnswerV1 answer;
    return askV1(request, answer, ReplyTarvoV1_PR_ok);
}

}  // namespace tarvo
