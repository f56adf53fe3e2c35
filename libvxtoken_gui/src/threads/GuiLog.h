// Log lines of the dialogs library, written to the suite's log sink under the
// component "vxtoken_gui".
#ifndef VXTOKEN_GUI_THREADS_GUILOG_H
#define VXTOKEN_GUI_THREADS_GUILOG_H

namespace VEXLOR {

void guiLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A failing thread call: "ASSERT <call> = <error>(<strerror>) at <file>(<line>)"
// at level 5. The caller carries on.
void guiLogAssert(const char *call, int error, const char *file, int line);

}  // namespace VEXLOR

// Logs `rc` when it is nonzero; `call` is the text of the failing call.
#define VXGUI_CHECK(call, rc)                                                                                          \
    do {                                                                                                               \
        const int vxgui_rc_ = (rc);                                                                                    \
        if (vxgui_rc_ != 0)                                                                                            \
            ::VEXLOR::guiLogAssert((call), vxgui_rc_, __FILE__, __LINE__);                                             \
    } while (0)

#endif
