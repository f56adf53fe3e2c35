// Asks the user to connect a key: the host's own text or the table text for
// the running operation (see TokenDlgText.h), titled with the host
// application's display name; only Cancel (answer 0). It has no time-out of
// its own: the key search behind it ends it with closeDialog(1) when a key
// turns up or closeDialog(-1) when the search gives up.
//
// The key search is started by startKeySearch(), which every create() calls
// after building the window and before showing it (a create() after an end
// offers the dialog again, with a new search); a subclass that runs the
// search overrides it (and its closeDialog is this one).
#ifndef VXTOKEN_GUI_DIALOGS_INSERTTOKENDIALOG_H
#define VXTOKEN_GUI_DIALOGS_INSERTTOKENDIALOG_H

#include <optional>
#include <string>

#include "dialogs/BaseMacDialog.h"
#include "dialogs/TokenDlgText.h"
#include "vxtoken.h"

namespace VEXLOR {

class InsertTokenDialog : public BaseMacDialog {
public:
    // The texts are read from the context's parameters when the window is
    // built; the caller keeps the context alive until then.
    explicit InsertTokenDialog(VXTokenContext context);
    // Fixed inputs (the texts are copied).
    explicit InsertTokenDialog(const InsertTextInputs &inputs);
    ~InsertTokenDialog() override = default;

    void create() override;
    unsigned nominalTimeoutMs() const override;

    // Hides the window and ends the dialog with value; nothing when there is
    // no window or the dialog has ended already. Safe from any thread.
    virtual void closeDialog(int value);

    // The text shown (after create()).
    std::string text() const { return shownText; }

protected:
    virtual void startKeySearch() {}

private:
    std::optional<VXTokenContext> context;
    // Copies behind fixedInputs' texts.
    std::optional<std::string> operation, serviceName, insertText, replaceText, replaceText2;
    InsertTextInputs fixedInputs;
    std::string shownText;
};

}  // namespace VEXLOR

#endif
