// How long a dialog waits for the user. The waits are measured on the
// monotonic clock. Tests shorten every time-out with one process-wide scale.
#ifndef VXTOKEN_GUI_DIALOGS_DIALOGTIMEOUTS_H
#define VXTOKEN_GUI_DIALOGS_DIALOGTIMEOUTS_H

namespace VEXLOR {

// Confirmation, code entry and error dialogs.
inline constexpr unsigned kAnswerTimeoutMs = 120000;
// Choosing a new access code or recovery code.
inline constexpr unsigned kNewCodeTimeoutMs = 300000;
// Insert-key and message dialogs wait without a limit of their own.
inline constexpr unsigned kNoTimeout = 0;

// Every time-out is multiplied by this factor (1 unless a test sets it;
// values at or below 0 are ignored).
void setDialogTimeoutScale(double factor);
double dialogTimeoutScale();
// nominalMs scaled; 0 (no limit) stays 0, any other value stays at least 1.
unsigned scaledTimeoutMs(unsigned nominalMs);

}  // namespace VEXLOR

#endif
