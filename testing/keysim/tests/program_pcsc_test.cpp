// The keysim program as a smart card: a private pcscd with the vpcd reader
// driver, keysim connected as its virtual card, and APDUs through the PC/SC
// interface and opensc-tool. Runs in its own network and mount namespaces,
// so its pcscd and vpcd port never meet another test's.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace keysim::test {
namespace {

using namespace std::chrono_literals;

// The same number goes into the reader configuration's DEVICENAME and CHANNELID and into keysim's
// --vpcd, so the driver and keysim meet on it.
constexpr std::uint16_t kVpcdPort = 0x9123;  // not vpcd's default, to show it is configurable
// Every PC/SC lookup below uses this exact name, so it must match the reader pcscd builds from the
// FRIENDLYNAME written in the configuration.
const char kReader[] = "Virtual PCD 00 00";

std::string pcscdProgram()
{
    struct stat st {};
    // Uses the usual system path when it exists, else the bare name, which Process resolves
    // through PATH.
    return ::stat("/usr/sbin/pcscd", &st) == 0 ? "/usr/sbin/pcscd" : "pcscd";
}

// A PC/SC context and one card handle, released at the end.
class Pcsc {
public:
    ~Pcsc()
    {
        // The card handle goes before the context it was opened in.
        disconnect();
        if (context_)
            SCardReleaseContext(context_);
    }
    bool establish(std::chrono::milliseconds limit)
    {
        // pcscd may not accept clients right after it starts, so establishing is retried through
        // waitFor until it works or the limit passes.
        return waitFor(
            [&] { return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) == SCARD_S_SUCCESS; },
            limit);
    }
    // Waits until the reader reports a card (present) or none (absent).
    bool waitCard(bool present, std::chrono::milliseconds limit)
    {
        return waitFor(
            [&] {
                SCARD_READERSTATE rs{};
                rs.szReader = kReader;
                // With UNAWARE and a timeout of 0 the call reports the reader's current state at
                // once instead of waiting for a change.
                rs.dwCurrentState = SCARD_STATE_UNAWARE;
                if (SCardGetStatusChange(context_, 0, &rs, 1) != SCARD_S_SUCCESS)
                    return false;
                bool has = (rs.dwEventState & SCARD_STATE_PRESENT) != 0;
                return has == present;
            },
            limit);
    }
    LONG connect()
    {
        DWORD protocol = 0;
        // Either protocol is accepted; the one negotiated picks the PCI header that transmit uses.
        LONG rv = SCardConnect(context_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                               &protocol);
        // Runs even when the connect failed; protocol is then 0, so the T=0 header is chosen.
        pci_ = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        return rv;
    }
    void disconnect()
    {
        if (card_)
            SCardDisconnect(card_, SCARD_LEAVE_CARD);
        // Zeroed so a later disconnect, including the destructor's, does nothing.
        card_ = 0;
    }
    LONG reset()
    {
        DWORD protocol = 0;
        // Asks for a card reset on the open handle; the protocol it reports is dropped and pci_ is
        // kept.
        return SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                              &protocol);
    }
    Bytes atr()
    {
        char name[256];
        // 33 bytes is the longest ATR ISO 7816 allows.
        DWORD nameLength = sizeof name, state = 0, protocol = 0, atrLength = 33;
        BYTE atr[33];
        if (SCardStatus(card_, name, &nameLength, &state, &protocol, atr, &atrLength) != SCARD_S_SUCCESS)
            return {};
        return Bytes(atr, atr + atrLength);
    }
    // The reply with its status word; empty when the transmit failed.
    Bytes transmit(const std::string &hex, LONG *result = nullptr)
    {
        // hx throws on malformed hex, which fails the test instead of sending garbage.
        Bytes apdu = hx(hex);
        BYTE reply[300];
        DWORD length = sizeof reply;
        LONG rv = SCardTransmit(card_, pci_, apdu.data(), apdu.size(), nullptr, reply, &length);
        if (result)
            *result = rv;
        if (rv != SCARD_S_SUCCESS)
            return {};
        return Bytes(reply, reply + length);
    }

private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    // Used only until connect has picked the header for the negotiated protocol.
    const SCARD_IO_REQUEST *pci_ = SCARD_PCI_T1;
};

// pcscd with only our vpcd reader, and keysim as its card.
struct CardRig {
    // Writes a reader configuration for the vpcd driver and starts pcscd in the foreground on that
    // folder; keysim is started separately by startKeysim.
    explicit CardRig(const TempDir &dir) : dir(dir)
    {
        ::mkdir((dir / "conf").c_str(), 0700);
        std::ofstream(dir / "conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\n"
                                         << "DEVICENAME   /dev/null:" << kVpcdPort << "\n"
                                         << "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                                         << "CHANNELID    " << kVpcdPort << "\n";
        // pcscd is a Process, so it is killed when the rig goes.
        pcscd = std::make_unique<Process>(std::vector<std::string>{pcscdProgram(), "-f", "-c", dir / "conf"},
                                          dir / "pcscd.out", dir / "pcscd.err");
    }
    void startKeysim(const std::vector<std::string> &extra = {})
    {
        // Each card's state and control socket live in the test's own folder; extra arguments come
        // after these.
        std::vector<std::string> args{KEYSIM_PROGRAM, "--state",  dir / "card", "--vpcd", std::to_string(kVpcdPort),
                                      "--control",    dir / "ctl"};
        args.insert(args.end(), extra.begin(), extra.end());
        keysim = std::make_unique<Process>(args, dir / "keysim.out", dir / "keysim.err");
    }
    std::string logs() const
    {
        // Used as failure text: keysim's stderr first, then both of pcscd's outputs. Missing files
        // add nothing.
        return "--- keysim\n" + readFile(dir / "keysim.err") + "--- pcscd\n" + readFile(dir / "pcscd.out") +
            readFile(dir / "pcscd.err");
    }
    // A reference, so the rig must not outlive the TempDir; the tests declare dir before the rig
    // so it is destroyed later.
    const TempDir &dir;
    // Members go in reverse order, so keysim is killed before pcscd.
    std::unique_ptr<Process> pcscd, keysim;
};

TEST(KeysimPcscCard, AnswersThroughPcscdAndSurvivesResetEjectAndInsert)
{
    runIsolated([] {
        TempDir dir;
        CardRig rig(dir);
        rig.startKeysim();
        // keysim writes ready once it runs; only then are PC/SC calls made.
        ASSERT_TRUE(waitReady(dir / "keysim.out", 60s)) << rig.logs();
        Pcsc pcsc;
        ASSERT_TRUE(pcsc.establish(60s)) << rig.logs();
        ASSERT_TRUE(pcsc.waitCard(true, 60s)) << rig.logs();
        ASSERT_EQ(pcsc.connect(), SCARD_S_SUCCESS) << rig.logs();

        Bytes atr = pcsc.atr();
        ASSERT_GE(atr.size(), 7u);
        // Compares the six bytes just before the ATR's final byte.
        EXPECT_EQ(std::string(atr.end() - 7, atr.end() - 1), "Vexlor");

        Bytes select = pcsc.transmit("00A404000AA0000004910000000101");
        EXPECT_EQ(swOf(select), 0x9000);
        EXPECT_EQ(Bytes(select.begin(), select.begin() + 3), hx("1A0100"));
        EXPECT_EQ(swOf(pcsc.transmit("00F031FF03010080")), 0x9000);
        // The exact reply is checked again after eject and insert, to show the key's store is kept
        // on the card.
        EXPECT_EQ(pcsc.transmit("00F03000"), hx("001001009000"));

        // A reset by a PC/SC client reaches the key: the application must be
        // selected again.
        ASSERT_EQ(pcsc.reset(), SCARD_S_SUCCESS);
        // Any other command now gets 0x6E00 until the application is selected again.
        EXPECT_EQ(swOf(pcsc.transmit("00F03000")), 0x6E00);
        EXPECT_EQ(swOf(pcsc.transmit("00A404000AA0000004910000000101")), 0x9000);

        // A confirmation on the key holds the reply back.
        ASSERT_EQ(controlCommand(dir / "ctl", "set confirm-delay 400"), "ok");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(swOf(pcsc.transmit("80D81000")), 0x9000);
        // The delay set on the control socket must show in the time the reply takes.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

        // T=0 answers pass through pcscd untouched.
        ASSERT_EQ(controlCommand(dir / "ctl", "set get-response on"), "ok");
        // With get-response on, a request for eight bytes answers 0x6108 and holds the data back.
        EXPECT_EQ(pcsc.transmit("00F0400800"), hx("6108"));
        // GET RESPONSE for eight bytes gives those eight plus the two status bytes, ten in all.
        EXPECT_EQ(pcsc.transmit("00C0000008").size(), 10u);
        // Turned off so the later APDUs get their data directly.
        ASSERT_EQ(controlCommand(dir / "ctl", "set get-response off"), "ok");

        // Eject through the control socket, insert again.
        EXPECT_EQ(controlCommand(dir / "ctl", "eject"), "ok ejected");
        ASSERT_TRUE(pcsc.waitCard(false, 60s)) << rig.logs();
        LONG rv = 0;
        // The old handle fails after the eject: an empty reply with a non-success code.
        EXPECT_TRUE(pcsc.transmit("00F03000", &rv).empty());
        EXPECT_NE(rv, SCARD_S_SUCCESS);
        // The stale handle is dropped before connecting again.
        pcsc.disconnect();
        // rfind at position 0 tests only the prefix, so text after ok inserted is allowed.
        EXPECT_EQ(controlCommand(dir / "ctl", "insert").rfind("ok inserted", 0), 0u);
        ASSERT_TRUE(pcsc.waitCard(true, 60s)) << rig.logs();
        ASSERT_EQ(pcsc.connect(), SCARD_S_SUCCESS);
        EXPECT_EQ(swOf(pcsc.transmit("00A404000AA0000004910000000101")), 0x9000);
        EXPECT_EQ(pcsc.transmit("00F03000"), hx("001001009000")) << "the key store stays on the card";
        pcsc.disconnect();

        // The same with signals.
        rig.keysim->signal(SIGUSR1);
        ASSERT_TRUE(pcsc.waitCard(false, 60s)) << rig.logs();
        rig.keysim->signal(SIGUSR2);
        ASSERT_TRUE(pcsc.waitCard(true, 60s)) << rig.logs();

        rig.keysim->signal(SIGTERM);
        auto status = rig.keysim->wait(10s);
        ASSERT_TRUE(status);
        // SIGTERM must end keysim with exit status 0 within ten seconds.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << rig.logs();
        EXPECT_TRUE(pcsc.waitCard(false, 60s)) << "the card leaves the reader with the simulator";
    });
}

TEST(KeysimPcscCard, OpenscToolTalksToTheKey)
{
    runIsolated([] {
        TempDir dir;
        CardRig rig(dir);
        // In legacy mode with --display, the current application's SELECT fails and the legacy one
        // answers.
        rig.startKeysim({"--mode", "legacy", "--display"});
        ASSERT_TRUE(waitReady(dir / "keysim.out", 60s)) << rig.logs();
        Pcsc pcsc;
        ASSERT_TRUE(pcsc.establish(60s)) << rig.logs();
        ASSERT_TRUE(pcsc.waitCard(true, 60s)) << rig.logs();
        // opensc-tool sends each -s APDU in order on reader 0 and prints every reply.
        Process tool({"opensc-tool", "-r", "0", "-s", "00A404000AA0000004910000000101", "-s",
                      "00A404000AA00000006203010D0101", "-s", "00F0400400"},
                     dir / "tool.out", dir / "tool.err");
        auto status = tool.wait(30s);
        ASSERT_TRUE(status);
        // The tool is expected to exit 0 even though one of its APDUs got 0x6A82.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(dir / "tool.err");
        std::string out = readFile(dir / "tool.out");
        EXPECT_NE(out.find("SW1=0x6A, SW2=0x82"), std::string::npos) << out;  // current AID absent
        EXPECT_NE(out.find("1A 01 01"), std::string::npos) << out;            // legacy AID, display
        EXPECT_NE(out.find("SW1=0x90, SW2=0x00"), std::string::npos) << out;
    });
}

TEST(KeysimPcscCard, StartsEjectedAndWaitsForPcscd)
{
    runIsolated([] {
        TempDir dir;
        // keysim first, pcscd later: the card keeps trying to reach vpcd.
        Process keysim({KEYSIM_PROGRAM, "--state", dir / "card", "--vpcd", std::to_string(kVpcdPort), "--ejected",
                        "--control", dir / "ctl"},
                       dir / "keysim.out", dir / "keysim.err");
        ASSERT_TRUE(waitReady(dir / "keysim.out", 60s));
        EXPECT_EQ(controlCommand(dir / "ctl", "status"), "ok ejected");
        // Inserting needs no reader; the card only reports connected once pcscd is up.
        EXPECT_EQ(controlCommand(dir / "ctl", "insert"), "ok inserted");
        ::mkdir((dir / "conf").c_str(), 0700);
        // Same content as CardRig writes; the two must stay in step for the reader name and port
        // to match.
        std::ofstream(dir / "conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << kVpcdPort
                                         << "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID "
                                         << kVpcdPort << "\n";
        Process pcscd({pcscdProgram(), "-f", "-c", dir / "conf"}, dir / "pcscd.out", dir / "pcscd.err");
        Pcsc pcsc;
        ASSERT_TRUE(pcsc.establish(60s));
        EXPECT_TRUE(pcsc.waitCard(true, 60s)) << readFile(dir / "keysim.err");
        // connected joins the status only after vpcd and keysim have met.
        EXPECT_EQ(controlCommand(dir / "ctl", "status"), "ok inserted connected");
    });
}

}  // namespace
}  // namespace keysim::test
