// Key descriptors and their text forms, and the key object's own protocol
// steps: SELECT, capabilities, transactions.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TokenCapabilities.h"
#include "TokenDevice.h"
#include "context_test_support.h"
#include "vxtoken/context.h"
#include "vxtoken/tokeninfo.h"

using ctxtest::FakeToken;
using ctxtest::ScopedTokenMaker;
using ctxtest::TokenTracker;

namespace {

// Owns one parsed descriptor and frees it through the library's own free function when the scope
// ends, so an ASSERT that returns early from a test still releases it.
struct InfoPtr {
    explicit InfoPtr(TokenInfo *i) : info(i) {}
    ~InfoPtr() { vxtoken_freeTokenInfo(info); }
    TokenInfo *info;
};

// Only meaningful for kind 1 descriptors: the tables below expect kind 0 descriptors to carry null
// details.
const TokenInfoNetworkDetails *details(const TokenInfo *info)
{
    return static_cast<const TokenInfoNetworkDetails *>(info->details);
}

TEST(TokenInfoText, FromStringTable)
{
    // A kind of -1 means parsing must fail; host and port are checked only for kind 1 rows.
    struct Case {
        const char *text;
        int kind;  // -1: NULL expected
        const char *name;
        const char *host;
        const char *port;
    };
    // Rules the rows pin down: prefixes are case-sensitive; PCSC keeps everything after the first
    // colon as the name, further colons included; IP takes the next two colon-separated fields and
    // drops the rest, so "IP:host:1:extra:parts" gives host "host", port "1" and name
    // "IPKey@host:1"; an empty host or port fails.
    const Case cases[] = {
        {"PCSC:Virtual PCD 00 00", 0, "Virtual PCD 00 00", nullptr, nullptr},
        {"PCSC:", 0, "", nullptr, nullptr},
        {"PCSC:a:b", 0, "a:b", nullptr, nullptr},
        {"IP:10.0.0.5:26003", 1, "IPKey@10.0.0.5:26003", "10.0.0.5", "26003"},
        {"IP:host:1:extra:parts", 1, "IPKey@host:1", "host", "1"},
        {"IP:host", -1, nullptr, nullptr, nullptr},
        {"IP:host:", -1, nullptr, nullptr, nullptr},
        {"IP::26003", -1, nullptr, nullptr, nullptr},
        {"IP:", -1, nullptr, nullptr, nullptr},
        {"IP:host::x", -1, nullptr, nullptr, nullptr},
        {"pcsc:Reader", -1, nullptr, nullptr, nullptr},
        {"ip:host:1", -1, nullptr, nullptr, nullptr},
        {"USB:thing", -1, nullptr, nullptr, nullptr},
        {"", -1, nullptr, nullptr, nullptr},
        {nullptr, -1, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // Labels each failure with its input, and uses "NULL" for the null row.
        SCOPED_TRACE(c.text ? c.text : "NULL");
        InfoPtr p(vxtoken_tokenInfoFromString(c.text));
        // Rows that expect a failed parse check nothing further.
        if (c.kind < 0) {
            EXPECT_EQ(p.info, nullptr);
            continue;
        }
        ASSERT_NE(p.info, nullptr);
        EXPECT_EQ(p.info->kind, c.kind);
        EXPECT_STREQ(p.info->name, c.name);
        // Kind 0 descriptors have no details; kind 1 descriptors must have them, because host and
        // port are read from them.
        if (c.kind == 0) {
            EXPECT_EQ(p.info->details, nullptr);
        } else {
            ASSERT_NE(p.info->details, nullptr);
            EXPECT_STREQ(details(p.info)->host, c.host);
            EXPECT_STREQ(details(p.info)->port, c.port);
        }
    }
}

TEST(TokenInfoText, ToStringAndRoundTrip)
{
    // Each text must come back byte for byte, the empty PCSC name included; only inputs without
    // dropped fields can round-trip this way.
    for (const char *text : {"PCSC:Virtual PCD 00 00", "PCSC:", "IP:10.0.0.5:26003", "IP:key.local:1"}) {
        SCOPED_TRACE(text);
        InfoPtr p(vxtoken_tokenInfoFromString(text));
        ASSERT_NE(p.info, nullptr);
        char *back = vxtoken_tokenInfoToString(p.info);
        EXPECT_STREQ(back, text);
        vxtoken_freeBuffer(back);
    }
    // ToString yields null for a null descriptor, for an unknown kind (5), and for kind 1 without
    // details.
    EXPECT_EQ(vxtoken_tokenInfoToString(nullptr), nullptr);
    TokenInfo other = {const_cast<char *>("x"), 5, nullptr};
    EXPECT_EQ(vxtoken_tokenInfoToString(&other), nullptr);
    TokenInfo noDetails = {const_cast<char *>("x"), 1, nullptr};
    EXPECT_EQ(vxtoken_tokenInfoToString(&noDetails), nullptr);
}

TEST(TokenInfoText, LongTextsAreNotCutShort)
{
    // A cut text would save (and later open) another key: the port must survive.
    std::string host(300, 'h');
    // The 300-byte host is longer than the display-name bound checked below.
    std::string text = "IP:" + host + ":26003";
    InfoPtr p(vxtoken_tokenInfoFromString(text.c_str()));
    ASSERT_NE(p.info, nullptr);
    EXPECT_EQ(std::string(details(p.info)->host), host);
    // The display name is bounded, but the round trip below still yields the full host and port,
    // so the IP text form cannot come from the truncated name.
    EXPECT_LT(strlen(p.info->name), 256u) << "the display name stays within 256 bytes";
    char *back = vxtoken_tokenInfoToString(p.info);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back), text);
    vxtoken_freeBuffer(back);

    // A 400-byte reader name must also survive parse and ToString whole.
    std::string reader = "PCSC:" + std::string(400, 'r');
    InfoPtr q(vxtoken_tokenInfoFromString(reader.c_str()));
    char *readerBack = vxtoken_tokenInfoToString(q.info);
    EXPECT_EQ(std::string(readerBack), reader);
    vxtoken_freeBuffer(readerBack);
}

TEST(TokenInfoCopy, DupIsDeepAndFreeIgnoresNull)
{
    // Freeing null must be a no-op, and duplicating null must yield null.
    vxtoken_freeTokenInfo(nullptr);
    EXPECT_EQ(vxtoken_dupTokenInfo(nullptr), nullptr);
    for (const char *text : {"PCSC:Reader A", "IP:10.0.0.7:9"}) {
        SCOPED_TRACE(text);
        InfoPtr original(vxtoken_tokenInfoFromString(text));
        InfoPtr copy(vxtoken_dupTokenInfo(original.info));
        ASSERT_NE(copy.info, nullptr);
        EXPECT_EQ(copy.info->kind, original.info->kind);
        EXPECT_STREQ(copy.info->name, original.info->name);
        EXPECT_NE(copy.info->name, original.info->name);
        // A copy counts as the same key as its original.
        EXPECT_TRUE(vxtoken_isSameToken(copy.info, original.info));
        if (original.info->kind == 1) {
            EXPECT_NE(copy.info->details, original.info->details);
            EXPECT_NE(details(copy.info)->host, details(original.info)->host);
            EXPECT_STREQ(details(copy.info)->port, "9");
        }
    }
}

TEST(TokenInfoSame, SamenessRule)
{
    struct Case {
        const char *a;
        const char *b;
        bool same;
    };
    // PCSC keys match on the reader name; IP keys match on host and port only, so trailing extra
    // fields do not matter. Different kinds never match, even when a PCSC name equals an IP
    // display name.
    const Case cases[] = {
        {"PCSC:Reader A", "PCSC:Reader A", true},  {"PCSC:Reader A", "PCSC:Reader B", false},
        {"IP:10.0.0.1:1", "IP:10.0.0.1:1", true},  {"IP:10.0.0.1:1", "IP:10.0.0.1:1:other", true},
        {"IP:10.0.0.1:1", "IP:10.0.0.1:2", false}, {"IP:10.0.0.1:1", "IP:10.0.0.2:1", false},
        {"PCSC:IPKey@h:1", "IP:h:1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        InfoPtr a(vxtoken_tokenInfoFromString(c.a)), b(vxtoken_tokenInfoFromString(c.b));
        // Both argument orders are checked, so the rule must be symmetric.
        EXPECT_EQ(vxtoken_isSameToken(a.info, b.info), c.same);
        EXPECT_EQ(vxtoken_isSameToken(b.info, a.info), c.same);
    }
    InfoPtr a(vxtoken_tokenInfoFromString("PCSC:x"));
    EXPECT_FALSE(vxtoken_isSameToken(a.info, nullptr));
    // A null on either side gives false, even when both are null.
    EXPECT_FALSE(vxtoken_isSameToken(nullptr, nullptr));
    // odd2 is a field-for-field copy of odd1 with the unknown kind 3.
    TokenInfo odd1 = {const_cast<char *>("x"), 3, nullptr}, odd2 = odd1;
    EXPECT_FALSE(vxtoken_isSameToken(&odd1, &odd2)) << "unknown kinds are never the same key";
}

// ------------------------------------------------------------ key objects

TEST(TokenCreate, DispatchesOnKindAndDropsKeysThatCannotConnect)
{
    // With no maker installed, createToken returns null even for a null descriptor.
    EXPECT_EQ(vxtoken::TokenDevice::createToken(nullptr), nullptr) << "no built-in kinds yet";
    TokenTracker tracker;
    std::vector<int> kinds;
    int connectResult = 0;
    // The installed maker records every kind it is asked for and builds tracked FakeTokens only
    // for kinds 0 and 1.
    ScopedTokenMaker maker([&](int kind) -> vxtoken::TokenDevice * {
        kinds.push_back(kind);
        if (kind != 0 && kind != 1)
            return nullptr;
        auto *key = new FakeToken(&tracker);
        key->connectResult = connectResult;
        return key;
    });
    InfoPtr net(vxtoken_tokenInfoFromString("IP:h:1"));
    std::unique_ptr<vxtoken::TokenDevice> key(vxtoken::TokenDevice::createToken(net.info));
    ASSERT_NE(key, nullptr);
    // The new key is connected with the descriptor's display name.
    EXPECT_EQ(static_cast<FakeToken *>(key.get())->connectedTo, "IPKey@h:1");
    // A null descriptor is dispatched as kind 0 (see the recorded kinds) and connects with
    // "<null>".
    std::unique_ptr<vxtoken::TokenDevice> first(vxtoken::TokenDevice::createToken(nullptr));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<FakeToken *>(first.get())->connectedTo, "<null>");
    TokenInfo odd = {const_cast<char *>("x"), 9, nullptr};
    EXPECT_EQ(vxtoken::TokenDevice::createToken(&odd), nullptr);
    // A key whose connect fails is dropped: createToken returns null.
    connectResult = -1;
    EXPECT_EQ(vxtoken::TokenDevice::createToken(net.info), nullptr);
    EXPECT_EQ(kinds, (std::vector<int>{1, 0, 9, 1}));
    // Three FakeTokens were made (key, first and the one whose connect failed); only the failed
    // one was destroyed, so 3 - 1 = 2 are still held by the unique_ptrs.
    EXPECT_EQ(tracker.made - tracker.destroyed, 2);
}

TEST(TokenSelect, CurrentThenLegacyApplication)
{
    // Each select command is taken as its first 15 bytes.
    const std::vector<unsigned char> current(vxtoken::APDU_SELECT_VEXLOR_AID, vxtoken::APDU_SELECT_VEXLOR_AID + 15);
    const std::vector<unsigned char> legacy(vxtoken::APDU_SELECT_VEXLOR_AID_LEGACY,
                                            vxtoken::APDU_SELECT_VEXLOR_AID_LEGACY + 15);
    FakeToken onlyLegacy;
    // This fake succeeds only for the legacy command; any other command gets an error status.
    onlyLegacy.answerFor = [&](const std::vector<unsigned char> &apdu) {
        return apdu == legacy ? std::vector<unsigned char>{0x1A, 0x01, 0x01, 0x90, 0x00}
                              : std::vector<unsigned char>{0x6A, 0x82};
    };
    EXPECT_EQ(onlyLegacy.selectAID(), 0);
    // selectAID sends the current command first and falls back to the legacy one only after that
    // fails.
    EXPECT_EQ(onlyLegacy.sent, (std::vector<std::vector<unsigned char>>{current, legacy}));
    // The saved reply keeps its trailing status bytes.
    EXPECT_EQ(onlyLegacy.getSelectReply(), (std::vector<unsigned char>{0x1A, 0x01, 0x01, 0x90, 0x00}));
    // hasDisplay is derived from the saved select reply; the capability rows below show this reply
    // sets display.
    EXPECT_TRUE(onlyLegacy.hasDisplay());

    FakeToken none;
    none.answerFor = ctxtest::noApplication;
    // When neither application answers, selectAID sets error 406 with that message and saves no
    // reply.
    EXPECT_EQ(none.selectAID(), -1);
    EXPECT_EQ(none.getErrorCode(), 406);
    EXPECT_STREQ(none.getError(), "Key has no Vexlor application installed, probably not a Vexlor key");
    EXPECT_TRUE(none.getSelectReply().empty());

    FakeToken broken;
    // A non-zero send result is a transport error; selectAID returns at once without trying the
    // legacy command.
    broken.sendResult = 0x80100016;
    EXPECT_EQ(broken.selectAID(), -1);
    EXPECT_EQ(broken.sent.size(), 1u) << "a send error stops at once";
}

TEST(TokenCapabilitiesParse, SelectAndInfoReplies)
{
    using Bytes = std::vector<unsigned char>;
    struct Case {
        Bytes select;
        bool display;
        int aid80;
        int aid81;
    };
    // Expectations from these rows: a later 0x1A entry overrides an earlier one (row 3); a length
    // other than 1 gives no display (row 4); 0xFF under 0x80 reads as signed, giving -1; a
    // non-success status, an entry that runs past the end, or a one-byte reply leave every field
    // at its default.
    const Case selects[] = {
        {{0x1A, 0x01, 0x01, 0x90, 0x00}, true, 0, 0},
        {{0x1A, 0x01, 0x02, 0x90, 0x00}, false, 0, 0},
        {{0x1A, 0x01, 0x01, 0x1A, 0x01, 0x00, 0x90, 0x00}, false, 0, 0},
        {{0x1A, 0x02, 0x01, 0x01, 0x90, 0x00}, false, 0, 0},
        {{0x80, 0x01, 0xFF, 0x81, 0x01, 0x02, 0x90, 0x00}, false, -1, 2},
        {{0x1A, 0x01, 0x01, 0x6A, 0x82}, false, 0, 0},
        {{0x1A, 0x01, 0x01, 0x80, 0x05, 0x90, 0x00}, false, 0, 0},  // cut short
        {{0x90}, false, 0, 0},
    };
    for (const Case &c : selects) {
        vxtoken::TokenCapabilities caps(c.select.data(), c.select.size());
        EXPECT_EQ(caps.display, c.display);
        EXPECT_EQ(caps.aidValue, c.aid80);
        EXPECT_EQ(caps.aidValue81, c.aid81);
    }

    Bytes select = {0x1A, 0x01, 0x01, 0x90, 0x00};
    // Tags 0x10, 0x11 and 0x18 become text fields, and a zero length gives an empty string; the
    // one-byte tag 0x12 gives flags 0x0E, that is bits 1 to 3 set and bit 0 clear.
    Bytes info = {0x10, 0x03, 'a', 'b', 'c', 0x12, 0x01, 0x0E, 0x18, 0x00, 0x11, 0x01, 'z', 0x90, 0x00};
    // extraText comes out as "X1", the bytes that follow "VexlorKey" and precede the status.
    Bytes third = {'V', 'e', 'x', 'l', 'o', 'r', 'K', 'e', 'y', 'X', '1', 0x90, 0x00};
    vxtoken::TokenCapabilities caps(select.data(), select.size(), info.data(), info.size(), third.data(), third.size());
    EXPECT_TRUE(caps.display);
    EXPECT_EQ(caps.info10, "abc");
    EXPECT_EQ(caps.info11, "z");
    EXPECT_EQ(caps.info18, "");
    EXPECT_EQ(caps.flags, 0x0E);
    EXPECT_FALSE(caps.flagBit0);
    EXPECT_TRUE(caps.flagBit1 && caps.flagBit2 && caps.flagBit3);
    EXPECT_EQ(caps.extraText, "X1");

    // 0xF0 is read as a signed byte, so flags is -16; without a third reply, extraText stays
    // empty.
    Bytes negative = {0x12, 0x01, 0xF0, 0x90, 0x00};
    vxtoken::TokenCapabilities neg(select.data(), select.size(), negative.data(), negative.size());
    EXPECT_EQ(neg.flags, -16);
    EXPECT_TRUE(neg.extraText.empty());
}

TEST(TokenTransactions, OnlyTheOutermostPairReachesTheCard)
{
    FakeToken key;
    // An end with no matching start returns 0 and does not reach the card.
    EXPECT_EQ(key.endTransaction(true), 0);
    EXPECT_EQ(key.cardEnds, 0) << "an unmatched end does nothing";
    key.startTransaction();
    // A nested start only raises the depth; the card saw a single start.
    key.startTransaction();
    EXPECT_EQ(key.cardStarts, 1);
    EXPECT_EQ(key.getTransactionDepth(), 2);
    // Closing the inner level leaves the card transaction open; the outermost end reaches the card
    // and passes its reset flag (true) along.
    key.endTransaction(false);
    EXPECT_EQ(key.cardEnds, 0);
    key.endTransaction(true);
    EXPECT_EQ(key.cardEnds, 1);
    EXPECT_TRUE(key.lastEndReset);
    EXPECT_EQ(key.getTransactionDepth(), 0);
}

TEST(TokenSavedReply, ReplacedByEachSave)
{
    FakeToken key;
    const unsigned char first[] = {1, 2, 3};
    const unsigned char second[] = {9};
    // Each save replaces the previous reply, and a null save with length 0 clears it.
    key.saveCardReply(first, 3);
    key.saveCardReply(second, 1);
    EXPECT_EQ(key.getSavedCardReply(), std::vector<unsigned char>{9});
    key.saveCardReply(nullptr, 0);
    EXPECT_TRUE(key.getSavedCardReply().empty());
}

}  // namespace
