// The rule that every new access code and recovery code must pass, the
// checkers the code-creation dialog uses for its live feedback, the code
// generator behind its "create a code for me" link, and the access-code
// policy switch (which this platform does not have: the rule is always
// enforced).
//
// Rule: at least 8 characters, each an ASCII letter or digit (A-Z, a-z, 0-9);
// blanks, punctuation, control characters and every byte at or above 0x80
// are refused.
#ifndef VXTOKEN_GUI_PWD_PWDRULES_H
#define VXTOKEN_GUI_PWD_PWDRULES_H

#include <stddef.h>
#include <sys/types.h>

namespace VEXLOR {

// Minimum number of characters of an acceptable code.
inline constexpr size_t kMinPwdLength = 8;
// PWDChecker results: the ids of the feedback texts in AUTH_STRINGS.
inline constexpr int kPwdOk = 0;
inline constexpr int kPwdTooShort = 48;       // "*Code too short!"
inline constexpr int kPwdIllegalSymbol = 49;  // "*Illegal symbols!"

// The characters generated codes are drawn from (no v or V), in this order.
inline constexpr char kPwdAlphabet[] = "abcdefghijklmnopqrstuwxyzABCDEFGHIJKLMNOPQRSTUWXYZ0123456789";
inline constexpr size_t kPwdAlphabetSize = sizeof kPwdAlphabet - 1;  // 60

}  // namespace VEXLOR

// True when code is acceptable (NULL is not).
bool checkPwd(const char *code);
// 0 when acceptable; 49 when some character is outside the allowed set
// (reported before the length); else 48 when shorter than 8 characters.
// NULL counts as the empty text.
int PWDChecker(const char *code);
// Fills buffer with size - 1 random characters of the alphabet and a
// terminating zero. When no random data can be had the buffer holds the
// empty text: a code is never made from anything but fresh random data.
void makePwd(char *buffer, size_t size);
// buffer holding a new acceptable code of size - 1 characters, or NULL (no
// random data, or a size that cannot hold an acceptable code).
char *generatePwd(char *buffer, size_t size);
// Whether the rule is enforced: always on this platform.
bool getPswEnforcement();
// The policy setting does not exist here: set does nothing, get returns 1
// (setting not available) and leaves value alone.
void vexlorpc_set_Pass_enforcement(bool machineDefault, unsigned value);
int vexlorpc_get_Pass_enforcement(bool machineDefault, unsigned *value);

namespace VEXLOR {

// Where makePwd takes its random bytes: getrandom(2) unless a test swaps it.
// Same contract as getrandom: bytes written, or -1 with errno set.
using PwdRandomSource = ssize_t (*)(void *buffer, size_t length, unsigned int flags);
// Installs source (NULL restores getrandom); returns the previous one.
PwdRandomSource setPwdRandomSource(PwdRandomSource source);

}  // namespace VEXLOR

#endif
