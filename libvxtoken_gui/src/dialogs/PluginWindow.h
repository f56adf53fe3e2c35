// The window every dialog is built in: the maker's icon at the top left, the
// dialog's text beside it, the dialog's own controls below the text, and
// Cancel and OK at the bottom right (OK is the default button and answers
// Return; Cancel answers Escape). Windows are free-standing, application
// modal, kept above other windows and centred on the primary screen. Every
// label shows plain text. Main thread only.
#ifndef VXTOKEN_GUI_DIALOGS_PLUGINWINDOW_H
#define VXTOKEN_GUI_DIALOGS_PLUGINWINDOW_H

#include <QDialog>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class QCloseEvent;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace VEXLOR {

class BaseMacDialog;
class DialogLink;
class PswDelegate;

class PluginWindow : public QDialog {
    Q_OBJECT
public:
    PluginWindow();
    ~PluginWindow() override;

    // Builds the window: title, text (plain; empty = none), size at least
    // sizeX x sizeY, the link to the dialog to tell of its end (see
    // BaseMacDialog::dialogLink), whether OK is shown (when
    // it is not, Cancel takes its place), and the height of the text.
    PluginWindow *create_text_SizeX_SizeY_Pd_OkButton_WindowTextH(const QString &title, const QString &text, int sizeX,
                                                                  int sizeY, std::shared_ptr<DialogLink> pd,
                                                                  bool okButton, int textHeight);
    // The same with text height 36.
    PluginWindow *create_text_SizeX_SizeY_Pd_OkButton(const QString &title, const QString &text, int sizeX, int sizeY,
                                                      std::shared_ptr<DialogLink> pd, bool okButton);

    // Where a dialog adds its controls, below the text.
    QVBoxLayout *contentLayout() const { return content; }
    // A control at the left of the button row (the generator link).
    void setButtonRowWidget(QWidget *widget);
    // Sizes the window to its contents (at least the size given to the
    // builder) and centres it on the primary screen. Call once the dialog
    // has added its controls.
    void finishLayout();

    // The generator link was clicked: a generated code replaces the new-code
    // entry (see PswDelegate).
    void generate();
    void onOkButton();
    void onCancelButton();
    void enableOkButton(bool enable);
    // Hides the window and ends the dialog with 1 (OK) or 0 (Cancel).
    void closeWindow(bool ok);

    // Ends the dialog with -1 once ms have passed on the monotonic clock
    // (0: never). Restarting replaces the previous deadline.
    void startDeadline(unsigned ms);
    void stopDeadline();

    void setPswDelegate(PswDelegate *delegate) { pswDelegate = delegate; }

    std::shared_ptr<DialogLink> dialog;
    int XOffset = 0;
    int YOffset = 0;

protected:
    void reject() override;
    void closeEvent(QCloseEvent *event) override;

private:
    void endWith(int value);
    void checkDeadline();

    QLabel *icon = nullptr;
    QLabel *text = nullptr;
    QPushButton *okButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QVBoxLayout *content = nullptr;
    QHBoxLayout *buttonRow = nullptr;
    QWidget *buttonRowWidget = nullptr;
    PswDelegate *pswDelegate = nullptr;
    int minWidth = 0;
    int minHeight = 0;
    QTimer deadlineTimer;
    std::chrono::steady_clock::time_point deadline;
};

}  // namespace VEXLOR

#endif
