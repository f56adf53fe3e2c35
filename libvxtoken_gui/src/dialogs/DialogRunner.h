// Shows a dialog and waits for its answer on the main thread, serving the
// main loop meanwhile: for tools, tests and hosts that ask from the main
// thread itself. (Task threads wait on their answer event instead, with
// BaseDialog::timeoutMs as the limit.)
#ifndef VXTOKEN_GUI_DIALOGS_DIALOGRUNNER_H
#define VXTOKEN_GUI_DIALOGS_DIALOGRUNNER_H

namespace VEXLOR {

class BaseMacDialog;

// Resets the answer, creates the window, waits until the dialog ends (OK 1,
// Cancel 0, its time-out -1, or whatever closeDialog gives), closes the
// window and returns the answer. The dialog's end listener is used while it
// runs and removed afterwards. Main thread only; -255 elsewhere.
int runDialogModal(BaseMacDialog &dialog);

}  // namespace VEXLOR

#endif
