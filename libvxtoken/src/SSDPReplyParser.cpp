// Discovery replies: parsing and the network key they describe.
#include "SSDPReplyParser.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "IPToken.h"

namespace vxtoken {

namespace {

const char trimmed[] = " \t\r\n";

std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(trimmed);
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(trimmed);
    return text.substr(begin, end - begin + 1);
}

// 0 when the text is not a whole decimal number that fits an int.
int statusNumber(const std::string &text)
{
    if (text.empty())
        return 0;
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || value < -0x7fffffff || value > 0x7fffffff)
        return 0;
    return static_cast<int>(value);
}

void freeDetails(TokenInfoNetworkDetails *details)
{
    if (!details)
        return;
    free(details->host);
    free(details->port);
    free(details);
}

}  // namespace

SSDPReplyParser::SSDPReplyParser(const std::string &text)
{
    bool haveStatusLine = false;
    size_t position = 0;
    while (position <= text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(position, end - position);
        position = end + 1;
        if (trim(line).empty())
            continue;
        if (!haveStatusLine) {
            std::istringstream items(line);
            std::string statusText;
            items >> version >> statusText >> reason;
            status = statusNumber(statusText);
            if (version.empty() || reason.empty() || status == 0)
                throw SSDPReplyParserError();
            haveStatusLine = true;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (!key.empty() && !value.empty())
            headers[key] = value;
    }
    if (!haveStatusLine || headers.empty())
        throw SSDPReplyParserError();
}

std::string SSDPReplyParser::getAttr(const std::string &key) const
{
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> splitAttr(const std::string &text)
{
    std::vector<std::string> parts;
    size_t position = 0;
    for (;;) {
        size_t colon = text.find(':', position);
        if (colon == std::string::npos) {
            parts.push_back(text.substr(position));
            return parts;
        }
        parts.push_back(text.substr(position, colon - position));
        position = colon + 1;
    }
}

std::string attrAt(const std::vector<std::string> &parts, size_t index)
{
    return index < parts.size() ? parts[index] : std::string();
}

TokenInfo *tokenInfoFromReply(const char *data, size_t length, const std::string &source,
                              std::vector<std::string> &seenAddresses)
{
    if (!data)
        return nullptr;
    // A datagram is text: whatever follows a NUL byte is not part of it.
    std::string text(data, strnlen(data, length));
    std::string address, host, port, pairId;
    try {
        SSDPReplyParser reply(text);
        if (!reply.replyOk())
            return nullptr;
        address = reply.getAttr("AL");
        if (address.empty())
            return nullptr;
        std::vector<std::string> location = splitAttr(address);
        host = attrAt(location, 0);
        port = attrAt(location, 1);
        pairId = attrAt(splitAttr(reply.getAttr("ST")), 3);
    } catch (const SSDPReplyParserError &) {
        return nullptr;
    }
    // Anyone on the network can answer a search; a reply may only announce
    // a key at the address it was sent from, so that no one can point the
    // library (and the tickets it writes to keys) at a third host.
    if (host.empty() || host != source)
        return nullptr;
    // A key without a port can neither be reached nor written as a text form.
    if (port.empty())
        return nullptr;
    if (std::find(seenAddresses.begin(), seenAddresses.end(), address) != seenAddresses.end())
        return nullptr;
    seenAddresses.push_back(address);
    if (pairId == "pairid")
        pairId.clear();

    char name[256];
    snprintf(name, sizeof name, "%s@%s:%s", pairId.empty() ? IPTokenNamePrefix : pairId.c_str(), host.c_str(),
             port.c_str());
    auto *info = static_cast<TokenInfo *>(calloc(1, sizeof(TokenInfo)));
    auto *details = static_cast<TokenInfoNetworkDetails *>(calloc(1, sizeof(TokenInfoNetworkDetails)));
    if (info && details) {
        details->host = strdup(host.c_str());
        details->port = strdup(port.c_str());
        info->name = strdup(name);
        info->kind = VXTOKEN_KIND_NETWORK;
        if (details->host && details->port && info->name) {
            info->details = details;
            return info;
        }
        free(info->name);
    }
    freeDetails(details);
    free(info);
    return nullptr;
}

}  // namespace vxtoken
