// Named notifications of the storage application on the process's
// notification bus. Posts are synchronous on the posting thread.
#ifndef TARVO_NOTIFICATION_H
#define TARVO_NOTIFICATION_H

#include "platform/notify.h"

#include <string>

// Colours travel by name; the windows map them onto their palette.
constexpr const char *TarvoColorSelectedTextBackground = "selectedTextBackgroundColor";
constexpr const char *TarvoColorControlHighlight = "controlHighlightColor";

constexpr const char *TarvorecvRateFieldColor = "TarvorecvRateFieldColor";
constexpr const char *TarvosendRateFieldColor = "TarvosendRateFieldColor";

class TarvoNotification {
public:
    // Posts name from object with the user info {"color": colour}.
    static void postNotification_object_color(const std::string &name, const void *object, const std::string &color);
};

#endif
