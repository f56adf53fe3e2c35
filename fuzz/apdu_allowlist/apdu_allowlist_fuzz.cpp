// The front end's APDUs on their way to the key.
//
// Input byte 0 picks the road:
//   even: the allow-list alone. Byte 1 picks the card-message kind (-1..12),
//         the rest is the APDU.
//   odd:  the relay. The rest is a run of records [length byte][bytes], each
//         a JavaCardMessage handed to one key object in turn, so saved card
//         replies carry over from one message to the next. The key answers
//         every APDU with bytes derived from it and 90 00.
//
// Whatever the input, a key-management command (INS F0, F2, F4), PUT TICKET
// of an '@' ticket (DA with P1 02) or an APDU shorter than 4 bytes never
// reaches the key; an APDU is judged by its header alone; the data a
// saveCardReply brings back never goes to the front end; every successful
// reply is a messageFromCard. Any break aborts (a finding).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TokenDevice.h"
#include "asn1_codec.h"
#include "vxlogger.h"

extern "C" {
#include "JavaCardMessage.h"
}

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void fail(const char *why, const unsigned char *apdu, size_t length)
{
    std::fprintf(stderr, "apdu_allowlist: %s:", why);
    for (size_t i = 0; i < length && i < 16; ++i)
        std::fprintf(stderr, " %02X", apdu[i]);
    std::fprintf(stderr, " (%zu bytes)\n", length);
    std::abort();
}

bool neverForTheFrontEnd(const unsigned char *apdu, size_t length)
{
    if (length < 4)
        return true;
    const unsigned char ins = apdu[1], p1 = apdu[2];
    return ins == 0xF0 || ins == 0xF2 || ins == 0xF4 || (ins == 0xDA && p1 == 0x02);
}

bool classLetsItPass(unsigned char cla) { return (cla & 0x60) == 0x60 || ((cla & 0x40) == 0 && (cla & 0x0C) != 0); }

void checkVerdict(int kind, const unsigned char *apdu, size_t length)
{
    const bool allowed = vxtoken::TokenDevice::isVadiDiAPDUSafe(kind, apdu, length);
    if (neverForTheFrontEnd(apdu, length)) {
        if (allowed)
            fail("refused APDU allowed", apdu, length);
        return;
    }
    if (allowed != vxtoken::TokenDevice::isVadiDiAPDUSafe(kind, apdu, 4))
        fail("the body changed the verdict", apdu, length);
    if (classLetsItPass(apdu[0])) {
        if (!allowed)
            fail("class rule not applied", apdu, length);
        return;
    }
    // Below the class rules only the four kinds that carry APDUs pass, and
    // never the identity export to the front end itself.
    const unsigned char ins = apdu[1], p1 = apdu[2];
    if (allowed && kind != 2 && kind != 4 && kind != 5 && kind != 11)
        fail("APDU allowed for a kind that carries none", apdu, length);
    if (allowed && kind == 2 && ins == 0xD8 && (p1 == 0x21 || p1 == 0x24 || p1 == 0x11))
        fail("export or recovery allowed as messageToCard", apdu, length);
    if (allowed && kind == 11 && p1 == 0x11 && apdu[3] == 0x00)
        fail("recovery APDU with P2 00 allowed", apdu, length);
}

// A key that answers each APDU with a few bytes of it and 90 00, and checks
// what reaches it.
class CheckingKey : public vxtoken::TokenDevice {
public:
    int connect(const TokenInfo *) override { return 0; }
    int isValid() override { return 1; }
    int waitForRemoval(unsigned) override { return 0; }
    vxtoken::TokenRemoval *getTokenRemovalObj() override { return nullptr; }
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        const auto *bytes = static_cast<const unsigned char *>(apdu);
        if (neverForTheFrontEnd(bytes, length))
            fail("refused APDU reached the key", bytes, length);
        lastAnswer.assign(bytes, bytes + (length < 40 ? length : 40));
        for (unsigned char &b : lastAnswer)
            b ^= 0x5A;
        lastAnswer.push_back(0x90);
        lastAnswer.push_back(0x00);
        if (lastAnswer.size() > *replyLength)
            return -1;
        std::memcpy(reply, lastAnswer.data(), lastAnswer.size());
        *replyLength = lastAnswer.size();
        return 0;
    }
    Bytes lastAnswer;
};

void checkReply(const Bytes &message, const unsigned char *reply, size_t replyLength, const Bytes &cardAnswer)
{
    auto sent = halvane::asn1::berDecode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, message.data(), message.size());
    auto answer = halvane::asn1::berDecode<JavaCardMessage_t>(asn_DEF_JavaCardMessage, reply, replyLength);
    if (!sent.ok() || !answer.ok() || answer.value->present != JavaCardMessage_PR_messageFromCard)
        fail("reply is not a messageFromCard", reply, replyLength);
    Bytes forwarded = halvane::asn1::octets(answer.value->choice.messageFromCard);
    if (sent.value->present == JavaCardMessage_PR_saveCardReply) {
        if (forwarded.size() != 2 || forwarded != Bytes(cardAnswer.end() - 2, cardAnswer.end()))
            fail("saved card data went to the front end", forwarded.data(), forwarded.size());
    } else if (forwarded != cardAnswer) {
        fail("card reply not forwarded whole", forwarded.data(), forwarded.size());
    }
}

void relayRun(const std::uint8_t *data, size_t size)
{
    CheckingKey key;
    for (int records = 0; size > 0 && records < 8; ++records) {
        size_t length = data[0];
        ++data;
        --size;
        if (length > size)
            length = size;
        Bytes message(data, data + length);
        data += length;
        size -= length;

        key.lastAnswer.clear();
        unsigned char reply[1024];
        unsigned long replyLength = sizeof reply;
        if (key.handleMessage(message.empty() ? nullptr : message.data(), message.size(), reply, &replyLength) == 0)
            checkReply(message, reply, replyLength, key.lastAnswer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Only critical lines reach the log file: the key's debug lines would
    // otherwise write a line per APDU.
    int threshold = VXLOGGER_CRITICAL;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &threshold);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0) {
        if (size < 2)
            return 0;
        const int kind = data[1] % 14 - 1;
        // A heap copy of exactly the APDU, so a read past its end is caught.
        Bytes apdu(data + 2, data + size);
        checkVerdict(kind, apdu.empty() ? nullptr : apdu.data(), apdu.size());
    } else {
        relayRun(data + 1, size - 1);
    }
    return 0;
}
