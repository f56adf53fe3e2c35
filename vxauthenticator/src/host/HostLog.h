// Log lines of the host: debug level under the component "vxauthenticator",
// failed assertions at error level (the program goes on after them).
#pragma once

#include <vxlogger.h>

#define VXA_COMPONENT "vxauthenticator"
#define VXA_LOG(...) vxlogger_log(VXLOGGER_DEBUG, VXA_COMPONENT, __VA_ARGS__)
// expr is the text of the expression that should have held.
#define VXA_ASSERT_FAILED(expr)                                                                                        \
    vxlogger_log(VXLOGGER_ERROR, VXA_COMPONENT, "ASSERT %s at %s(%d)\n", expr, __FILE__, __LINE__)
