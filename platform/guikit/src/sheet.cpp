#include "platform/guikit/sheet.h"

#include <QDialog>

namespace halvane::gui {

int Sheet::runModalForWindow(QWidget *parent)
{
    if (!dialog_ || running_)
        return kModalResponseAbort;
    if (parent && dialog_->parentWidget() != parent)
        dialog_->setParent(parent, dialog_->windowFlags() | Qt::Sheet | Qt::Dialog);
    dialog_->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    running_ = true;
    answer_ = kModalResponseAbort;
    // The dialog's own close (Escape, the window's close button) aborts.
    dialog_->exec();
    running_ = false;
    if (dialog_)
        dialog_->hide();
    return answer_;
}

void Sheet::stopModal(int answer)
{
    if (!running_ || !dialog_)
        return;
    answer_ = answer;
    // Not running from here on: the dialog's own finished and rejected
    // signals then tell a stop by the code from the user's Escape.
    running_ = false;
    dialog_->done(QDialog::Accepted);
}

void Sheet::abortModal()
{
    if (!running_ || !dialog_)
        return;
    answer_ = kModalResponseAbort;
    running_ = false;
    dialog_->done(QDialog::Rejected);
}

}  // namespace halvane::gui
