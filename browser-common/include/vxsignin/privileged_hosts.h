// Which requesters may shape the key dialogs: pages of the key service's own
// hosts, loaded over HTTPS. Everyone else may still run operations, but may
// not choose key types or put their own texts into the insert-key and
// replace-key dialogs, where a foreign page could mislead the user.
#ifndef VXSIGNIN_PRIVILEGED_HOSTS_H
#define VXSIGNIN_PRIVILEGED_HOSTS_H

#include <array>
#include <string_view>

namespace vxsignin {

// The key service's host names, kept here and nowhere else. Compared byte for
// byte: no case folding, no trailing-dot or port handling, so a look-alike
// ("Keys.vexlor.com", "keys.vexlor.com.") never counts.
extern const std::array<std::string_view, 2> kPrivilegedHostNames;

// Which browser host is asking; the two spell the protocol differently.
enum class SigninHost {
    Plugin,      // the page location's scheme, without a colon: "https"
    NativeHost,  // the extension's "protocol" member, with the colon: "https:"
};

// The requester's origin as its host learnt it: the page location (plug-in)
// or the "uri" member of the request (native host).
struct RequesterOrigin {
    std::string_view protocol;
    std::string_view host;
};

// The HTTPS protocol text as the given host receives it.
std::string_view httpsProtocolText(SigninHost host) noexcept;

bool isPrivilegedHostName(std::string_view host) noexcept;
// The native host keeps the domain as wide text; compared character for
// character against the same names.
bool isPrivilegedHostName(std::wstring_view host) noexcept;

// HTTPS (as this host spells it) and one of the privileged host names.
bool isPrivilegedRequester(const RequesterOrigin &origin, SigninHost host) noexcept;

}  // namespace vxsignin

#endif
