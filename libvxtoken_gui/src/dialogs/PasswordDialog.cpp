/*
 * Asks for the access or recovery code in a password-echo field with OK and Cancel. When the
 * window ends, windowEnding reads the field and keepEntered stores the text under enteredLock.
 * Only an OK end keeps the typed text; any other end stores "". getPassword copies the stored text
 * under the same lock.
 */
#include "dialogs/PasswordDialog.h"

#include <QByteArray>
#include <QLineEdit>
#include <QVBoxLayout>

#include <string.h>

#include "dialogs/AuthStrings.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"

namespace VEXLOR {

PasswordDialog::PasswordDialog(int recoveryFlag) : recovery(recoveryFlag) {}

unsigned PasswordDialog::nominalTimeoutMs() const { return kAnswerTimeoutMs; }

void PasswordDialog::create()
{
    if (!window()) {
        // With the recovery flag set, the title is the recovery title instead of the host's name.
        const QString title = recovery ? QString::fromUtf8(authString(TXT_RECOVERY_TITLE)) : hostDisplayName();
        const QString prompt =
            QString::fromUtf8(authString(recovery ? TXT_ENTER_RECOVERY_CODE : TXT_ENTER_ACCESS_CODE));
        auto *built = new PluginWindow;
        built->setObjectName(QString::fromLatin1(DialogNames::kPasswordDialog));
        built->create_text_SizeX_SizeY_Pd_OkButton(title, prompt, 400, 160, dialogLink(), true);
        auto *field = new QLineEdit(built);
        field->setObjectName(QString::fromLatin1(DialogNames::kCodeField));
        field->setEchoMode(QLineEdit::Password);
        // Equal minimum and maximum fix the field at 272 px.
        field->setMinimumWidth(272);
        field->setMaximumWidth(272);
        built->contentLayout()->addWidget(field, 0, Qt::AlignLeft);
        built->finishLayout();
        setWindow(built);
    }
    // Focus is set after the base create(), on every call, including ones that reuse the window.
    BaseMacDialog::create();
    if (PluginWindow *shown = window()) {
        if (auto *field = shown->findChild<QLineEdit *>(QString::fromLatin1(DialogNames::kCodeField)))
            field->setFocus(Qt::ActiveWindowFocusReason);
    }
}

SecretString PasswordDialog::getPassword() const
{
    std::lock_guard<std::mutex> guard(enteredLock);
    return entered;
}

void PasswordDialog::windowEnding(int value)
{
    PluginWindow *shown = window();
    const QLineEdit *field =
        value > 0 && shown ? shown->findChild<QLineEdit *>(QString::fromLatin1(DialogNames::kCodeField)) : nullptr;
    keepEntered(entered, field);
}

void PasswordDialog::keepEntered(SecretString &slot, const QLineEdit *field)
{
    QByteArray utf8 = field ? field->text().toUtf8() : QByteArray();
    {
        std::lock_guard<std::mutex> guard(enteredLock);
        // The slot is replaced under the lock, so getPassword never sees a half-written value.
        slot.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    }
    // The temporary UTF-8 copy is wiped before it is freed.
    if (!utf8.isEmpty())
        explicit_bzero(utf8.data(), static_cast<size_t>(utf8.size()));
}

}  // namespace VEXLOR
