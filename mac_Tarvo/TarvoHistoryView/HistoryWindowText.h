// Small helpers the history window's files share.
#ifndef TARVO_HISTORY_WINDOW_TEXT_H
#define TARVO_HISTORY_WINDOW_TEXT_H

#include "TarvoCore.h"
#include "TarvoNotification.h"

#include <QString>

#include <optional>
#include <string>

namespace history_window {

inline TarvoCore &core() { return TarvoCore::sharedInstance(); }

// An absent value shows as an empty text.
inline QString text(const std::optional<std::string> &value)
{
    return value ? QString::fromStdString(*value) : QString();
}

}  // namespace history_window

#endif
