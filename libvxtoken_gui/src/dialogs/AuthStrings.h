// The dialogs' texts, by id. The window builder's buttons use their own "OK"
// and "Cancel"; the other texts are shown as the dialogs say.
#ifndef VXTOKEN_GUI_DIALOGS_AUTHSTRINGS_H
#define VXTOKEN_GUI_DIALOGS_AUTHSTRINGS_H

#include <string>

namespace VEXLOR {

inline constexpr int AUTH_STRINGS_COUNT = 67;
extern const char *const AUTH_STRINGS[AUTH_STRINGS_COUNT];

// Ids the dialogs refer to by name.
enum AuthTextId {
    TXT_CONFIRM_SERVICE = 6,
    TXT_ENTER_ACCESS_CODE = 8,
    TXT_INSERT_DEFAULT = 10,
    TXT_INSERT_AUTH = 14,
    TXT_INSERT_AUTH_TESSIVO = 15,
    TXT_INSERT_AUTH_SERVICE = 16,
    TXT_INSERT_COPY = 21,
    TXT_INSERT_COPY_TESSIVO = 22,
    TXT_INSERT_COPY_SERVICE = 23,
    TXT_REMOVE_CURRENT_KEY = 35,
    TXT_KEY_REFUSED = 37,
    TXT_MESSAGE_TITLE = 38,
    TXT_NEW_CODE_LABEL = 39,
    TXT_RETYPE_CODE_LABEL = 40,
    TXT_CODES_DIFFER = 41,
    TXT_CODE_RULES = 42,
    TXT_NEW_CODE_TITLE = 45,
    TXT_NEW_CODE_HEADING = 46,
    TXT_NEW_CODE_GENERATE = 47,
    TXT_CODE_TOO_SHORT = 48,
    TXT_ILLEGAL_SYMBOLS = 49,
    TXT_CODES_MISMATCH = 52,
    TXT_RECOVERY_TITLE = 54,
    TXT_ENTER_RECOVERY_CODE = 55,
    TXT_NEW_RECOVERY_TITLE = 56,
    TXT_NEW_RECOVERY_HEADING = 57,
    TXT_NEW_RECOVERY_GENERATE = 58,
    TXT_NEW_RECOVERY_LABEL = 59,
    TXT_RETYPE_RECOVERY_LABEL = 60,
    TXT_ERROR = 62,
    TXT_HELP_ADDRESS = 63,
    TXT_LEARN_MORE = 65,
    TXT_CODE_RULES_NOT_ENFORCED = 66,
};

// The text of id; "" for an id outside the table.
const char *authString(int id);

// format with every "%s" replaced by arg (NULL counts as "") and "%%" by
// "%". The texts of the table use no other conversion, and arg is never
// read as a format.
std::string formatAuthText(const char *format, const char *arg);

}  // namespace VEXLOR

#endif
