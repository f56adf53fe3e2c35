// Small helpers the history window's files share.
#ifndef TARVO_HISTORY_WINDOW_TEXT_H
#define TARVO_HISTORY_WINDOW_TEXT_H

#include "TarvoCore.h"
#include "TarvoNotification.h"
#include "TarvoWindowsCore.h"

#include <QString>

#include <optional>
#include <string>

namespace history_window {

// The storage tree's shared state, as every window reaches it.
inline TarvoWindowsCore &core() { return TarvoWindowsCoreShared(); }

// An absent value shows as an empty text.
inline QString text(const std::optional<std::string> &value)
{
    return value ? QString::fromStdString(*value) : QString();
}

}  // namespace history_window

#endif
