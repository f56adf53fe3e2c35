/*
 * Holds the dialogs' fixed texts in one table indexed by id, and fills a text's placeholder
 * without printf. authString checks the id before indexing. formatAuthText then puts one
 * caller-supplied argument into a text taken from the table. Outside text, such as a service name,
 * may therefore contain '%' without being read as a conversion.
 */
#include "dialogs/AuthStrings.h"

#include <string.h>

namespace VEXLOR {

// The index comments must stay in step with the AuthTextId values in the header and with
// AUTH_STRINGS_COUNT (67). Inserting a text anywhere but the end shifts every id after it.
const char *const AUTH_STRINGS[AUTH_STRINGS_COUNT] = {
    /* 0 */ "OK",
    /* 1 */ "Cancel",
    /* 2 */ "Yes",
    /* 3 */ "No",
    /* 4 */ "Refresh",
    /* 5 */ "Vexlor Authentication Request",
    /* 6 */ "Allow authentication into:\n%s?",
    /* 7 */ "Vexlor Access Code Request",
    /* 8 */ "Please enter your access code:",
    /* 9 */ "Vexlor Authentication",
    /* 10 */ "A Vexlor Key is needed for this action.\nPlease connect your Key now.",
    /* 11 */ "A Tessivo is needed for this action.\nPlease connect your Tessivo now.",
    /* 12 */ "A Service Key is needed for this action.\nPlease connect your Service Key now.",
    /* 13 */ "A new unused Vexlor Key is needed.\nPlease connect a Key now.",
    /* 14 */ "A Vexlor Key is needed to access \n%s\nPlease connect your Key now.",
    /* 15 */ "A Tessivo is needed to access \n%s\nPlease connect your Tessivo now.",
    /* 16 */ "A Service Key is needed to access \n%s\nPlease connect your Service Key now.",
    /* 17 */ "Vexlor Key is needed to upload firmware.\nPlease connect your Key now.",
    /* 18 */ "A Vexlor Key is needed to pre-personalize a Key.\nPlease connect your Key now.",
    /* 19 */ "An uninitialized Tessivo is needed to create a Tessivo.\nPlease connect a new Tessivo now.",
    /* 20 */ "An uninitialized Service Key is needed to create a Service Key.\nPlease connect a new Service Key now.",
    /* 21 */ "A Vexlor Key is needed to copy a Key.\nPlease connect your Key now.",
    /* 22 */ "A Tessivo is needed to create a Tessivo.\nPlease connect your Tessivo now.",
    /* 23 */ "A Service Key is needed to create a Service Key.\nPlease connect your Service Key now.",
    /* 24 */ "A Service Key is needed to create a Tessivo.\nPlease connect your Service Key now.",
    /* 25 */ "A Tessivo is needed to create a Service Key.\nPlease connect your Tessivo now.",
    /* 26 */ "Vexlor Key is needed to delete firmware.\nPlease connect your Key now.",
    /* 27 */ "Vexlor Key is needed to delete.\nPlease connect your Key now.",
    /* 28 */ "A Vexlor Key is needed to set your access code.\nPlease connect your Key now.",
    /* 29 */ "A Service Key is needed to reset your access code.\nPlease connect your Service Key now.",
    /* 30 */ "A Service Key is needed to change your access code.\nPlease connect your Service Key now.",
    /* 31 */ "A new unused Vexlor Key is needed to create blank Service Key\nPlease connect a Key now.",
    /* 32 */ "A Vexlor Key is needed to upgrade firmware\nPlease connect a Key now.",
    /* 33 */ "Please connect a new unused Vexlor Key.",
    /* 34 */ "Please connect a Tessivo to continue",
    /* 35 */ "Remove current Key\n",
    /* 36 */ "Key Name:",
    /* 37 */ "Unable to access Vexlor Key\n\"%s\"",
    /* 38 */ "Vexlor Message",
    /* 39 */ "New access code:",
    /* 40 */ "Retype new access code:",
    /* 41 */ "Sorry, access codes do not match",
    /* 42 */ "(Minimum length 8 characters, A-Z, a-z, 0-9 allowed.\nNo blanks, no special characters)",
    /* 43 */ "Select this Key automatically next time",
    /* 44 */ "\tNo Keys found",
    /* 45 */ "Vexlor Access Code Creation",
    /* 46 */ "Enter a new access code for your KeySet",
    /* 47 */ "Have the computer create an\naccess code for me.",
    /* 48 */ "*Code too short!",
    /* 49 */ "*Illegal symbols!",
    /* 50 */ "Generate access code",
    /* 51 */ "Vexlor Key Request",
    /* 52 */ "*Codes mismatch",
    /* 53 */ "CAPS LOCK is ON",
    /* 54 */ "Vexlor Recovery Code Request",
    /* 55 */ "Please enter your recovery code:",
    /* 56 */ "Vexlor Recovery Code Creation",
    /* 57 */ "Enter a new recovery code",
    /* 58 */ "Have the computer create a\nrecovery code for me.",
    /* 59 */ "New recovery code:",
    /* 60 */ "Retype new code:",
    /* 61 */ "Accept the authentication request using your Tessivo for Mobile device.",
    /* 62 */ "Error: %s",
    /* 63 */ "https://support.vexlor.com/help?topic=%s",
    /* 64 */ "%s",
    /* 65 */ "Learn more...",
    /* 66 */ "(A-Z, a-z, 0-9 allowed.\nNo blanks, no special characters)",
};

const char *authString(int id)
{
    // Negative and too-large ids give the empty string instead of reading outside the array, so a
    // caller can pass the result straight to formatAuthText.
    if (id < 0 || id >= AUTH_STRINGS_COUNT)
        return "";
    return AUTH_STRINGS[id];
}

std::string formatAuthText(const char *format, const char *arg)
{
    std::string out;
    // A null format yields an empty string. A null arg is treated as empty, so strlen below is
    // never given null.
    if (!format)
        return out;
    if (!arg)
        arg = "";
    // The length is taken once because every "%s" appends the same text. For example, "Error: %s"
    // with arg "timeout" gives "Error: timeout".
    const size_t argLength = strlen(arg);
    for (const char *p = format; *p; ++p) {
        // Reading p[1] is in bounds even at the last character, because it is then the terminator,
        // which matches neither 's' nor '%'. The extra ++p consumes the second character of the
        // pair.
        if (p[0] == '%' && p[1] == 's') {
            out.append(arg, argLength);
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out.push_back('%');
            ++p;
        } else {
            // Any other character is copied unchanged, including a lone '%' or a sequence such as
            // "%d". For example, "50%" stays "50%".
            out.push_back(*p);
        }
    }
    return out;
}

}  // namespace VEXLOR
