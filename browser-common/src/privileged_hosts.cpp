/*
 * Decides whether a requester is one of the key service's own HTTPS pages. The protocol must match
 * exactly how the asking host spells HTTPS. The host name must equal one listed name, byte for
 * byte, or character for character in the wide form.
 */
#include "vxsignin/privileged_hosts.h"

#include <algorithm>

namespace vxsignin {

const std::array<std::string_view, 2> kPrivilegedHostNames = {
    "keys.vexlor.com",
    "account.vexlor.com",
};

std::string_view httpsProtocolText(SigninHost host) noexcept
{
    return host == SigninHost::Plugin ? std::string_view("https") : std::string_view("https:");
}

bool isPrivilegedHostName(std::string_view host) noexcept
{
    return std::find(kPrivilegedHostNames.begin(), kPrivilegedHostNames.end(), host) != kPrivilegedHostNames.end();
}

bool isPrivilegedHostName(std::wstring_view host) noexcept
{
    // The names are plain ASCII, so each byte is one wide character.
    return std::any_of(kPrivilegedHostNames.begin(), kPrivilegedHostNames.end(), [host](std::string_view name) {
        // std::equal with both ranges also compares the lengths, so a longer host that merely
        // starts with a listed name does not match.
        return std::equal(name.begin(), name.end(), host.begin(), host.end(),
                          [](char a, wchar_t b) { return static_cast<wchar_t>(static_cast<unsigned char>(a)) == b; });
    });
}

bool isPrivilegedRequester(const RequesterOrigin &origin, SigninHost host) noexcept
{
    return origin.protocol == httpsProtocolText(host) && isPrivilegedHostName(origin.host);
}

}  // namespace vxsignin
