// The extensions that may talk to the host. The browser already checks the
// host manifest's allowed origins before it starts the host; the host checks
// the same list again rather than serve any extension that starts it.
#include <string>
#include <string_view>

#include "NativeMessaging.h"

#ifndef VXAUTHENTICATOR_ALLOWED_EXTENSIONS
#error "VXAUTHENTICATOR_ALLOWED_EXTENSIONS must name the allowed extension ids"
#endif

namespace {

constexpr std::string_view kScheme = "chrome-extension://";

}  // namespace

bool isAllowedExtensionOrigin(const std::string &origin)
{
    if (origin.compare(0, kScheme.size(), kScheme) != 0)
        return false;
    std::string_view id = std::string_view(origin).substr(kScheme.size());
    if (!id.empty() && id.back() == '/')
        id.remove_suffix(1);
    if (id.empty())
        return false;
    // A ';'-separated list of extension ids.
    std::string_view list = VXAUTHENTICATOR_ALLOWED_EXTENSIONS;
    while (!list.empty()) {
        const auto end = list.find(';');
        if (list.substr(0, end) == id)
            return true;
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return false;
}
