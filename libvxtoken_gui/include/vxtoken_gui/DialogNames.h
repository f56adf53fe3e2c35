// Object names of the dialog windows and of their controls, so that the code
// answering a dialog without a person (tests, tools) can find them with
// QObject::findChild. Every window's object name is its dialog's class name.
#ifndef VXTOKEN_GUI_DIALOGNAMES_H
#define VXTOKEN_GUI_DIALOGNAMES_H

namespace VEXLOR::DialogNames {

// Windows.
inline constexpr char kMessageDialog[] = "MessageDialog";
inline constexpr char kErrorMessageDialog[] = "ErrorMessageDialog";
inline constexpr char kConfirmationDialog[] = "ConfirmationDialog";
inline constexpr char kPasswordDialog[] = "PasswordDialog";
inline constexpr char kSetPasswordDialog[] = "SetPasswordDialog";
inline constexpr char kInsertTokenDialog[] = "InsertTokenDialog";

// Every window (QPushButton, QLabel).
inline constexpr char kOkButton[] = "okButton";  // hidden where a dialog has no OK
inline constexpr char kCancelButton[] = "cancelButton";
inline constexpr char kIcon[] = "icon";
inline constexpr char kText[] = "text";  // the builder's text (may be empty)

// ErrorMessageDialog (QLabel with the only rich text: the help link).
inline constexpr char kHelpLink[] = "helpLink";
// ConfirmationDialog (QLabel).
inline constexpr char kConfirmText[] = "confirmText";  // "Allow authentication into: ..."
inline constexpr char kOriginText[] = "originText";    // shown when the host named the requester
// PasswordDialog (QLineEdit, password echo).
inline constexpr char kCodeField[] = "codeField";
// SetPasswordDialog.
inline constexpr char kNewCodeField[] = "newCodeField";              // QLineEdit [0], password echo
inline constexpr char kGeneratedCodeField[] = "generatedCodeField";  // QLineEdit [1], shows a generated code
inline constexpr char kNewCodeStatus[] = "newCodeStatus";            // QLabel [2]
inline constexpr char kRetypeField[] = "retypeField";                // QLineEdit [3], password echo
inline constexpr char kRetypeStatus[] = "retypeStatus";              // QLabel [4]
inline constexpr char kNewCodeLabel[] = "newCodeLabel";              // QLabel [5]
inline constexpr char kRetypeLabel[] = "retypeLabel";                // QLabel [6]
inline constexpr char kNewCodeIcon[] = "newCodeIcon";                // QLabel [7] (check mark, cross or empty)
inline constexpr char kRetypeIcon[] = "retypeIcon";                  // QLabel [8]
inline constexpr char kRulesText[] = "rulesText";                    // QLabel [9]
inline constexpr char kHeading[] = "heading";                        // QLabel [10]
inline constexpr char kGenerateLink[] = "generateLink";              // ClickableTextField

}  // namespace VEXLOR::DialogNames

#endif
