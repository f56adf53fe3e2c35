// The main road with the key in a reader: the simulated key as the card of a
// private pcscd (through vpcd), the simulated front end on its fixed ports,
// both in namespaces of the test's own. A service ticket is authenticated
// over TLS with the access code, and the front end's ticket registry holds
// the new ticket the key received, which then serves the next sign-in; an
// operation that may change the key resets the card when it ends.
#include <stdlib.h>

#include <string>

#include <crypto++/hex.h>
#include <crypto++/sha.h>
#include <gtest/gtest.h>

#include <halvane/reader_rig.h>
#include "vadidi_test_support.h"

namespace {

using vadiditest::Context;
using vadiditest::describe;
using vadiditest::FrontEnd;
using vadiditest::Host;
using vadiditest::Result;

std::string sha256Hex(const std::string &text)
{
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(
        text, true, new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

// The registry's entry for a ticket the front end authenticated: its
// "key value" lines, or "" when there is none.
std::string registryEntry(const FrontEnd &frontEnd, const std::string &ticket)
{
    return pcsctest::readFile(frontEnd.stateDir() + "/tickets/" + sha256Hex(ticket));
}

// The ticket the context's key holds, read with the key application's own
// commands through the library's raw APDU call.
std::string ticketOnTheCard(VXTokenContext ctx)
{
    unsigned char reply[300];
    size_t length = sizeof reply;
    const pcsctest::Bytes &select = pcsctest::kSelectCurrent;
    if (vxtoken_sendContextTokenAPDU(ctx, select.data(), select.size(), reply, &length) != 0 || length < 2 ||
        reply[length - 2] != 0x90)
        return "<no key application>";
    const unsigned char getTicket[] = {0x00, 0xDC, 0x00, 0x00};
    length = sizeof reply;
    if (vxtoken_sendContextTokenAPDU(ctx, getTicket, sizeof getTicket, reply, &length) != 0 || length < 2 ||
        reply[length - 2] != 0x90 || reply[length - 1] != 0x00)
        return "<no ticket>";
    return std::string(reinterpret_cast<const char *>(reply), length - 2);
}

TEST(ReaderMainRoad, TicketAuthenticatedWithTheKeyInAReaderOverTls)
{
    pcsctest::runIsolated([] {
        vadiditest::TempDir home;
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CACHE_HOME", home.path().c_str(), 1);
        setenv("VEXLOR_VADIDI", "localhost", 1);

        const std::string serial = vadiditest::randomSerial();
        pcsctest::ReaderRig rig({"--serial", serial});
        ASSERT_TRUE(rig.ready());
        FrontEnd frontEnd;
        ASSERT_TRUE(frontEnd.ready());
        frontEnd.enroll(serial, "Code-2468");
        ASSERT_TRUE(vxtoken_getSsl());

        // The host picks the reader's key when the library asks for one.
        Context ctx;
        Host host;
        host.code = "Code-2468";
        host.before = [](VXTokenContext c, VXTokenEvent_t event) -> std::optional<int> {
            if (event != VXTOKEN_EVENT_SELECT_TOKEN)
                return std::nullopt;
            TokenInfo *info = vxtoken_tokenInfoFromString((std::string("PCSC:") + pcsctest::kReader).c_str());
            int set = info ? vxtoken_setParam(c, VXTOKEN_PARAM_TOKEN_INFO, info) : -1;
            vxtoken_freeTokenInfo(info);
            return set == 0 ? 1 : 0;
        };
        int noAutoConfirm = 0;
        vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &noAutoConfirm);

        const std::string ticket = "Reader%20Shop:p:0000004a";
        const size_t resetsAtStart = pcsctest::countOf(rig.keyLog(), "card: reset");
        Result r(vxtoken_transferTicket(ctx, ticket.c_str(), &host));
        ASSERT_EQ(r.status(), 200) << describe(r) << "\n" << frontEnd.log() << rig.logs();
        EXPECT_EQ(r.message(), "OK");
        // The key, the service confirmed by the host (no display), the code.
        EXPECT_EQ(host.events,
                  (std::vector<int>{VXTOKEN_EVENT_SELECT_TOKEN, VXTOKEN_EVENT_CONFIRM_SESSION,
                                    VXTOKEN_EVENT_ENTER_PASSWORD}));
        EXPECT_EQ(r.value.sessionKeyLength, 32u);
        const std::string fresh = r.ticket();
        EXPECT_EQ(fresh.rfind("Reader%20Shop:0000004a:", 0), 0u) << fresh;

        // The conversation went over TLS and through the reader.
        EXPECT_NE(frontEnd.log().find("connection on the TLS port"), std::string::npos) << frontEnd.log();
        EXPECT_NE(frontEnd.log().find("key " + serial + " authenticated"), std::string::npos) << frontEnd.log();
        EXPECT_EQ(ticketOnTheCard(ctx), fresh) << "the card in the reader holds the new ticket";

        // The registry holds the presented ticket for this key, with the code
        // proven and the new ticket as the one issued.
        const std::string entry = registryEntry(frontEnd, ticket);
        EXPECT_NE(entry.find("serial " + serial + "\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("code-proven yes\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("issued-sha256 " + sha256Hex(fresh) + "\n"), std::string::npos) << entry;

        // The front end accepts the new ticket: it serves the next sign-in
        // (the key is the context's now: no question for it), and is then
        // registered in turn.
        host.events.clear();
        Result next(vxtoken_transferTicket(ctx, fresh.c_str(), &host));
        EXPECT_EQ(next.status(), 200) << describe(next) << "\n" << frontEnd.log();
        EXPECT_EQ(host.events, (std::vector<int>{VXTOKEN_EVENT_CONFIRM_SESSION}));
        EXPECT_NE(registryEntry(frontEnd, fresh).find("serial " + serial + "\n"), std::string::npos);
        EXPECT_EQ(next.ticket().rfind("Reader%20Shop:0000004a:", 0), 0u) << next.ticket();
        EXPECT_NE(next.ticket(), fresh);

        // Sign-ins leave the card as it is; an operation that may change the
        // key's state resets the card when it ends, so no other program
        // sees the application in the state the front end left it in.
        const size_t resetsBefore = pcsctest::countOf(rig.keyLog(), "card: reset");
        EXPECT_EQ(resetsBefore, resetsAtStart) << "a sign-in does not reset the card\n" << rig.keyLog();
        host.events.clear();
        Result keyset(vxtoken_vadidiOperation(ctx, "newkeyset", &host));
        EXPECT_EQ(keyset.status(), 200) << describe(keyset) << "\n" << frontEnd.log();
        EXPECT_EQ(host.events, std::vector<int>{VXTOKEN_EVENT_ENTER_PASSWORD});
        EXPECT_TRUE(pcsctest::waitFor([&] { return pcsctest::countOf(rig.keyLog(), "card: reset") > resetsBefore; },
                                      std::chrono::seconds(5)))
            << rig.keyLog();
    });
}

}  // namespace
