/* The token library's public interface. */
#ifndef VXTOKEN_H
#define VXTOKEN_H

#include "vxtoken/export.h"
#include "vxtoken/log.h"
#include "vxtoken/settings.h"
#include "vxtoken/context.h"
#include "vxtoken/tokeninfo.h"
#include "vxtoken/search.h"
#include "vxtoken/token.h"
#include "vxtoken/pcsc.h"
#include "vxtoken/keys.h"
#include "vxtoken/operations.h"

#endif
