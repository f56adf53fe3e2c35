/*
 * Shows an error text, a help link and a Cancel button. The window is built on the first create()
 * and reused on later calls, and the base create() shows it each time.
 */
#include "dialogs/ErrorMessageDialog.h"

#include <QByteArray>
#include <QVBoxLayout>

#include "dialogs/AuthStrings.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/HyperlinkField.h"
#include "dialogs/PluginWindow.h"

namespace VEXLOR {

// NULL texts become empty strings.
ErrorMessageDialog::ErrorMessageDialog(const char *error, const char *topic)
    : errorText(error ? error : ""), helpTopic(topic ? topic : "")
{}

std::string ErrorMessageDialog::text() const { return formatAuthText(authString(TXT_ERROR), errorText.c_str()); }

QString ErrorMessageDialog::helpAddress() const
{
    // The topic goes into a query: encoded, so that it stays one value.
    const QByteArray topic = QByteArray::fromStdString(helpTopic).toPercentEncoding();
    // The topic "a b&c", for example, becomes "a%20b%26c" before formatAuthText fills it into the
    // address.
    return QString::fromStdString(formatAuthText(authString(TXT_HELP_ADDRESS), topic.constData()));
}

unsigned ErrorMessageDialog::nominalTimeoutMs() const { return kAnswerTimeoutMs; }

void ErrorMessageDialog::create()
{
    if (!window()) {
        auto *built = new PluginWindow;
        built->setObjectName(QString::fromLatin1(DialogNames::kErrorMessageDialog));
        // Passing false hides OK, so Cancel is the user's only answer; 46 is the text's minimum
        // height.
        built->create_text_SizeX_SizeY_Pd_OkButton_WindowTextH(QString::fromUtf8(authString(TXT_MESSAGE_TITLE)),
                                                               QString::fromStdString(text()), 400, 160, dialogLink(),
                                                               false, 46);
        auto *link = new HyperlinkField(built);
        link->setObjectName(QString::fromLatin1(DialogNames::kHelpLink));
        link->setLink(helpAddress(), QString::fromUtf8(authString(TXT_LEARN_MORE)));
        // The link joins the content layout before finishLayout, which fixes the window size from
        // the finished layout.
        built->contentLayout()->addWidget(link);
        built->finishLayout();
        setWindow(built);
    }
    BaseMacDialog::create();
}

}  // namespace VEXLOR
