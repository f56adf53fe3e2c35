/*
 * Reads and sets the user configuration's SSL switch for C callers; any nonzero int turns it on.
 */
#include "vxtoken/settings.h"

#include "UserConfig.h"

extern "C" {

VXTOKEN_EXPORT bool vxtoken_getSsl(void) { return vxtoken::UserConfig::getInstance()->getUseSsl(); }

VXTOKEN_EXPORT void vxtoken_setSsl(int on) { vxtoken::UserConfig::getInstance()->setUseSsl(on != 0); }

}  // extern "C"
