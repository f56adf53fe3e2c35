// C_Login and C_Logout against a simulated key and front end: the access
// code is proven by the key service, the user's records are read and
// written, and sessions follow the login state.
#include <string.h>

#include <string>
#include <vector>

#include "login_rig.h"

using namespace logintest;

namespace {

std::string attribute(LoginRig &rig, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    char buffer[512];
    CK_ATTRIBUTE a{type, buffer, sizeof buffer};
    if (rig.module()->C_GetAttributeValue(s, h, &a, 1) != CKR_OK)
        return "<unreadable>";
    return std::string(buffer, a.ulValueLen);
}

CK_STATE state(LoginRig &rig, CK_SESSION_HANDLE s)
{
    CK_SESSION_INFO info{};
    EXPECT_EQ(rig.module()->C_GetSessionInfo(s, &info), CKR_OK);
    return info.state;
}

bool contains(const std::vector<CK_OBJECT_HANDLE> &handles, CK_OBJECT_HANDLE h)
{
    for (CK_OBJECT_HANDLE x : handles)
        if (x == h)
            return true;
    return false;
}

}  // namespace

TEST(CryptokiLogin, RightCodeShowsPrivateObjectsAndLogoutHidesThem)
{
    runWithRig([](LoginRig &rig) {
        auto &m = rig.module();
        CK_SESSION_HANDLE rw = rig.openSession();
        CK_SESSION_HANDLE ro = rig.openSession(CKF_SERIAL_SESSION);
        EXPECT_EQ(state(rig, rw), CKS_RW_PUBLIC_SESSION);

        // One user and no security officer: refused before anything else.
        std::string pin = kPin;
        EXPECT_EQ(m->C_Login(rw, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
                  CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(m->C_Login(999, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
                  CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(state(rig, rw), CKS_RW_PUBLIC_SESSION);

        ASSERT_EQ(rig.login(rw), CKR_OK) << rig.logs();
        // Every session of the slot moves to its user state.
        EXPECT_EQ(state(rig, rw), CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(state(rig, ro), CKS_RO_USER_FUNCTIONS);
        // A session opened while logged in starts in the user state.
        CK_SESSION_HANDLE later = rig.openSession(CKF_SERIAL_SESSION);
        EXPECT_EQ(state(rig, later), CKS_RO_USER_FUNCTIONS);

        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(createData(rig, rw, "note", "kept on the key service", &h), CKR_OK);
        EXPECT_EQ(h, 0x9000u);
        auto all = rig.find(ro, {});
        EXPECT_TRUE(contains(all, 0x9000)) << "the data object";
        EXPECT_TRUE(contains(all, 17)) << "the user key shows to the logged-in user";
        EXPECT_EQ(attribute(rig, ro, 0x9000, CKA_VALUE), "kept on the key service");

        // A search ended half-way lists nothing afterwards, the key's own
        // keys included.
        ASSERT_EQ(m->C_FindObjectsInit(ro, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE first = 0;
        CK_ULONG n = 0;
        ASSERT_EQ(m->C_FindObjects(ro, &first, 1, &n), CKR_OK);
        EXPECT_EQ(n, 1u);
        ASSERT_EQ(m->C_FindObjectsFinal(ro), CKR_OK);
        n = 99;
        EXPECT_EQ(m->C_FindObjects(ro, &first, 1, &n), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(n, 0u);

        ASSERT_EQ(m->C_Logout(ro), CKR_OK);
        EXPECT_EQ(state(rig, rw), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(state(rig, ro), CKS_RO_PUBLIC_SESSION);
        all = rig.find(rw, {});
        EXPECT_FALSE(contains(all, 0x9000));
        EXPECT_FALSE(contains(all, 17));
        // A handle found before the logout no longer reads.
        char buffer[64];
        CK_ATTRIBUTE a{CKA_VALUE, buffer, sizeof buffer};
        EXPECT_NE(m->C_GetAttributeValue(rw, 0x9000, &a, 1), CKR_OK);
        CK_OBJECT_HANDLE other = 0;
        EXPECT_EQ(createData(rig, rw, "late", "x", &other), CKR_USER_NOT_LOGGED_IN);
        // Logging out twice is harmless.
        EXPECT_EQ(m->C_Logout(rw), CKR_OK);
        EXPECT_EQ(m->C_Logout(12345), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiLogin, WrongCodeIsRefusedAndWritesNothing)
{
    runWithRig([](LoginRig &rig) {
        auto &m = rig.module();
        CK_SESSION_HANDLE s = rig.openSession();
        EXPECT_EQ(rig.login(s, "not the code"), CKR_PIN_INVALID) << rig.logs();
        EXPECT_EQ(state(rig, s), CKS_RW_PUBLIC_SESSION);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(createData(rig, s, "note", "v", &h), CKR_USER_NOT_LOGGED_IN);
        EXPECT_FALSE(rig.record(kFullRecord)) << "nothing was written";
        EXPECT_FALSE(rig.record(kPublicRecord)) << "nothing was written";

        // Each login proves its own code: a wrong one after a good one
        // fails and leaves the slot logged out.
        ASSERT_EQ(rig.login(s), CKR_OK) << rig.logs();
        ASSERT_EQ(createData(rig, s, "note", "v", &h), CKR_OK);
        auto full = rig.record(kFullRecord);
        ASSERT_TRUE(full);
        EXPECT_EQ(rig.login(s, "Tessivo-4712"), CKR_PIN_INVALID);
        EXPECT_EQ(state(rig, s), CKS_RW_PUBLIC_SESSION);
        EXPECT_FALSE(contains(rig.find(s, {}), 0x9000));
        EXPECT_EQ(rig.record(kFullRecord), full) << "a failed login changes no record";
        // An empty code with none handed in beforehand is not the code.
        EXPECT_NE(m->C_Login(s, CKU_USER, nullptr, 0), CKR_OK);

        // And the right code still works afterwards; the object is there once.
        ASSERT_EQ(rig.login(s), CKR_OK);
        ASSERT_EQ(rig.login(s), CKR_OK) << "a login while logged in runs again";
        auto all = rig.find(s, {});
        EXPECT_TRUE(contains(all, 0x9000));
        EXPECT_FALSE(contains(all, 0x9001)) << "no entry twice";
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiLogin, UnregisteredUserNeverLogsIn)
{
    runLoginIsolated([](const std::string &) {
        LoginRig::Options options;
        options.enroll = false;
        LoginRig rig(options);
        ASSERT_TRUE(rig.start());
        auto &m = rig.module();
        CK_SESSION_HANDLE s = rig.openSession();
        // Not the first attempt only: no attempt succeeds, whatever the code.
        for (const char *code : {kPin, "anything", kPin}) {
            SCOPED_TRACE(code);
            EXPECT_EQ(rig.login(s, code), CKR_TOKEN_NOT_RECOGNIZED);
            EXPECT_EQ(state(rig, s), CKS_RW_PUBLIC_SESSION);
        }
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(createData(rig, s, "note", "v", &h), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}
