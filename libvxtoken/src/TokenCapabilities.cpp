/*
 * Reads what a key reports about itself from up to three replies, each used only when it ends in
 * the OK status word. The SELECT and GET INFO replies are walked as TLV lists whose values fill
 * the public fields, and the third reply gives the text after its prefix. Fields a reply lacks
 * keep their defaults.
 */
#include "TokenCapabilities.h"

#include <string.h>

#include "wire/key_apdu.h"

namespace vxtoken {

const char VexlorKeyStr[] = "VexlorKey";
const char VexlorReaderStr[] = "VexlorReader";

namespace {

bool endsWithOk(const unsigned char *reply, size_t length)
{
    namespace sw = halvane::wire::key::sw;
    return reply && length >= 2 && reply[length - 2] == sw::sw1(sw::kOk) && reply[length - 1] == sw::sw2(sw::kOk);
}

// Calls visit(tag, value, valueLength) for each TLV of the reply, status word
// included (it reads as tag 0x90 with length 0). False when a TLV is cut short.
template <typename Visit> bool forEachTlv(const unsigned char *reply, size_t length, Visit visit)
{
    size_t pos = 0;
    while (pos < length) {
        if (length - pos < 2)
            return false;
        unsigned char tag = reply[pos];
        size_t valueLength = reply[pos + 1];
        // Subtracting from what remains, rather than adding pos and valueLength, cannot overflow,
        // and length - pos is at least 2 here, so it cannot wrap.
        if (length - pos - 2 < valueLength)
            return false;
        visit(tag, reply + pos + 2, valueLength);
        pos += 2 + valueLength;
    }
    return true;
}

}  // namespace

TokenCapabilities::TokenCapabilities(const unsigned char *selectReply, size_t selectLength)
{
    // A cut-short list may already have set display true from an earlier TLV, so it is reset here,
    // though the other values read stay.
    if (!parseSelect(selectReply, selectLength))
        display = false;
}

TokenCapabilities::TokenCapabilities(const unsigned char *selectReply, size_t selectLength,
                                     const unsigned char *infoReply, size_t infoLength, const unsigned char *thirdReply,
                                     size_t thirdLength)
{
    parseSelect(selectReply, selectLength);
    parseInfo(infoReply, infoLength);
    parseThird(thirdReply, thirdLength);
}

bool TokenCapabilities::parseSelect(const unsigned char *reply, size_t length)
{
    if (!endsWithOk(reply, length))
        return true;
    return forEachTlv(reply, length, [this](unsigned char tag, const unsigned char *value, size_t len) {
        // Only one-octet values count, and a 0x1A value other than 0 or 1 leaves display
        // unchanged.
        if (len != 1)
            return;
        if (tag == 0x1A) {
            if (value[0] == 1)
                display = true;
            else if (value[0] == 0)
                display = false;
        } else if (tag == 0x80) {
            // The octet is read as signed: 0xFF becomes -1.
            aidValue = static_cast<signed char>(value[0]);
        } else if (tag == 0x81) {
            aidValue81 = static_cast<signed char>(value[0]);
        }
    });
}

void TokenCapabilities::parseInfo(const unsigned char *reply, size_t length)
{
    if (!endsWithOk(reply, length))
        return;
    forEachTlv(reply, length, [this](unsigned char tag, const unsigned char *value, size_t len) {
        const char *text = reinterpret_cast<const char *>(value);
        switch (tag) {
        case 0x10:
            // The text takes exactly len octets, NULs included, with no terminator needed.
            info10.assign(text, len);
            break;
        case 0x11:
            info11.assign(text, len);
            break;
        case 0x18:
            info18.assign(text, len);
            break;
        case 0x12:
            if (len == 1) {
                flags = static_cast<signed char>(value[0]);
                // flags holds the signed octet: 0x85 gives -123, with bits 0 and 2 set.
                flagBit0 = value[0] & 0x01;
                flagBit1 = value[0] & 0x02;
                flagBit2 = value[0] & 0x04;
                flagBit3 = value[0] & 0x08;
            }
            break;
        default:
            break;
        }
    });
}

void TokenCapabilities::parseThird(const unsigned char *reply, size_t length)
{
    if (!endsWithOk(reply, length))
        return;
    const char *text = reinterpret_cast<const char *>(reply);
    // endsWithOk guarantees length >= 2, so body cannot wrap, and the status word stays out of the
    // text.
    size_t body = length - 2;
    // The text after whichever prefix begins the reply is kept: "VexlorKeyA1" then 90 00 gives
    // "A1". With neither prefix, extraText is left unchanged.
    for (const char *prefix : {VexlorKeyStr, VexlorReaderStr}) {
        size_t prefixLength = strlen(prefix);
        if (body >= prefixLength && memcmp(text, prefix, prefixLength) == 0) {
            extraText.assign(text + prefixLength, body - prefixLength);
            return;
        }
    }
}

}  // namespace vxtoken
