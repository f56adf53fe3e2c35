/*
 * Builds the window for choosing a new access or recovery code and collects what was entered.
 * create() builds the window once: two secure fields, a hidden plain field for a generated code,
 * status labels and icons in a grid, and a generator link in the button row. It then hands the
 * fields to a PswDelegate, which gives feedback and switches OK. When the window ends,
 * windowEnding() reads the fields into newCode and retyped only for OK. getPassword() hands out
 * copies of those under enteredLock.
 */
#include "dialogs/SetPasswordDialog.h"

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "dialogs/AuthStrings.h"
#include "dialogs/ClickableTextField.h"
#include "dialogs/DialogLabels.h"
#include "vxtoken_gui/DialogNames.h"
#include "dialogs/DialogTimeouts.h"
#include "dialogs/PluginWindow.h"
#include "pwd/PswDelegate.h"

namespace VEXLOR {

namespace {

// The fixed width of 210 keeps the new-code, generated and retyped fields the same size, since all
// three sit in grid column 1.
QLineEdit *codeField(QWidget *parent, const char *name, bool secure)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    field->setFixedWidth(210);
    return field;
}

// The fixed 16 x 16 size keeps the icon column from changing width when an image is set or
// cleared.
QLabel *imageView(QWidget *parent, const char *name)
{
    auto *image = new QLabel(parent);
    image->setObjectName(QString::fromLatin1(name));
    image->setTextFormat(Qt::PlainText);
    image->setFixedSize(16, 16);
    return image;
}

QLabel *statusLabel(QWidget *parent, const char *name)
{
    QLabel *label = makePlainLabel(QString(), parent, name, false);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setMinimumWidth(170);
    // The line keeps its height while empty, so the fields do not move.
    label->setMinimumHeight(label->fontMetrics().height());
    return label;
}

// The text for a text id, taken from the auth strings as UTF-8.
QString text(int id) { return QString::fromUtf8(authString(id)); }

}  // namespace

// A nonzero flag picks the recovery texts for all five ids; the rules text is the same for both
// kinds of code.
SetPasswordDialog::SetPasswordDialog(int recoveryFlag)
    : PasswordDialog(recoveryFlag), titleId(recoveryFlag ? TXT_NEW_RECOVERY_TITLE : TXT_NEW_CODE_TITLE),
      headingId(recoveryFlag ? TXT_NEW_RECOVERY_HEADING : TXT_NEW_CODE_HEADING),
      generatorId(recoveryFlag ? TXT_NEW_RECOVERY_GENERATE : TXT_NEW_CODE_GENERATE),
      firstLabelId(recoveryFlag ? TXT_NEW_RECOVERY_LABEL : TXT_NEW_CODE_LABEL),
      secondLabelId(recoveryFlag ? TXT_RETYPE_RECOVERY_LABEL : TXT_RETYPE_CODE_LABEL)
{}

unsigned SetPasswordDialog::nominalTimeoutMs() const { return kNewCodeTimeoutMs; }

void SetPasswordDialog::create()
{
    // The window is built only on the first call; later calls reuse it with whatever the fields
    // still hold.
    if (!window()) {
        auto *built = new PluginWindow;
        built->setObjectName(QString::fromLatin1(DialogNames::kSetPasswordDialog));
        // The window has no text beside the icon, a minimum size of 500 x 230, and OK shown.
        built->create_text_SizeX_SizeY_Pd_OkButton(text(titleId), QString(), 500, 230, dialogLink(), true);

        QLabel *heading = makePlainLabel(text(headingId), built, DialogNames::kHeading);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        QLabel *rules = makePlainLabel(text(TXT_CODE_RULES), built, DialogNames::kRulesText);

        PswFields fields;
        fields.newCode = codeField(built, DialogNames::kNewCodeField, true);
        fields.generated = codeField(built, DialogNames::kGeneratedCodeField, false);
        // The plain field starts hidden and shares cell (0, 1) with the secure field, so a
        // generated code can take its place without moving the layout.
        fields.generated->hide();
        fields.newStatus = statusLabel(built, DialogNames::kNewCodeStatus);
        fields.retype = codeField(built, DialogNames::kRetypeField, true);
        fields.retypeStatus = statusLabel(built, DialogNames::kRetypeStatus);
        QLabel *firstLabel = makePlainLabel(text(firstLabelId), built, DialogNames::kNewCodeLabel, false);
        QLabel *secondLabel = makePlainLabel(text(secondLabelId), built, DialogNames::kRetypeLabel, false);
        for (QLabel *label : {firstLabel, secondLabel})
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        fields.newIcon = imageView(built, DialogNames::kNewCodeIcon);
        fields.retypeIcon = imageView(built, DialogNames::kRetypeIcon);

        auto *grid = new QGridLayout;
        grid->setContentsMargins(0, 4, 0, 0);
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(2);
        grid->addWidget(firstLabel, 0, 0);
        grid->addWidget(fields.newCode, 0, 1);
        grid->addWidget(fields.generated, 0, 1);
        grid->addWidget(fields.newIcon, 0, 2);
        // Each status line sits in the row under its field, right-aligned in the field's column.
        grid->addWidget(fields.newStatus, 1, 1, Qt::AlignRight);
        grid->addWidget(secondLabel, 2, 0);
        grid->addWidget(fields.retype, 2, 1);
        grid->addWidget(fields.retypeIcon, 2, 2);
        grid->addWidget(fields.retypeStatus, 3, 1, Qt::AlignRight);
        // The empty column 3 takes all extra width, so the labels, fields and icons keep their
        // natural widths at the left.
        grid->setColumnStretch(3, 1);

        QVBoxLayout *content = built->contentLayout();
        content->addWidget(heading);
        content->addWidget(rules);
        content->addLayout(grid);

        auto *link = new ClickableTextField(text(generatorId), built);
        link->setObjectName(QString::fromLatin1(DialogNames::kGenerateLink));
        built->setButtonRowWidget(link);

        built->setPswDelegate(new PswDelegate(built, fields));
        // OK starts disabled because nothing has been entered yet.
        built->enableOkButton(false);
        // This comes after every control has been added, since finishLayout sizes the window to
        // its contents.
        built->finishLayout();
        setWindow(built);
    }
    BaseMacDialog::create();
    // Focus goes to the new-code field only while it is visible; once a code has been generated,
    // that field is hidden.
    if (PluginWindow *shown = window()) {
        if (auto *field = shown->findChild<QLineEdit *>(QString::fromLatin1(DialogNames::kNewCodeField));
            field && field->isVisible())
            field->setFocus(Qt::ActiveWindowFocusReason);
    }
}

SecretString SetPasswordDialog::getPassword(int which) const
{
    std::lock_guard<std::mutex> guard(enteredLock);
    switch (which) {
    case 0:
        return newCode;
    case 1:
        return retyped;
    default:
        return SecretString();
    }
}

// Only an OK ending (value > 0) with a window present fills first and second. For Cancel (0), a
// deadline (-1) or no window, both stay null when handed to keepEntered.
void SetPasswordDialog::windowEnding(int value)
{
    PluginWindow *shown = window();
    const QLineEdit *first = nullptr;
    const QLineEdit *second = nullptr;
    if (value > 0 && shown) {
        auto *secure = shown->findChild<QLineEdit *>(QString::fromLatin1(DialogNames::kNewCodeField));
        auto *plain = shown->findChild<QLineEdit *>(QString::fromLatin1(DialogNames::kGeneratedCodeField));
        // When the secure field is hidden, the generated code is the one shown, so the plain
        // field's text is kept as the new code.
        first = secure && secure->isHidden() ? plain : secure;
        second = shown->findChild<QLineEdit *>(QString::fromLatin1(DialogNames::kRetypeField));
    }
    keepEntered(newCode, first);
    keepEntered(retyped, second);
}

}  // namespace VEXLOR
