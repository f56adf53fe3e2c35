// Discovery replies as any host on the network can send them, turned into
// network keys. Whatever becomes a key must name the sender's own address
// and a port, write a text form that reads back as the same key, and the
// same reply must not give a second key in the same search.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SSDPReplyParser.h"
#include "vxtoken/tokeninfo.h"

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

const std::string source = "10.0.0.5";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);

    // The parser alone: it either throws its own error or answers lookups.
    try {
        vxtoken::SSDPReplyParser reply(std::string(text, size));
        (void)reply.replyOk();
        (void)vxtoken::attrAt(vxtoken::splitAttr(reply.getAttr("AL")), 1);
        (void)vxtoken::attrAt(vxtoken::splitAttr(reply.getAttr("ST")), 3);
    } catch (const vxtoken::SSDPReplyParserError &) {}

    std::vector<std::string> seen;
    TokenInfo *info = vxtoken::tokenInfoFromReply(text, size, source, seen);
    if (!info) {
        check(seen.empty());
        return 0;
    }
    check(seen.size() == 1);
    check(info->kind == VXTOKEN_KIND_NETWORK && info->name && info->details);
    auto *details = static_cast<const TokenInfoNetworkDetails *>(info->details);
    check(details->host && source == details->host);
    check(details->port && details->port[0] != '\0' && !strchr(details->port, ':'));

    char *form = vxtoken_tokenInfoToString(info);
    check(form != nullptr);
    TokenInfo *back = vxtoken_tokenInfoFromString(form);
    check(back && vxtoken_isSameToken(info, back));
    vxtoken_freeTokenInfo(back);
    free(form);

    check(vxtoken::tokenInfoFromReply(text, size, source, seen) == nullptr);
    check(seen.size() == 1);
    vxtoken_freeTokenInfo(info);
    return 0;
}
