// The dialogs' text table and the choice of the insert-key text.
#include <string.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dialogs/AuthStrings.h"
#include "dialogs/TokenDlgText.h"
#include "vxtoken.h"

using namespace VEXLOR;

namespace {

TEST(AuthStrings, TableHoldsSixtySevenTextsWithTheirExactForms)
{
    // The id range used below: 0 to 66.
    ASSERT_EQ(AUTH_STRINGS_COUNT, 67);
    // Every entry is present and non-empty.
    for (int id = 0; id < AUTH_STRINGS_COUNT; ++id) {
        ASSERT_NE(AUTH_STRINGS[id], nullptr) << id;
        EXPECT_GT(strlen(AUTH_STRINGS[id]), 0u) << id;
    }
    // Texts whose blanks, quotes, tabs and line breaks are easy to get wrong.
    EXPECT_STREQ(AUTH_STRINGS[0], "OK");
    EXPECT_STREQ(AUTH_STRINGS[6], "Allow authentication into:\n%s?");
    EXPECT_STREQ(AUTH_STRINGS[14], "A Vexlor Key is needed to access \n%s\nPlease connect your Key now.");
    EXPECT_STREQ(AUTH_STRINGS[31],
                 "A new unused Vexlor Key is needed to create blank Service Key\nPlease connect a Key now.");
    // The trailing line break lets it be put in front of another text, as the replace cases of
    // `InsertTokenText` show.
    EXPECT_STREQ(AUTH_STRINGS[35], "Remove current Key\n");
    EXPECT_STREQ(AUTH_STRINGS[37], "Unable to access Vexlor Key\n\"%s\"");
    EXPECT_STREQ(AUTH_STRINGS[42],
                 "(Minimum length 8 characters, A-Z, a-z, 0-9 allowed.\nNo blanks, no special characters)");
    // The leading tab is part of the text.
    EXPECT_STREQ(AUTH_STRINGS[44], "\tNo Keys found");
    EXPECT_STREQ(AUTH_STRINGS[47], "Have the computer create an\naccess code for me.");
    EXPECT_STREQ(AUTH_STRINGS[48], "*Code too short!");
    EXPECT_STREQ(AUTH_STRINGS[49], "*Illegal symbols!");
    EXPECT_STREQ(AUTH_STRINGS[52], "*Codes mismatch");
    EXPECT_STREQ(AUTH_STRINGS[62], "Error: %s");
    EXPECT_STREQ(AUTH_STRINGS[64], "%s");
    EXPECT_STREQ(AUTH_STRINGS[66], "(A-Z, a-z, 0-9 allowed.\nNo blanks, no special characters)");
    const std::string help = AUTH_STRINGS[63];
    // An `rfind` from position 0 returning 0 means the text begins with the prefix.
    EXPECT_EQ(help.rfind("https://", 0), 0u);
    // The last 9 characters.
    EXPECT_EQ(help.substr(help.size() - 9), "?topic=%s");
    // Ids outside 0 to 66 give "" instead of reading past the table.
    EXPECT_STREQ(authString(67), "");
    EXPECT_STREQ(authString(-1), "");
}

TEST(AuthStrings, FormattingInsertsTheArgumentLiterally)
{
    // The argument takes the place of the `%s`.
    EXPECT_EQ(formatAuthText(AUTH_STRINGS[37], "Reader 0"), "Unable to access Vexlor Key\n\"Reader 0\"");
    // An argument is never read as a format.
    EXPECT_EQ(formatAuthText("Error: %s", "%s %n %d 100%"), "Error: %s %n %d 100%");
    // A null argument is inserted as nothing.
    EXPECT_EQ(formatAuthText("Error: %s", nullptr), "Error: ");
    // Every `%s` receives the same single argument.
    EXPECT_EQ(formatAuthText("%s and %s", "x"), "x and x");
    // `%%` yields a single `%`.
    EXPECT_EQ(formatAuthText("100%%", "x"), "100%");
    EXPECT_EQ(formatAuthText("no conversion", "x"), "no conversion");
    // A null format gives "".
    EXPECT_EQ(formatAuthText(nullptr, "x"), "");
}

struct TextIdCase {
    const char *operation;
    int keyType;
    bool replace;
    int id;
};

// Prints operation and key type, adding "/replace" for replace cases.
void PrintTo(const TextIdCase &c, std::ostream *os)
{
    *os << (c.operation ? c.operation : "(null)") << "/" << c.keyType << (c.replace ? "/replace" : "");
}

class SelectTokenDlgTextId : public ::testing::TestWithParam<TextIdCase> {};

TEST_P(SelectTokenDlgTextId, ChoosesTheTableText)
{
    const TextIdCase &c = GetParam();
    EXPECT_EQ(selectTokenDlgTextId(c.operation, c.keyType, c.replace), c.id)
        << (c.operation ? c.operation : "(null)") << " key type " << c.keyType << " replace " << c.replace;
}

// Text 10 is the fallback for any operation not in the table, including null and the differently
// cased "Auth". For "auth", key type 3 falls back to 14 and the replace flag changes nothing.
INSTANTIATE_TEST_SUITE_P(Operations, SelectTokenDlgTextId,
                         ::testing::Values(
                             // "auth" goes by key type only.
                             TextIdCase{"auth", 0, false, 14}, TextIdCase{"auth", 1, false, 15},
                             TextIdCase{"auth", 2, false, 16}, TextIdCase{"auth", 3, false, 14},
                             TextIdCase{"auth", 2, true, 16}, TextIdCase{"auth", 0, true, 14},
                             // "copytoken" by key type, unless the server asked for another key.
                             TextIdCase{"copytoken", 0, false, 21}, TextIdCase{"copytoken", 1, false, 22},
                             TextIdCase{"copytoken", 2, false, 23}, TextIdCase{"copytoken", 1, true, 33},
                             // The rest of the table, both columns; key types do not matter.
                             TextIdCase{"uploadcode", 1, false, 17}, TextIdCase{"uploadcode", 0, true, 10},
                             TextIdCase{"createtoken", 0, false, 18}, TextIdCase{"createtoken", 0, true, 10},
                             TextIdCase{"newuser", 2, false, 19}, TextIdCase{"newuser", 0, true, 10},
                             TextIdCase{"newmaster", 0, false, 20}, TextIdCase{"newmaster", 0, true, 10},
                             TextIdCase{"normaltoken", 0, false, 24}, TextIdCase{"normaltoken", 0, true, 33},
                             TextIdCase{"mastertoken", 0, false, 25}, TextIdCase{"mastertoken", 0, true, 33},
                             TextIdCase{"deletecode", 0, false, 26}, TextIdCase{"deletecode", 0, true, 10},
                             TextIdCase{"deletetoken", 0, false, 27}, TextIdCase{"deletetoken", 0, true, 10},
                             TextIdCase{"setpassword", 0, false, 28}, TextIdCase{"setpassword", 0, true, 10},
                             TextIdCase{"resetpassword", 0, false, 29}, TextIdCase{"resetpassword", 0, true, 34},
                             TextIdCase{"changepassword", 0, false, 30}, TextIdCase{"changepassword", 0, true, 10},
                             TextIdCase{"upgradecode", 0, false, 31}, TextIdCase{"upgradecode", 0, true, 10},
                             TextIdCase{"createmastertoken", 0, false, 32},
                             TextIdCase{"createmastertoken", 0, true, 10},
                             // Not in the table.
                             TextIdCase{"newkeyset", 1, false, 10}, TextIdCase{"Auth", 1, false, 10},
                             TextIdCase{"unknown", 0, true, 10}, TextIdCase{nullptr, 1, false, 10}));

TEST(SelectTokenDlgTextIdTable, HasTheFifteenOperationsInOrder)
{
    // 15 entries, with "auth" first and "createmastertoken" last.
    ASSERT_EQ(kOpTextIdCount, 15u);
    EXPECT_STREQ(opTextIds[0].operation, "auth");
    EXPECT_STREQ(opTextIds[14].operation, "createmastertoken");
}

struct InsertTextCase {
    const char *name;
    InsertTextInputs in;
    const char *text;
    // Whether the text came from the host's parameters rather than from the table.
    bool fromHost;
};

// Test names say enough; print the case by its name.
void PrintTo(const InsertTextCase &c, std::ostream *os) { *os << c.name; }

// Builds the inputs with the host texts last and null by default, so most cases name only
// operation, key type and replace flags.
InsertTextInputs inputs(const char *operation, int keyType, int replace, int replaceCount = 0,
                        const char *service = nullptr, const char *t20 = nullptr, const char *t21 = nullptr,
                        const char *t22 = nullptr)
{
    InsertTextInputs in;
    in.operation = operation;
    in.keyType = keyType;
    in.replace = replace;
    in.replaceCount = replaceCount;
    in.serviceName = service;
    in.insertText = t20;
    in.replaceText = t21;
    in.replaceText2 = t22;
    return in;
}

class InsertTokenText : public ::testing::TestWithParam<InsertTextCase> {};

TEST_P(InsertTokenText, IsTheHostTextOrTheTableText)
{
    const InsertTextCase &c = GetParam();
    // Starts as the opposite of the expected value, so the check proves the call wrote it.
    bool fromHost = !c.fromHost;
    EXPECT_EQ(insertTokenDialogText(c.in, &fromHost), c.text);
    EXPECT_EQ(fromHost, c.fromHost);
}

// A replace with count 1 puts "Remove current Key\n" in front of the text. A host text is returned
// verbatim, `%s` and markup included, chosen by count: 0 gives `insertText`, 1 `replaceText`, 2
// `replaceText2`, 3 `insertText` again. An empty host text still counts as the host's. A missing
// `replaceText` for count 1 falls back to the table.
INSTANTIATE_TEST_SUITE_P(
    Choices, InsertTokenText,
    ::testing::Values(
        InsertTextCase{"AuthServiceKey", inputs("auth", 2, 0, 0, "mail.example"),
                       "A Service Key is needed to access \nmail.example\nPlease connect your Service Key now.", false},
        InsertTextCase{"AuthServiceKeyReplace", inputs("auth", 2, 1, 1, "mail.example"),
                       "Remove current Key\nA Service Key is needed to access \nmail.example\nPlease connect your "
                       "Service Key now.",
                       false},
        InsertTextCase{"AuthWithoutService", inputs("auth", 0, 0),
                       "A Vexlor Key is needed to access \n\nPlease connect your Key now.", false},
        InsertTextCase{"CopyReplace", inputs("copytoken", 2, 1, 1),
                       "Remove current Key\nPlease connect a new unused Vexlor Key.", false},
        InsertTextCase{"CopyTessivo", inputs("copytoken", 1, 0),
                       "A Tessivo is needed to create a Tessivo.\nPlease connect your Tessivo now.", false},
        InsertTextCase{"CreateMasterToken", inputs("createmastertoken", 0, 0),
                       "A Vexlor Key is needed to upgrade firmware\nPlease connect a Key now.", false},
        InsertTextCase{"CreateMasterTokenReplace", inputs("createmastertoken", 0, 1, 1),
                       "Remove current Key\nA Vexlor Key is needed for this action.\nPlease connect your Key now.",
                       false},
        InsertTextCase{"UnknownOperation", inputs("newkeyset", 1, 0),
                       "A Vexlor Key is needed for this action.\nPlease connect your Key now.", false},
        // The service name is shown as it is, markup and conversions too.
        InsertTextCase{"ServiceNameLiteral", inputs("auth", 1, 0, 0, "<b>x</b> %s %n"),
                       "A Tessivo is needed to access \n<b>x</b> %s %n\nPlease connect your Tessivo now.", false},
        // The host's texts replace the table completely, chosen by the count.
        InsertTextCase{"HostText", inputs("auth", 2, 0, 0, "svc", "Plug in %s <i>now</i>", "one", "two"),
                       "Plug in %s <i>now</i>", true},
        InsertTextCase{"HostTextFirstReplacement", inputs("auth", 2, 1, 1, "svc", "zero", "one", "two"), "one", true},
        InsertTextCase{"HostTextSecondReplacement", inputs("copytoken", 0, 1, 2, "svc", "zero", "one", "two"), "two",
                       true},
        InsertTextCase{"HostTextThirdReplacement", inputs("copytoken", 0, 1, 3, "svc", "zero", "one", "two"), "zero",
                       true},
        InsertTextCase{"HostTextEmptyCounts", inputs("auth", 0, 0, 0, "svc", ""), "", true},
        // Replacement 1 without parameter 21: the table text.
        InsertTextCase{"NoHostTextForReplacement", inputs("resetpassword", 0, 1, 1, "svc", "zero", nullptr, "two"),
                       "Remove current Key\nPlease connect a Tessivo to continue", false}),
    [](const ::testing::TestParamInfo<InsertTextCase> &info) { return std::string(info.param.name); });

TEST(InsertTokenHostText, IsCutToTheBufferAtACharacterBoundary)
{
    // 1022 ASCII bytes, then a two-byte character across the 1023-byte limit.
    std::string text(1022, 'a');
    // The two-byte character would end past the 1023 bytes that fit, so it is dropped whole rather
    // than cut in half.
    text += "\xc3\xa9tail";
    InsertTextInputs in = inputs("auth", 0, 0, 0, nullptr, text.c_str());
    char buffer[kHostTextBufferSize];
    // True because a host insert text is set.
    ASSERT_TRUE(copyHostInsertText(in, buffer, sizeof buffer));
    // The copy stops before the split character.
    EXPECT_EQ(strlen(buffer), 1022u);
    EXPECT_EQ(insertTokenDialogText(in), std::string(1022, 'a'));

    std::string ascii(2000, 'b');
    in.insertText = ascii.c_str();
    // Plain ASCII is cut at exactly 1023 bytes.
    EXPECT_EQ(insertTokenDialogText(in), std::string(1023, 'b'));

    in.insertText = nullptr;
    // False when there is no host insert text.
    EXPECT_FALSE(copyHostInsertText(in, buffer, sizeof buffer));
}

// The parameters the host can set reach the choice through a real context.
TEST(InsertTokenContext, KeyTypeAndHostTextsComeFromTheContext)
{
    // A fresh context, so the values start at their defaults.
    VXTokenContext ctx = vxtoken_getContext();
    ASSERT_NE(ctx.data, nullptr);

    // Defaults: key type 0, no host texts, no replace, count 0.
    InsertTextInputs in = readInsertTextInputs(ctx);
    EXPECT_EQ(in.keyType, 0);
    EXPECT_EQ(in.insertText, nullptr);
    EXPECT_EQ(in.replace, 0);
    EXPECT_EQ(in.replaceCount, 0);

    // The key-type name "service" reads back as key type 2 below.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_FIRST_KEY_TYPE_NAME, "service"), 0);
    // Compared by pointer below: the inputs carry the very addresses that were set. Static storage
    // keeps them alive for the whole test.
    static const char insert[] = "Insert the key of the shop";
    static const char replace1[] = "first replacement";
    static const char replace2[] = "second replacement";
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT, insert), 0);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT, replace1), 0);
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_REPLACE_DIALOG_TEXT2, replace2), 0);
    in = readInsertTextInputs(ctx);
    EXPECT_EQ(in.keyType, 2);
    EXPECT_EQ(in.insertText, insert);
    EXPECT_EQ(in.replaceText, replace1);
    EXPECT_EQ(in.replaceText2, replace2);
    // The host insert text wins over the table.
    EXPECT_EQ(insertTokenDialogText(in), insert);

    // Without host texts the operation outside a session is not in the table.
    ASSERT_EQ(vxtoken_setParam(ctx, VXTOKEN_PARAM_INSERT_DIALOG_TEXT, nullptr), 0);
    // The context overload finds no table entry for this context's operation and returns the
    // default text id.
    EXPECT_EQ(selectTokenDlgTextId(ctx), TXT_INSERT_DEFAULT);
    vxtoken_releaseContext(ctx);
}

}  // namespace
