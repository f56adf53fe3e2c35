// Small helpers shared by the operation sources of the core.
#ifndef TARVO_CORE_OPARATIONS_INTERNAL_H
#define TARVO_CORE_OPARATIONS_INTERNAL_H

#include "TarvoCore.h"
#include "TarvoLib.h"
#include "TarvoNotification.h"

#include <string>

namespace tarvo_ops {

inline TarvoCore &core()
{
    return TarvoCore::sharedInstance();
}

inline const void *coreSender()
{
    return &TarvoCore::sharedInstance();
}

inline void refresh()
{
    TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, coreSender(), std::nullopt);
}

inline void rateFieldColours()
{
    TarvoNotification::postNotification_object_color(TarvosendRateFieldColor, coreSender(), TarvoColorControlHighlight);
    TarvoNotification::postNotification_object_color(TarvorecvRateFieldColor, coreSender(), TarvoColorControlHighlight);
}

inline std::string lastComponentOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "" for a path without "/", "/" for a name directly below the root.
inline std::string parentPathOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline int32_t renameInStorage(const std::string &from, const std::string &to)
{
    TarvoLib *lib = core().tarvoLib();
    return lib ? lib->libtarvo_rename(from, to) : -1;
}

// A name's pending-operation code decoded again after the name changed.
inline void redecodeName(const TarvoTreeNodePtr &node)
{
    if (const auto object = node->coreObject()) {
        object->mimicOP.reset();
        node->unmimicPath();
    }
}

}  // namespace tarvo_ops

#endif
