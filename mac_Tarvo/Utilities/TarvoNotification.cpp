#include "TarvoNotification.h"

void TarvoNotification::postNotification_object_color(const std::string &name, const void *object,
                                                      const std::string &color)
{
    halvane::notify::Center::defaultCenter().post(name, object, {{"color", color}});
}
