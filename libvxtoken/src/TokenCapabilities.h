// What a key says about itself: TLV lists in the replies to SELECT and GET
// INFO (tag byte, length byte, value), each reply ending in 90 00.
#ifndef VXTOKEN_SRC_TOKENCAPABILITIES_H
#define VXTOKEN_SRC_TOKENCAPABILITIES_H

#include <stddef.h>

#include <string>

namespace vxtoken {

extern const char VexlorKeyStr[];
extern const char VexlorReaderStr[];

class TokenCapabilities {
public:
    TokenCapabilities() = default;
    // From a SELECT reply alone: a TLV cut short leaves `display` false.
    TokenCapabilities(const unsigned char *selectReply, size_t selectLength);
    // From the SELECT and GET INFO replies and an optional third reply
    // beginning "VexlorKey" or "VexlorReader".
    TokenCapabilities(const unsigned char *selectReply, size_t selectLength, const unsigned char *infoReply,
                      size_t infoLength, const unsigned char *thirdReply = nullptr, size_t thirdLength = 0);

    bool display = false;
    std::string info10;
    std::string info11;
    std::string info18;
    std::string extraText;
    int flags = 0;
    bool flagBit0 = false;
    bool flagBit1 = false;
    bool flagBit2 = false;
    bool flagBit3 = false;
    int aidValue = 0;
    int aidValue81 = 0;

private:
    // False when a TLV was cut short (what was read before stays).
    bool parseSelect(const unsigned char *reply, size_t length);
    void parseInfo(const unsigned char *reply, size_t length);
    void parseThird(const unsigned char *reply, size_t length);
};

}  // namespace vxtoken

#endif
