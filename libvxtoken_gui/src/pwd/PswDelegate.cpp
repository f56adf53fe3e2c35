/*
 * Checks a new code as the user types in a set-code window and shows each field's state with
 * coloured text and icons. OK is enabled only when the code passes the rules and the retyped code
 * matches. Three line edits feed controlTextDidChange: the secure field, a visible field that
 * shows a generated code, and the retype field. showGeneratedCode swaps the visible field in, and
 * the first edit of it moves the text back into the secure field.
 */
#include "pwd/PswDelegate.h"

#include <QByteArray>
#include <QColor>
#include <QLabel>
#include <QLineEdit>

#include <string.h>

#include "dialogs/AuthStrings.h"
#include "dialogs/DialogImages.h"
#include "dialogs/DialogLabels.h"
#include "dialogs/PluginWindow.h"
#include "pwd/PwdRules.h"

namespace VEXLOR {

namespace {

const QColor kBad(0xd0, 0x21, 0x21);
const QColor kGood(0x1e, 0x9e, 0x3c);

void showStatus(QLabel *label, const QColor &color, const QString &text)
{
    setLabelColor(label, color);
    label->setText(text);
}

void wipe(QByteArray &bytes)
{
    // Zeroes the temporary UTF-8 copy after the check, so it does not keep the code's bytes.
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
}

}  // namespace

PswDelegate::PswDelegate(PluginWindow *owner, const PswFields &fields)
    : QObject(owner), okIcon(checkMarkImage()), notokIcon(crossImage()), window(owner), f(fields)
{
    for (QLineEdit *field : {f.newCode, f.generated, f.retype}) {
        connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    }
}

PswDelegate::~PswDelegate() = default;

void PswDelegate::controlTextDidChange(QLineEdit *sender)
{
    // While the secure field is hidden, the generated field holds the code.
    const bool secureHidden = f.newCode->isHidden();
    const QString code = secureHidden ? f.generated->text() : f.newCode->text();
    if (secureHidden && sender == f.generated) {
        // The user edits the generated code: it goes on in the secure field.
        f.newCode->setText(code);
        f.generated->hide();
        f.generated->clear();
        f.newCode->show();
        f.newCode->setFocus(Qt::OtherFocusReason);
        // Puts the cursor at the end of the moved text without selecting it.
        f.newCode->end(false);
    }

    QByteArray utf8 = code.toUtf8();
    const int status = PWDChecker(utf8.constData());
    wipe(utf8);

    // ok starts true, and each failing check clears it: an empty code, a rule failure, or an empty
    // or differing retype.
    bool ok = true;
    if (code.isEmpty()) {
        f.newStatus->clear();
        f.newIcon->clear();
        ok = false;
    } else if (status != kPwdOk) {
        showStatus(f.newStatus, kBad, QString::fromUtf8(authString(status)));
        f.newIcon->setPixmap(notokIcon);
        ok = false;
    } else {
        showStatus(f.newStatus, kGood, QString());
        f.newIcon->setPixmap(okIcon);
    }
    oldStatus = status;

    const QString retyped = f.retype->text();
    const bool equal = retyped == code;
    // Both empty counts as equal for pswEqual, but the empty retype branch still keeps OK
    // disabled.
    if (!retyped.isEmpty() && equal) {
        showStatus(f.retypeStatus, kGood, QString());
        f.retypeIcon->setPixmap(okIcon);
    } else if (!retyped.isEmpty()) {
        showStatus(f.retypeStatus, kBad, QString::fromUtf8(authString(TXT_CODES_MISMATCH)));
        f.retypeIcon->setPixmap(notokIcon);
        ok = false;
    } else {
        f.retypeStatus->clear();
        f.retypeIcon->clear();
        ok = false;
    }
    pswEqual = equal;

    // acceptable, pswEqual and oldStatus keep the last check for the window's other code.
    acceptable = ok;
    window->enableOkButton(ok);
}

void PswDelegate::showGeneratedCode(const char *code)
{
    f.newCode->hide();
    f.generated->setText(QString::fromUtf8(code));
    f.generated->show();
    // Passing the secure field as the sender stops the generated field from being swapped straight
    // back.
    controlTextDidChange(f.newCode);
}

}  // namespace VEXLOR
