// Library-wide state of the storage session: the start flag, the token
// library's context with its event callback, and the application's
// access-code function.
#pragma once

#include <string>

#include "tarvo.h"
#include "vxtoken.h"

namespace tarvo {

struct SessionState {
    bool Initialized = false;
    VXTokenContext ctx{};
    tarvo_password_fn passw_func = nullptr;
    void *passw_data = nullptr;
};

SessionState &session();

// A buffer of the access code's size that is wiped when it goes.
struct PasswordBuffer {
    static constexpr int kSize = 257;
    char bytes[kSize] = {};
    ~PasswordBuffer();
};

// Asks the application's function for the access code (kind 0, 257 bytes,
// length 257 on entry). The text is cut at byte 256, and at the length the
// function set when that is shorter. Returns the function's answer; 0
// without a function.
int askPassword(PasswordBuffer &buffer);

}  // namespace tarvo

// The token library's event callback of the library's context.
int tarvo_vxtokenCallback(VXTokenContext ctx, VXTokenEvent_t event);
