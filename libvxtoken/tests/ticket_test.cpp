// Service tickets, and the session state the factors read.
#include <gtest/gtest.h>

#include "Ticket.h"
#include "VadiDISession.h"
#include "vxtoken/context.h"

namespace {

struct TicketCase {
    const char *text;
    const char *name;  // NULL: no name
    bool hasId;
    uint32_t id;
    bool password;
    bool ccw;
};

TEST(TicketParse, Table)
{
    // Expected results spell out the grammar: the name is percent-decoded up to the first colon, a
    // p or P field sets the password flag only when another colon follows it, and the id is
    // hexadecimal and keeps only its first eight digits ("123456789" gives 0x12345678). An '@'
    // anywhere, even inside the name, sets the ccw flag. A broken escape ends the name where it
    // starts, so "bad%zzname" gives "bad". An id field that is empty, not hex, or preceded by an
    // empty field gives no id.
    const TicketCase cases[] = {
        {"My%20Shop:p:2a", "My Shop", true, 42, true, false},
        {"shop", "shop", false, 0, false, false},
        {"user@shop:1", "user@shop", true, 1, false, true},
        {"shop:ab@cd", "shop", true, 0xab, false, true},
        {"shop:P:ff", "shop", true, 255, true, false},
        {"shop:p:", "shop", false, 0, true, false},
        {"shop:p", "shop", false, 0, false, false},
        {"shop::p:1", "shop", false, 0, false, false},
        {"shop:123456789", "shop", true, 0x12345678, false, false},
        {"shop:FFFFFFFF", "shop", true, 0xFFFFFFFFu, false, false},
        {"shop:xyz", "shop", false, 0, false, false},
        {"shop:", "shop", false, 0, false, false},
        {":p:10", "", true, 16, true, false},
        {"%41%62c:0", "Abc", true, 0, false, false},
        {"bad%zzname:1", "bad", true, 1, false, false},
        {"half%4", "half", false, 0, false, false},
        {"half%4g:2", "half", true, 2, false, false},
        {"sp%20%2", "sp ", false, 0, false, false},
        {"pct%25:3", "pct%", true, 3, false, false},
        {"", "", false, 0, false, false},
        {nullptr, nullptr, false, 0, false, false},
    };
    for (const TicketCase &c : cases) {
        // Labels failures with the row's text, or NULL for the null row, since every row runs
        // inside this one test.
        SCOPED_TRACE(c.text ? c.text : "NULL");
        vxtoken::Ticket ticket(c.text);
        // The raw text is kept as given, and a null text stays null rather than becoming empty.
        if (c.text)
            EXPECT_STREQ(ticket.getEncodedTicket(), c.text);
        else
            EXPECT_EQ(ticket.getEncodedTicket(), nullptr);
        if (c.name)
            EXPECT_STREQ(ticket.getSpName(), c.name);
        else
            EXPECT_EQ(ticket.getSpName(), nullptr);
        EXPECT_EQ(ticket.hasTransparentId(), c.hasId);
        // The id is checked even when hasId is false, so an absent id must read as zero.
        EXPECT_EQ(ticket.getTransparentId(), c.id);
        EXPECT_EQ(ticket.requiresPassword(), c.password);
        EXPECT_EQ(ticket.isCcw(), c.ccw);
    }
}

TEST(TicketParse, CopyAndReassignment)
{
    // The trailing "@x" sets the ccw flag, so all four parsed values differ from those of a
    // default ticket.
    vxtoken::Ticket first("My%20Shop:p:2a@x");
    vxtoken::Ticket copy(first);
    vxtoken::Ticket assigned;
    assigned = first;
    for (const vxtoken::Ticket *t : {&copy, &assigned}) {
        EXPECT_STREQ(t->getSpName(), "My Shop");
        EXPECT_EQ(t->getTransparentId(), 42u);
        EXPECT_TRUE(t->requiresPassword());
        EXPECT_TRUE(t->isCcw());
        // Equal text at a different address shows that each copy holds its own buffer.
        EXPECT_NE(t->getEncodedTicket(), first.getEncodedTicket()) << "copies own their text";
    }
    // Parsing a new text clears what the old one set.
    assigned = "plain";
    EXPECT_STREQ(assigned.getSpName(), "plain");
    EXPECT_FALSE(assigned.hasTransparentId());
    EXPECT_FALSE(assigned.requiresPassword());
    EXPECT_FALSE(assigned.isCcw());
    // The cast gives the assignment a text pointer, so a null text is parsed and the stored text
    // becomes null.
    assigned = static_cast<const char *>(nullptr);
    EXPECT_EQ(assigned.getEncodedTicket(), nullptr);
    // Reparsing assigned twice leaves copy as it was.
    EXPECT_STREQ(copy.getSpName(), "My Shop");
}

// ------------------------------------------------- session state of factors

class SessionState : public ::testing::Test {
protected:
    // Each test gets a fresh session built with null arguments and deadContext, so nothing set in
    // one test reaches the next.
    vxtoken::VadiDISession session{nullptr, nullptr, nullptr, deadContext};
};

TEST_F(SessionState, TokenStateMayChangeByHandlerAndConversation)
{
    for (long handler = 0; handler <= 25; ++handler) {
        SCOPED_TRACE(handler);
        session.setHandler(handler);
        // These are the handlers for which the token's state may change while no conversation
        // runs.
        bool expected = (handler >= 2 && handler <= 9) || handler == 13 || handler == 18 || handler == 19 ||
            handler == 21 || handler == 23 || handler == 24;
        session.setConversationRunning(false);
        EXPECT_EQ(session.tokenStateMayChange(), expected);
        session.setConversationRunning(true);
        // A running conversation makes the answer false for every handler in the range.
        EXPECT_FALSE(session.tokenStateMayChange());
    }
}

TEST_F(SessionState, MultiPasswordScenario)
{
    for (long handler = 0; handler <= 25; ++handler) {
        session.setHandler(handler);
        EXPECT_EQ(session.isMultiPasswordScenario(), handler == 15 || handler == 22) << handler;
    }
}

TEST_F(SessionState, GuiTimeoutIsReadOnce)
{
    EXPECT_FALSE(session.guiTimedOut());
    session.setGuiTimeout(true);
    EXPECT_TRUE(session.guiTimedOut());
    // Reading the flag clears it, so a second call without a new setGuiTimeout sees false.
    EXPECT_FALSE(session.guiTimedOut());
}

TEST_F(SessionState, HandlerNames)
{
    EXPECT_EQ(vxtoken::VadiDISession::getHandlerNumber("auth"), 1);
    EXPECT_EQ(vxtoken::VadiDISession::getHandlerNumber("deletetoken"), 13);
    // Lookup is case-sensitive, and both an unknown name and a null name give -1.
    EXPECT_EQ(vxtoken::VadiDISession::getHandlerNumber("Auth"), -1);
    EXPECT_EQ(vxtoken::VadiDISession::getHandlerNumber(nullptr), -1);
    // Round trip across and beyond the known range: a number with a name must come back unchanged,
    // and any other number must be named "unknown", which maps back to -1.
    for (long handler = -1; handler <= 30; ++handler) {
        const char *name = vxtoken::VadiDISession::getHandlerName(handler);
        long back = vxtoken::VadiDISession::getHandlerNumber(name);
        if (back == -1)
            EXPECT_STREQ(name, "unknown") << handler;
        else
            EXPECT_EQ(back, handler);
    }
}

TEST_F(SessionState, FactoryWithoutFactoryGivesNothing)
{
    // With no factory attached, asking for a factor yields null and confirm returns zero.
    EXPECT_EQ(session.requestFactorFromFactory(1, 1), nullptr);
    EXPECT_EQ(session.confirm(), 0);
}

}  // namespace
