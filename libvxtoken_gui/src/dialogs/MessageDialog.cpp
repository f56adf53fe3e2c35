/*
 * Shows one table text, filled with an optional argument, with only Cancel and no time-out. The
 * window is built on the first create() and reused afterwards.
 */
#include "dialogs/MessageDialog.h"

#include "dialogs/AuthStrings.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"

namespace VEXLOR {

MessageDialog::MessageDialog(int id, const char *arg) : textId(id)
{
    // NULL leaves the optional empty, so text() passes NULL rather than "" to formatAuthText.
    if (arg)
        argument = arg;
}

std::string MessageDialog::text() const
{
    return formatAuthText(authString(textId), argument ? argument->c_str() : nullptr);
}

unsigned MessageDialog::nominalTimeoutMs() const { return kNoTimeout; }

void MessageDialog::create()
{
    if (!window()) {
        auto *built = new PluginWindow;
        built->setObjectName(QString::fromLatin1(DialogNames::kMessageDialog));
        // OK is hidden; 46 is the text's minimum height.
        built->create_text_SizeX_SizeY_Pd_OkButton_WindowTextH(QString::fromUtf8(authString(TXT_MESSAGE_TITLE)),
                                                               QString::fromStdString(text()), 400, 160, dialogLink(),
                                                               false, 46);
        built->finishLayout();
        setWindow(built);
    }
    BaseMacDialog::create();
}

}  // namespace VEXLOR
