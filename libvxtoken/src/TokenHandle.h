// An open key handed to hosts; the handle owns its key object.
#ifndef VXTOKEN_SRC_TOKENHANDLE_H
#define VXTOKEN_SRC_TOKENHANDLE_H

#include "TokenDevice.h"

struct _TokenHandle {
    vxtoken::TokenDevice *token;
};

#endif
