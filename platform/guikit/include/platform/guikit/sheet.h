// A sheet: a dialog shown window-modal on a parent window and run in a
// modal loop of its own until it is stopped (an answer) or aborted. Timers
// and main-queue blocks keep running inside that loop.
#ifndef HALVANE_GUIKIT_SHEET_H
#define HALVANE_GUIKIT_SHEET_H

#include <QPointer>

#include <QDialog>
class QWidget;

namespace halvane::gui {

// Answers of a modal run.
constexpr int kModalResponseStop = -1000;
constexpr int kModalResponseAbort = -1001;

class Sheet {
public:
    // The sheet does not own the dialog.
    explicit Sheet(QDialog *dialog) : dialog_(dialog) {}

    // Shows the dialog window-modal on parent (application-modal without
    // one) and runs its loop; returns the answer given to stopModal, or
    // kModalResponseAbort. The dialog is hidden again when the loop ends.
    int runModalForWindow(QWidget *parent);
    // End the running loop; nothing without one.
    void stopModal(int answer = kModalResponseStop);
    void abortModal();
    bool isRunning() const { return running_; }

private:
    QPointer<QDialog> dialog_;
    bool running_ = false;
    int answer_ = kModalResponseAbort;
};

}  // namespace halvane::gui

#endif
