// Reader of the answers network keys send to a discovery search: a status
// line ("HTTP/1.1 200 OK") and "key: value" header lines, separated by line
// feeds. "AL" names the key's host and TCP port, "ST" its pair id.
#ifndef VXTOKEN_SRC_SSDPREPLYPARSER_H
#define VXTOKEN_SRC_SSDPREPLYPARSER_H

#include <stddef.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "vxtoken/tokeninfo.h"

namespace vxtoken {

class SSDPReplyParserError : public std::exception {
public:
    const char *what() const noexcept override { return "malformed discovery reply"; }
};

class SSDPReplyParser {
public:
    // Throws SSDPReplyParserError for a reply without a valid status line
    // or without any header.
    explicit SSDPReplyParser(const std::string &text);

    bool replyOk() const { return status == 200; }
    int getStatus() const { return status; }
    // The header's value, empty when absent. Keys are case-sensitive.
    std::string getAttr(const std::string &key) const;

private:
    std::string version;
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
};

// The parts of text between ':' characters (a text without ':' is one part).
std::vector<std::string> splitAttr(const std::string &text);
// The part at index, or an empty text when there is none.
std::string attrAt(const std::vector<std::string> &parts, size_t index);

// Turns one discovery reply into a network key. source is the sender's IPv4
// address as text: a reply naming a host other than its sender is ignored.
// seenAddresses holds the "AL" values already reported in this search; a
// reply repeating one is ignored, a new one is added. NULL when the reply
// names no new key; else a new info the caller owns.
TokenInfo *tokenInfoFromReply(const char *data, size_t length, const std::string &source,
                              std::vector<std::string> &seenAddresses);

}  // namespace vxtoken

#endif
