// Which APDUs of the front end reach the key, by the kind of card message
// that carries them.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/hex_text.h>

#include "TokenDevice.h"

namespace {

using Bytes = std::vector<unsigned char>;
using vxtoken::TokenDevice;

// Short aliases for the card message kinds so each table row fits on one line; kinds written as
// bare numbers below are ones the list treats as carrying no APDU for the key.
constexpr int kToCard = vxtoken::CARD_MESSAGE_TO_CARD;
constexpr int kSave = vxtoken::CARD_MESSAGE_SAVE_CARD_REPLY;
constexpr int kSend = vxtoken::CARD_MESSAGE_SEND_SAVED_DATA;
constexpr int kRecovery = vxtoken::CARD_MESSAGE_RECOVERY_KEY;

// Labels a row with its kind and its bytes in spaced hex, so a failing expectation shows which row
// it came from.
std::string describe(int kind, const Bytes &apdu)
{
    return "kind " + std::to_string(kind) + ": " + halvane::test::spacedHex(apdu);
}

// One row of the table: a message kind, the APDU bytes, and whether isVadiDiAPDUSafe must let them
// through.
struct Case {
    int kind;
    Bytes apdu;
    bool allowed;
};

// The checks run in a fixed order. A key-management instruction is refused first, whatever the
// class byte. Then some class bytes pass for any kind. Only then is the kind looked at. For
// example, class 0x60 lets D8 21 through but not F2, and class 0x08 passes even with kind 3, while
// class 0x80 with kind 3 is refused.
TEST(ApduAllowList, RowsOfTheTable)
{
    // Rows with fewer than four bytes are refused before anything else is read. PUT TICKET is
    // refused with P1 0x02 and P2 0x01 even when it has no body, while P1 0x01 with a body is
    // allowed.
    const Case cases[] = {
        // Too short to be judged.
        {kToCard, {}, false},
        {kToCard, {0x80, 0xD8, 0x23}, false},
        // Key-management commands and PUT TICKET of an '@' ticket: refused
        // for every kind and every class byte.
        {kToCard, {0x00, 0xF0, 0x30, 0x00}, false},
        {kToCard, {0x0C, 0xF0, 0x00, 0x00}, false},
        {kToCard, {0x60, 0xF2, 0x0A, 0x00}, false},
        {kSave, {0xE0, 0xF4, 0x00, 0x00}, false},
        {kSend, {0x6C, 0xF0, 0x34, 0x00}, false},
        {kRecovery, {0x04, 0xF4, 0x01, 0x01}, false},
        {kToCard, {0x00, 0xDA, 0x02, 0x01, 0x01, '@'}, false},
        {kToCard, {0x6C, 0xDA, 0x02, 0x01}, false},
        {kToCard, {0x0C, 0xDA, 0x02, 0x01}, false},
        {kToCard, {0x80, 0xDA, 0x01, 0x01, 0x01, 'x'}, true},
        // Class bytes that pass whatever the instruction (after the rows above).
        {kToCard, {0x60, 0xD8, 0x21, 0x00}, true},
        {kToCard, {0xE0, 0xD8, 0x24, 0x00}, true},
        {kToCard, {0x0C, 0xD8, 0x21, 0x00}, true},
        {kToCard, {0x04, 0xD8, 0x25, 0x00}, true},
        {3, {0x08, 0x00, 0x00, 0x00}, true},
        {kRecovery, {0x0C, 0xD8, 0x11, 0x00}, true},
        // Bit 0x40 set without 0x20: the class rules do not apply.
        {kToCard, {0x4C, 0xD8, 0x21, 0x00}, false},
        {kToCard, {0x40, 0xD8, 0x23, 0x00}, true},
        // Kinds that carry no APDU for the key.
        {0, {0x80, 0xD8, 0x23, 0x00}, false},
        {1, {0x80, 0xD8, 0x23, 0x00}, false},
        {3, {0x80, 0xD8, 0x23, 0x00}, false},
        {6, {0x80, 0xD8, 0x23, 0x00}, false},
        {7, {0x80, 0xD8, 0x23, 0x00}, false},
        {8, {0x80, 0xD8, 0x23, 0x00}, false},
        {9, {0x80, 0xD8, 0x23, 0x00}, false},
        {10, {0x80, 0xD8, 0x23, 0x00}, false},
        {12, {0x80, 0xD8, 0x23, 0x00}, false},
        {-1, {0x80, 0xD8, 0x23, 0x00}, false},
        // messageToCard.
        {kToCard, {0x80, 0xD8, 0x11, 0x01}, false},
        {kToCard, {0x80, 0xD8, 0x21, 0x00}, false},
        {kToCard, {0x80, 0xD8, 0x22, 0x00}, false},
        {kToCard, {0x80, 0xD8, 0x24, 0x00}, false},
        {kToCard, {0x80, 0xD8, 0x25, 0x00}, false},
        {kToCard, {0x80, 0xD8, 0x23, 0x00}, true},
        {kToCard, {0x80, 0xD8, 0x01, 0x00}, true},
        {kToCard, {0x80, 0xD8, 0x10, 0x00}, true},
        {kToCard, {0x80, 0xD9, 0x21, 0x00}, true},
        {kToCard, {0x00, 0xA4, 0x04, 0x00}, true},
        // saveCardReply.
        {kSave, {0x80, 0xD8, 0x11, 0x01}, false},
        {kSave, {0x80, 0xD8, 0x22, 0x00}, false},
        {kSave, {0x80, 0xD8, 0x25, 0x00}, false},
        {kSave, {0x80, 0xD8, 0x21, 0x00}, true},
        {kSave, {0x80, 0xD8, 0x24, 0x00}, true},
        // sendSavedData.
        {kSend, {0x80, 0xD8, 0x11, 0x01}, false},
        {kSend, {0x80, 0xD8, 0x21, 0x00}, false},
        {kSend, {0x80, 0xD8, 0x24, 0x00}, false},
        {kSend, {0x80, 0xD8, 0x22, 0x00, 0x33}, true},
        {kSend, {0x80, 0xD8, 0x25, 0x00}, true},
        // The recovery APDU.
        {kRecovery, {0x80, 0xD8, 0x21, 0x00}, false},
        {kRecovery, {0x80, 0xD8, 0x22, 0x00}, false},
        {kRecovery, {0x80, 0xD8, 0x24, 0x00}, false},
        {kRecovery, {0x80, 0xD8, 0x25, 0x00}, false},
        {kRecovery, {0x80, 0xD8, 0x11, 0x00}, false},
        {kRecovery, {0x80, 0x01, 0x11, 0x00}, false},
        {kRecovery, {0x80, 0xD8, 0x11, 0x01, 0x02, 0xAA, 0xBB}, true},
        {kRecovery, {0x80, 0xD8, 0x11, 0x02}, true},
        {kRecovery, {0x80, 0xD8, 0x23, 0x00}, true},
    };
    // Each row is checked separately, so one wrong row does not hide the rest.
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.kind, c.apdu));
        EXPECT_EQ(TokenDevice::isVadiDiAPDUSafe(c.kind, c.apdu.data(), c.apdu.size()), c.allowed);
    }
    // A null buffer is refused even when the length claims four bytes.
    EXPECT_FALSE(TokenDevice::isVadiDiAPDUSafe(kToCard, nullptr, 4));
}

// Only the header decides: what follows it never changes the answer.
TEST(ApduAllowList, BodyDoesNotChangeTheAnswer)
{
    // These headers cover both outcomes: two allowed, one key-management refusal and one
    // class-byte pass.
    const Bytes headers[] = {
        {0x80, 0xD8, 0x23, 0x00}, {0x80, 0xD8, 0x21, 0x00}, {0x00, 0xF0, 0x30, 0x00}, {0x0C, 0xD8, 0x24, 0x00}};
    for (int kind : {kToCard, kSave, kSend, kRecovery}) {
        for (const Bytes &header : headers) {
            Bytes longer = header;
            // The appended body holds the refused instruction codes and the PUT TICKET bytes. If
            // the check read past the header, these bytes could flip its answer.
            longer.insert(longer.end(), {0x05, 0xF0, 0xF2, 0xF4, 0xDA, 0x02});
            SCOPED_TRACE(describe(kind, longer));
            // The header alone and the header with the body must give the same answer, whichever
            // answer that is.
            EXPECT_EQ(TokenDevice::isVadiDiAPDUSafe(kind, header.data(), header.size()),
                      TokenDevice::isVadiDiAPDUSafe(kind, longer.data(), longer.size()));
        }
    }
}

// No class byte lets a key-management command through, for any kind.
TEST(ApduAllowList, KeyManagementRefusedForEveryClassAndKind)
{
    // Kinds 0 to 12 include every kind the table uses and some unused ones. All 256 class bytes
    // are tried, including those that otherwise pass for any instruction.
    for (int kind = 0; kind <= 12; ++kind) {
        for (int cla = 0; cla < 256; ++cla) {
            for (unsigned char ins : {0xF0, 0xF2, 0xF4}) {
                const Bytes apdu = {static_cast<unsigned char>(cla), ins, 0x30, 0x00};
                // ASSERT stops at the first failure, so one broken rule does not flood the output
                // with thousands of messages.
                ASSERT_FALSE(TokenDevice::isVadiDiAPDUSafe(kind, apdu.data(), apdu.size())) << describe(kind, apdu);
            }
            // PUT TICKET with P1 0x02 and P2 0x01 and no ticket body must be refused for every
            // class and kind, just like the '@' ticket row.
            const Bytes putCcw = {static_cast<unsigned char>(cla), 0xDA, 0x02, 0x01};
            ASSERT_FALSE(TokenDevice::isVadiDiAPDUSafe(kind, putCcw.data(), putCcw.size())) << describe(kind, putCcw);
        }
    }
}

}  // namespace
