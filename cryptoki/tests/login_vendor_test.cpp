// The module's own exports as the dashboard calls them around a login:
// handing in the access code, listing the public copy without a login,
// removing an entry, dropping the public copy; and the module without
// dialogs.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include "StorageContainer.h"
#include "UserContainer.h"
#include "X509Pair.h"
}

#include "login_rig.h"

using namespace logintest;

namespace {

using GetPublicTokenData = CK_RV (*)(CK_ULONG, UserContainer **);
using ResetPubInfo = CK_RV (*)();
using SetTokenPassword = CK_RV (*)(CK_ULONG, const char *, CK_ULONG);
using GetAvailableTokensCount = CK_ULONG (*)();
using RemoveContainerByID = CK_RV (*)(CK_ULONG, unsigned char *, CK_ULONG);

struct Vendor {
    GetPublicTokenData getPublicTokenData;
    ResetPubInfo resetPubInfo;
    SetTokenPassword setTokenPassword;
    GetAvailableTokensCount availableTokens;
    RemoveContainerByID removeContainerByID;

    explicit Vendor(cktest::LoadedModule &m)
        : getPublicTokenData(m.symbol<GetPublicTokenData>("C_GetPublicTokenData")),
          resetPubInfo(m.symbol<ResetPubInfo>("C_ResetPubInfo")),
          setTokenPassword(m.symbol<SetTokenPassword>("C_SetTokenPassword")),
          availableTokens(m.symbol<GetAvailableTokensCount>("C_GetAvailableTokensCount")),
          removeContainerByID(m.symbol<RemoveContainerByID>("C_RemoveContainerByID"))
    {}
    bool ok() const
    {
        return getPublicTokenData && resetPubInfo && setTokenPassword && availableTokens && removeContainerByID;
    }
};

// A self-signed certificate (DER) made for the test with GnuTLS' certtool.
std::string makeCertificate(const std::string &dir)
{
    std::ofstream(dir + "/cert.cfg") << "cn = \"Halvane test user\"\nserial = 7\nexpiration_days = 30\n"
                                     << "signing_key\nencryption_key\ntls_www_client\n";
    std::string out;
    if (halvane::test::runProgram({"/usr/bin/certtool", "--generate-privkey", "--key-type", "rsa", "--bits", "2048",
                                   "--outfile", dir + "/key.pem"},
                                  "", &out) != 0)
        return "";
    if (halvane::test::runProgram({"/usr/bin/certtool", "--generate-self-signed", "--load-privkey", dir + "/key.pem",
                                   "--template", dir + "/cert.cfg", "--outder", "--outfile", dir + "/cert.der"},
                                  "", &out) != 0)
        return "";
    return pcsctest::readFile(dir + "/cert.der");
}

// What the dashboard's certificate list reads of one element.
struct Element {
    int kind;
    std::string pkcsId, certificate, privateKey;
};

std::vector<Element> walk(const UserContainer *c)
{
    std::vector<Element> elements;
    for (int i = 0; i < c->data.list.count; ++i) {
        const StorageContainer *e = c->data.list.array[i];
        Element out{static_cast<int>(e->data.present),
                    std::string(reinterpret_cast<char *>(e->pkcsID.buf), e->pkcsID.size), "", ""};
        if (e->data.present == StorageItem_PR_x509pair) {
            const X509Pair_t &pair = e->data.choice.x509pair;
            out.certificate.assign(reinterpret_cast<char *>(pair.certDer.buf), pair.certDer.size);
            out.privateKey.assign(reinterpret_cast<char *>(pair.privateKey.buf), pair.privateKey.size);
        }
        elements.push_back(out);
    }
    return elements;
}

CK_RV dashboardLogin(LoginRig &rig, Vendor &v, CK_SESSION_HANDLE session, const std::string &code)
{
    if (CK_RV rv = v.setTokenPassword(0, code.data(), code.size()); rv != CKR_OK)
        return rv;
    std::string copy = code;
    return rig.module()->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
}

}  // namespace

TEST(CryptokiDashboard, ListsAndRemovesCertificatesAsTheDashboardDoes)
{
    runLoginIsolated([](const std::string &home) {
        std::string der = makeCertificate(home);
        ASSERT_FALSE(der.empty()) << "certtool could not make a certificate";
        LoginRig rig;
        ASSERT_TRUE(rig.start());
        auto &m = rig.module();
        Vendor v(m);
        ASSERT_TRUE(v.ok());

        // Argument checks come before anything else.
        UserContainer *c = nullptr;
        EXPECT_EQ(v.getPublicTokenData(1, &c), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(v.getPublicTokenData(0, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(v.setTokenPassword(1, kPin, strlen(kPin)), CKR_SLOT_ID_INVALID);

        // A certificate on the key, put there with the standard calls.
        unsigned char id[] = {0xC0, 0xFF, 0xEE, 0x01};
        const std::string idText(reinterpret_cast<char *>(id), sizeof id);
        {
            CK_SESSION_HANDLE s = rig.openAndLogin();
            ASSERT_EQ(createCertificate(rig, s, idText, "test user", der), CKR_OK) << rig.logs();
            ASSERT_EQ(m->C_Logout(s), CKR_OK);
            ASSERT_EQ(m->C_CloseSession(s), CKR_OK);
        }

        // The list, as the dashboard reads it after a fresh start of the module
        // (loaded again: its exports are looked up again).
        ASSERT_TRUE(rig.restartModule());
        v = Vendor(m);
        EXPECT_EQ(v.availableTokens(), 1u);
        ASSERT_EQ(v.getPublicTokenData(0, &c), CKR_OK);
        ASSERT_NE(c, nullptr);
        auto elements = walk(c);
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_EQ(elements[0].kind, StorageItem_PR_x509pair);
        EXPECT_EQ(elements[0].pkcsId, idText);
        EXPECT_EQ(elements[0].certificate, der);
        EXPECT_TRUE(elements[0].privateKey.empty()) << "the public copy carries no key";
        // Dropping the public copy makes the next call read it again.
        EXPECT_EQ(v.resetPubInfo(), CKR_OK);
        ASSERT_EQ(v.getPublicTokenData(0, &c), CKR_OK);
        EXPECT_EQ(walk(c).size(), 1u);

        // A wrong code handed in the dashboard's way is refused by the login.
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(m->C_OpenSession(1, 0, nullptr, nullptr, &session), CKR_OK);
        EXPECT_EQ(dashboardLogin(rig, v, session, "Tessivo-0000"), CKR_PIN_INVALID);
        EXPECT_EQ(v.removeContainerByID(0, id, sizeof id), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(m->C_Logout(session), CKR_OK);

        // The removal: open, hand in the code, log in, remove, log out, close.
        ASSERT_EQ(dashboardLogin(rig, v, session, kPin), CKR_OK) << rig.logs();
        EXPECT_EQ(v.removeContainerByID(0, id, sizeof id), CKR_OK);
        EXPECT_EQ(m->C_Logout(session), CKR_OK);
        EXPECT_EQ(m->C_CloseSession(session), CKR_OK);
        // The list follows at once, and a fresh module reads the same.
        ASSERT_EQ(v.getPublicTokenData(0, &c), CKR_OK);
        EXPECT_TRUE(walk(c).empty());
        ASSERT_TRUE(rig.restartModule());
        v = Vendor(m);
        ASSERT_EQ(v.getPublicTokenData(0, &c), CKR_OK);
        EXPECT_TRUE(walk(c).empty());
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(v.getPublicTokenData(0, &c), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(v.getPublicTokenData(1, &c), CKR_SLOT_ID_INVALID) << "the index is checked first";
    });
}

TEST(CryptokiDashboard, HandedInCodeServesOneLoginOnly)
{
    runWithRig([](LoginRig &rig) {
        auto &m = rig.module();
        Vendor v(m);
        ASSERT_TRUE(v.ok());
        CK_SESSION_HANDLE s = rig.openSession();

        // An empty PIN takes the code handed in before...
        ASSERT_EQ(v.setTokenPassword(0, kPin, strlen(kPin)), CKR_OK);
        EXPECT_EQ(m->C_Login(s, CKU_USER, nullptr, 0), CKR_OK) << rig.logs();
        EXPECT_EQ(m->C_Logout(s), CKR_OK);
        // ...for that one login: it does not answer the key service later.
        EXPECT_NE(m->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);

        // A code handed in and then a login with another PIN: the PIN counts,
        // and the handed-in code is gone afterwards as well.
        ASSERT_EQ(v.setTokenPassword(0, kPin, strlen(kPin)), CKR_OK);
        EXPECT_EQ(rig.login(s, "Tessivo-0000"), CKR_PIN_INVALID);
        EXPECT_NE(m->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);

        // A pulled key takes a handed-in code with it.
        ASSERT_EQ(v.setTokenPassword(0, kPin, strlen(kPin)), CKR_OK);
        ASSERT_TRUE(rig.key().eject());
        ASSERT_TRUE(rig.key().insert());
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        ASSERT_TRUE(cktest::waitUntil(
            [&] {
                count = 1;
                CK_SESSION_HANDLE probe = 0;
                if (m->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1)
                    return false;
                if (m->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &probe) != CKR_OK)
                    return false;
                s = probe;
                return true;
            },
            15s));
        EXPECT_NE(m->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
        EXPECT_EQ(rig.login(s), CKR_OK);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiDashboard, WithoutDialogsTheModuleAnswersByItself)
{
    runLoginIsolated([](const std::string &) {
        // As the dashboard starts NSS modutil: no dialogs, and no display.
        setenv("VEXLOR_CRYPTOKI_NO_GUI", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        LoginRig rig;
        ASSERT_TRUE(rig.start());
        auto &m = rig.module();
        CK_SESSION_HANDLE s = rig.openSession();
        // No code at all: the key service's question is declined at once,
        // nothing waits for a user.
        auto started = std::chrono::steady_clock::now();
        EXPECT_NE(m->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // The PIN of the call is the answer.
        EXPECT_EQ(rig.login(s), CKR_OK) << rig.logs();
        CK_SESSION_INFO info{};
        ASSERT_EQ(m->C_GetSessionInfo(s, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}
