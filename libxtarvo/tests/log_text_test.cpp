// Text from outside in the library's log: stored names and storage servers'
// error documents keep one log line each and a bounded length.
#include <gtest/gtest.h>

#include <string>

#include "frame/log.h"
#include <halvane/log_mirror.h>
#include "storage/storage.h"

TEST(XtarvoLogText, ControlCharactersAreEscapedAndOtherBytesKept)
{
    // Each case pairs raw input bytes with the escaped text expected in the log; std::string keeps
    // the embedded NUL of the NUL case.
    struct Case {
        const char *what;
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain name", "Reports 2024.pdf", "Reports 2024.pdf"},
        {"line breaks forging a log line", "a\nFri 12:00 E libxtarvo x\r", "a\\nFri 12:00 E libxtarvo x\\r"},
        {"tab", "a\tb", "a\\tb"},
        {"escape sequence and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"backslash, so an escape cannot be forged", "a\\nb", "a\\\\nb"},
        {"UTF-8 kept",
         "Pr\xc3\xbc"
         "fung",
         "Pr\xc3\xbc"
         "fung"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The length is passed explicitly, so the NUL case is not cut short at its zero byte.
        EXPECT_EQ(xtarvo_log_text(c.text.data(), c.text.size()), c.logged);
    }
    // A null pointer logs as an empty string, and the one-argument form takes a C string.
    EXPECT_EQ(xtarvo_log_text(nullptr), "");
    EXPECT_EQ(xtarvo_log_text("x\ny"), "x\\ny");
}

TEST(XtarvoLogText, OnlyTheLimitIsShownWithTheCountLeftOut)
{
    const std::string text(100, 'a');
    // For example, 100 bytes with a limit of 10 keep ten 'a' and report 100 - 10 = 90 more bytes;
    // with a limit equal to the size, nothing is cut.
    EXPECT_EQ(xtarvo_log_text(text.data(), text.size(), 10), std::string(10, 'a') + " ... (90 more bytes)");
    EXPECT_EQ(xtarvo_log_text(text.data(), text.size(), 100), text);
}

TEST(XtarvoLogText, AStorageErrorDocumentIsLoggedCappedOnOneLine)
{
    halvane::test::LogMirror log;
    // An 8 MiB error document with line breaks throughout.
    std::string body;
    // Appends the fragment until the body reaches 8 MiB (8 << 20 bytes).
    while (body.size() < (8u << 20))
        body += "<Error>\n<Code>Nope</Code>\n";
    xtarvo_plugin_reply reply{XTARVO_E_STORAGE_DATA, 0x1234, body.data(), body.size()};
    xtarvo_storage_have_reply(&reply, nullptr);
    const std::string text = log.text();
    const size_t at = text.find("Plugin error: \n<Error>\\n<Code>Nope</Code>\\n");
    ASSERT_NE(at, std::string::npos) << text.substr(0, 400);
    // Offset 15 skips "Plugin error: " and the real line break, so the line holds only the escaped
    // document.
    const size_t end = text.find('\n', at + 15);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at + 15, end - at - 15);
    // The bound leaves room for escapes that widen shown bytes and for the count suffix.
    EXPECT_LE(line.size(), 2 * kXtarvoLogTextLimit + 64);
    EXPECT_NE(line.find(" more bytes)"), std::string::npos) << line;
    // No raw line break from the body survives inside the logged line.
    EXPECT_EQ(line.find("</Code>\n"), std::string::npos);
}
