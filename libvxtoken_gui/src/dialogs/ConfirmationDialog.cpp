/*
 * Builds the window that asks whether to allow authentication into a service. The window is titled
 * with the host application's name and has an optional line naming the requester.
 */
#include "dialogs/ConfirmationDialog.h"

#include <QVBoxLayout>

#include "dialogs/AuthStrings.h"
#include "dialogs/DialogLabels.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"

namespace VEXLOR {

namespace {
// Widest a word of outside text may make the dialog's text column.
constexpr int kMaxWordWidth = 640;
}  // namespace

// Null arguments become empty strings, so text() and create() never format from a null pointer. An
// empty origin later leaves out the requester line.
ConfirmationDialog::ConfirmationDialog(const char *service, const char *app, const char *origin)
    : serviceName(service ? service : ""), appName(app ? app : ""), requester(origin ? origin : "")
{}

std::string ConfirmationDialog::text() const
{
    return formatAuthText(authString(TXT_CONFIRM_SERVICE), serviceName.c_str());
}

unsigned ConfirmationDialog::nominalTimeoutMs() const { return kAnswerTimeoutMs; }

void ConfirmationDialog::create()
{
    // The window is built only once. A create() after an end reuses it and only starts a new
    // showing.
    if (!window()) {
        auto *built = new PluginWindow;
        built->setObjectName(QString::fromLatin1(DialogNames::kConfirmationDialog));
        built->create_text_SizeX_SizeY_Pd_OkButton(hostDisplayName(), QString(), 400, 160, dialogLink(), true);
        QLabel *confirm = makePlainLabel(QString::fromStdString(text()), built, DialogNames::kConfirmText);
        confirm->setMinimumWidth(278);
        fitLongestWord(confirm, kMaxWordWidth);
        built->contentLayout()->addWidget(confirm);
        if (!requester.empty()) {
            QLabel *origin = makePlainLabel(QString::fromStdString(formatAuthText(kRequestedByText, requester.c_str())),
                                            built, DialogNames::kOriginText);
            fitLongestWord(origin, kMaxWordWidth);
            built->contentLayout()->addWidget(origin);
        }
        built->finishLayout();
        // setWindow makes this dialog hold the window for showing, ending and later disposal.
        setWindow(built);
    }
    BaseMacDialog::create();
}

}  // namespace VEXLOR
