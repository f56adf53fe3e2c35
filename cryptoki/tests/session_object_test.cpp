// Sessions and the objects that need no login, through the function list of
// the loaded module, with a simulated key in a private pcscd.
#include <stdlib.h>
#include <string.h>

#include <halvane/reader_rig.h>

#include "module_test_support.h"

using namespace cktest;
using pcsctest::ReaderRig;
using pcsctest::runIsolated;

namespace {

// The module up with the key attached; no front end answers (the public
// record cannot be read, so the container shows nothing).
struct Rigged {
    // Declared before module, so the rig is built first and, as members are destroyed in reverse
    // order, torn down only after the module is unloaded.
    ReaderRig rig;
    // Loaded in its constructor; start() checks ok() before any call goes through the function
    // list.
    LoadedModule module;

    // Succeeds only when the rig is ready, the module loaded, C_Initialize with no arguments
    // returned CKR_OK, and exactly one slot with a token is listed. The environment entry is set
    // before any module call is made.
    bool start()
    {
        // Nothing listens there: the key-service calls fail at once.
        setenv("VEXLOR_VADIDI", "127.0.0.1", 1);
        // The short circuit keeps C_Initialize from running when loading failed, since module->
        // would then give a null function list.
        if (!rig.ready() || !module.ok() || module->C_Initialize(nullptr) != CKR_OK)
            return false;
        // A one-entry buffer with count 1: a second present slot would not fit, the call would not
        // return CKR_OK, and start fails. The slot ID is not checked here; the tests use slot 1.
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        return module->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK && count == 1;
    }
    // Opens on slot 1 with no notify callback; a failure is recorded as a non-fatal expectation
    // and 0 comes back as the handle.
    CK_SESSION_HANDLE open(CK_FLAGS flags)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(module->C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // The template is taken by value so its storage outlives the calls. An empty one matches every
    // object the session can see, as the tests below rely on.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> search)
    {
        // With an empty vector data() may be null while the size is 0.
        EXPECT_EQ(module->C_FindObjectsInit(s, search.data(), search.size()), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> all;
        // With three matches the loop gets 2, then 1, then 0, and ends.
        CK_OBJECT_HANDLE h[2];
        CK_ULONG n = 0;
        // Two at a time: the search goes on where it stopped.
        while (module->C_FindObjects(s, h, 2, &n) == CKR_OK && n != 0 && all.size() < 100)
            all.insert(all.end(), h, h + n);
        // Final is always called so no search stays open in the session for the next step of a
        // test.
        EXPECT_EQ(module->C_FindObjectsFinal(s), CKR_OK);
        return all;
    }
};

// Globals because each template needs an address for pValue, which is a non-const pointer.
CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
CK_KEY_TYPE des3 = CKK_DES3;
CK_BBOOL yes = CK_TRUE, no = CK_FALSE;

TEST(CryptokiSessions, HandlesStatesAndClosing)
{
    runIsolated([] {
        Rigged r;
        ASSERT_TRUE(r.start()) << r.rig.logs();
        auto &m = r.module;
        CK_SESSION_HANDLE h = 0;
        // A null handle pointer is refused; slot 2 is not a slot, only 1 is.
        EXPECT_EQ(m->C_OpenSession(1, 0, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(m->C_OpenSession(2, 0, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);

        // No CKF_SERIAL_SESSION needed; handles count from 1.
        struct Case {
            // What C_OpenSession is given, then the state and flags C_GetSessionInfo must report
            // back.
            CK_FLAGS flags;
            CK_STATE state;
            CK_FLAGS infoFlags;
        } cases[] = {
            {0, CKS_RO_PUBLIC_SESSION, 0},
            {CKF_SERIAL_SESSION, CKS_RO_PUBLIC_SESSION, 0},
            {CKF_RW_SESSION, CKS_RW_PUBLIC_SESSION, CKF_RW_SESSION},
            {CKF_RW_SESSION | CKF_SERIAL_SESSION, CKS_RW_PUBLIC_SESSION, CKF_RW_SESSION},
        };
        // Each case opens one more session, so the four cases get handles 1, 2, 3 and 4.
        CK_SESSION_HANDLE expected = 1;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.flags);
            CK_SESSION_HANDLE s = r.open(c.flags);
            EXPECT_EQ(s, expected++);
            CK_SESSION_INFO info;
            // The fill makes any field the module leaves unset show up, e.g. ulDeviceError must
            // come back as 0, not a pattern of 0xAB bytes.
            memset(&info, 0xAB, sizeof info);
            ASSERT_EQ(m->C_GetSessionInfo(s, &info), CKR_OK);
            EXPECT_EQ(info.slotID, 1u);
            EXPECT_EQ(info.state, c.state);
            EXPECT_EQ(info.flags, c.infoFlags);
            EXPECT_EQ(info.ulDeviceError, 0u);
        }
        EXPECT_EQ(m->C_GetSessionInfo(1, nullptr), CKR_ARGUMENTS_BAD);

        // Closing handle 1 twice gives CKR_SESSION_CLOSED the second time, while 99, never handed
        // out, gives CKR_SESSION_HANDLE_INVALID: the module tells issued handles from unknown
        // ones.
        EXPECT_EQ(m->C_CloseSession(1), CKR_OK);
        EXPECT_EQ(m->C_CloseSession(1), CKR_SESSION_CLOSED);
        EXPECT_EQ(m->C_CloseSession(99), CKR_SESSION_HANDLE_INVALID);
        CK_SESSION_INFO info;
        EXPECT_EQ(m->C_GetSessionInfo(1, &info), CKR_SESSION_CLOSED);
        EXPECT_EQ(m->C_GetSessionInfo(2, &info), CKR_OK) << "the others stay";
        // The next handle is never one used before.
        EXPECT_EQ(r.open(0), 5u);

        // The wrong slot is refused and session 2 is checked to be still open.
        EXPECT_EQ(m->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(m->C_GetSessionInfo(2, &info), CKR_OK);
        EXPECT_EQ(m->C_CloseAllSessions(1), CKR_OK);
        // Handles 2, 3, 4 and 5 were all on slot 1, so each is closed.
        for (CK_SESSION_HANDLE s = 2; s <= 5; ++s)
            EXPECT_EQ(m->C_GetSessionInfo(s, &info), CKR_SESSION_CLOSED) << s;
        // Session 3 is closed, so that is reported before the null template matters.
        EXPECT_EQ(m->C_FindObjectsInit(3, nullptr, 0), CKR_SESSION_CLOSED);

        // Pulling the key closes the sessions; none opens without it.
        CK_SESSION_HANDLE s = r.open(CKF_RW_SESSION);
        // Removal is noticed asynchronously, so the close is polled for, every 20 ms for up to 10
        // seconds.
        ASSERT_TRUE(r.rig.eject());
        EXPECT_TRUE(waitUntil([&] { return m->C_GetSessionInfo(s, &info) == CKR_SESSION_CLOSED; }, 10s));
        EXPECT_EQ(m->C_OpenSession(1, 0, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
        // After C_Finalize every call is refused until the module is initialized again.
        EXPECT_EQ(m->C_OpenSession(1, 0, nullptr, nullptr, &h), CKR_CRYPTOKI_NOT_INITIALIZED);
    });
}

TEST(CryptokiObjects, TemporaryKeysAreMadeFoundAndRead)
{
    runIsolated([] {
        Rigged r;
        ASSERT_TRUE(r.start()) << r.rig.logs();
        auto &m = r.module;
        CK_SESSION_HANDLE s = r.open(CKF_RW_SESSION);
        // A fresh session over an empty container finds nothing.
        EXPECT_TRUE(r.find(s, {}).empty()) << "nothing without the container and a login";

        // value1 holds the bytes 1 to 24, value2 sixteen 0x42 bytes, tooLong 65 zero bytes used
        // for sizes the module refuses.
        unsigned char value1[24], value2[16], tooLong[65] = {};
        for (size_t i = 0; i < sizeof value1; ++i)
            value1[i] = static_cast<unsigned char>(i + 1);
        memset(value2, 0x42, sizeof value2);
        // The template is taken by value, so brace lists can be passed straight in.
        auto create = [&](std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE *h) {
            return m->C_CreateObject(s, t.data(), t.size(), h);
        };
        CK_OBJECT_HANDLE h1 = 0, h2 = 0, h = 0;
        // The first key names its type and leaves CKA_TOKEN out; the second sets CKA_TOKEN false
        // and names no key type. Both are session objects.
        ASSERT_EQ(create({{CKA_CLASS, &secretClass, sizeof secretClass},
                          {CKA_KEY_TYPE, &des3, sizeof des3},
                          {CKA_VALUE, value1, sizeof value1}},
                         &h1),
                  CKR_OK);
        ASSERT_EQ(create({{CKA_CLASS, &secretClass, sizeof secretClass},
                          {CKA_TOKEN, &no, 1},
                          {CKA_VALUE, value2, sizeof value2}},
                         &h2),
                  CKR_OK);
        // Temporary objects are numbered from 0x8000 in the order they are made.
        EXPECT_EQ(h1, 0x8000u);
        EXPECT_EQ(h2, 0x8001u);

        CK_OBJECT_CLASS dataClass = CKO_DATA, certClass = CKO_CERTIFICATE;
        char label[] = "note";
        struct Refused {
            const char *name;
            std::vector<CK_ATTRIBUTE> t;
            CK_RV rv;
        } refused[] = {
            {"65-byte value", {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_VALUE, tooLong, 65}}, 0x13},
            {"no value", {{CKA_CLASS, &secretClass, sizeof secretClass}}, CKR_TEMPLATE_INCOMPLETE},
            {"wrapping key",
             {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_VALUE, value2, 16}, {CKA_WRAP, &yes, 1}},
             CKR_ATTRIBUTE_VALUE_INVALID},
            {"class of 9 bytes", {{CKA_CLASS, tooLong, 9}, {CKA_VALUE, value2, 16}}, CKR_ATTRIBUTE_VALUE_INVALID},
            {"token of 2 bytes",
             {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_TOKEN, tooLong, 2}, {CKA_VALUE, value2, 16}},
             CKR_ATTRIBUTE_VALUE_INVALID},
            // Stored objects need the user's login.
            {"token secret key",
             {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value2, 16}},
             CKR_USER_NOT_LOGGED_IN},
            {"data object",
             {{CKA_CLASS, &dataClass, sizeof dataClass},
              {CKA_TOKEN, &yes, 1},
              {CKA_LABEL, label, 4},
              {CKA_VALUE, value2, 16}},
             CKR_USER_NOT_LOGGED_IN},
            {"certificate",
             {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_VALUE, value2, 16}},
             CKR_USER_NOT_LOGGED_IN},
        };
        for (const Refused &c : refused) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(create(c.t, &h), c.rv);
        }
        // A null template together with a null handle pointer.
        EXPECT_EQ(m->C_CreateObject(s, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);

        std::vector<CK_OBJECT_HANDLE> both{0x8000, 0x8001};
        EXPECT_EQ(r.find(s, {}), both);
        // Matching on the value alone picks only the second key.
        EXPECT_EQ(r.find(s, {{CKA_VALUE, value2, sizeof value2}}), std::vector<CK_OBJECT_HANDLE>{0x8001});
        EXPECT_EQ(r.find(s, {{CKA_CLASS, &certClass, sizeof certClass}}), std::vector<CK_OBJECT_HANDLE>{});

        // The size query, a short buffer, an absent attribute, a full read.
        unsigned char out[64];
        CK_KEY_TYPE type = 0;
        // A null pValue asks only for the length; the key type is read in the same call.
        CK_ATTRIBUTE query[] = {{CKA_VALUE, nullptr, 0}, {CKA_KEY_TYPE, &type, sizeof type}};
        ASSERT_EQ(m->C_GetAttributeValue(s, h1, query, 2), CKR_OK);
        EXPECT_EQ(query[0].ulValueLen, sizeof value1);
        EXPECT_EQ(type, CKK_DES3);
        // The value fits 23 bytes, the label is absent, and the key type is read into an 8-byte
        // slot; the call still fills the other entries though it returns
        // CKR_ATTRIBUTE_TYPE_INVALID for the absent one.
        CK_ATTRIBUTE shortRead[] = {{CKA_VALUE, out, 23}, {CKA_LABEL, nullptr, 0}, {CKA_KEY_TYPE, &type, 8}};
        type = 0;
        EXPECT_EQ(m->C_GetAttributeValue(s, h2, shortRead, 3), CKR_ATTRIBUTE_TYPE_INVALID);
        EXPECT_EQ(shortRead[0].ulValueLen, sizeof value2) << "16 bytes fit in 23";
        EXPECT_EQ(shortRead[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(type, CKK_GENERIC_SECRET) << "the default key type";
        // 24 bytes into 23: the call fails and the length is set to CK_UNAVAILABLE_INFORMATION
        // rather than the needed size.
        CK_ATTRIBUTE tooSmall{CKA_VALUE, out, 23};
        EXPECT_EQ(m->C_GetAttributeValue(s, h1, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        CK_ATTRIBUTE full{CKA_VALUE, out, sizeof out};
        ASSERT_EQ(m->C_GetAttributeValue(s, h1, &full, 1), CKR_OK);
        EXPECT_EQ(std::vector<unsigned char>(out, out + full.ulValueLen),
                  std::vector<unsigned char>(value1, value1 + sizeof value1));

        // Handles never handed out, changes and removal without a login.
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        // 256 and 17 were never handed out, and 0x8002 is the next temporary handle after the two
        // made.
        EXPECT_EQ(m->C_GetAttributeValue(s, 256, &a, 1), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(m->C_GetAttributeValue(s, 17, &a, 1), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(m->C_GetAttributeValue(s, 0x8002, &a, 1), CKR_OBJECT_HANDLE_INVALID);
        CK_ATTRIBUTE newLabel{CKA_LABEL, label, 4};
        EXPECT_EQ(m->C_SetAttributeValue(s, h1, &newLabel, 1), CKR_SESSION_READ_ONLY);
        EXPECT_EQ(m->C_DestroyObject(s, 17), CKR_OBJECT_HANDLE_INVALID);

        // Temporary keys outlive the key's removal; sessions do not.
        ASSERT_TRUE(r.rig.eject());
        CK_SESSION_INFO info;
        ASSERT_TRUE(waitUntil([&] { return m->C_GetSessionInfo(s, &info) == CKR_SESSION_CLOSED; }, 10s));
        ASSERT_TRUE(r.rig.insert());
        CK_SESSION_HANDLE again = 0;
        // The reinserted key is noticed asynchronously, so opening is retried until it succeeds.
        ASSERT_TRUE(waitUntil([&] { return m->C_OpenSession(1, 0, nullptr, nullptr, &again) == CKR_OK; }, 10s));
        // The earlier full read set ulValueLen to 24; it is reset to the whole buffer.
        full.ulValueLen = sizeof out;
        EXPECT_EQ(m->C_GetAttributeValue(again, h1, &full, 1), CKR_OK);
        // h1 and both handles still name the same keys from a session opened after reinsertion.
        EXPECT_EQ(r.find(again, {}), both);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiObjects, ASessionDropsTheTemporaryKeysItMadeWithoutALogin)
{
    runIsolated([] {
        Rigged r;
        ASSERT_TRUE(r.start()) << r.rig.logs();
        auto &m = r.module;
        // A read-only session may make and drop temporary keys too.
        CK_SESSION_HANDLE mine = r.open(0);
        CK_SESSION_HANDLE theirs = r.open(CKF_RW_SESSION);
        // Each key gets one fill byte so valueOf can tell them apart by their first byte.
        auto create = [&](CK_SESSION_HANDLE s, unsigned char fill) {
            unsigned char value[16];
            memset(value, fill, sizeof value);
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_VALUE, value, sizeof value}};
            CK_OBJECT_HANDLE h = 0;
            EXPECT_EQ(m->C_CreateObject(s, t, 2, &h), CKR_OK);
            return h;
        };
        auto valueOf = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
            unsigned char value[64] = {};
            CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
            // Returns 0 when the read fails, which none of the fill bytes equal.
            return m->C_GetAttributeValue(s, h, &a, 1) == CKR_OK ? value[0] : 0;
        };
        // Handles come from one sequence shared by all sessions: 0x8000 and 0x8002 are mine's,
        // 0x8001 is theirs.
        ASSERT_EQ(create(mine, 0xA1), 0x8000u);
        ASSERT_EQ(create(theirs, 0xB2), 0x8001u);
        ASSERT_EQ(create(mine, 0xC3), 0x8002u);

        // Without a login, only the session that made a key drops it.
        EXPECT_EQ(m->C_DestroyObject(theirs, 0x8000), CKR_OBJECT_HANDLE_INVALID);
        ASSERT_EQ(m->C_DestroyObject(mine, 0x8000), CKR_OK);
        // The others moved up one place; their old handles are void until
        // they are found again.
        EXPECT_EQ(m->C_DestroyObject(mine, 0x8001), CKR_OBJECT_HANDLE_INVALID);
        // After 0x8000 went, the 0xB2 key sits at 0x8000 and the 0xC3 key at 0x8001: handles
        // follow positions in the list.
        std::vector<CK_OBJECT_HANDLE> two{0x8000, 0x8001};
        ASSERT_EQ(r.find(mine, {}), two);
        EXPECT_EQ(valueOf(mine, 0x8000), 0xB2);
        EXPECT_EQ(valueOf(mine, 0x8001), 0xC3);
        // 0x8000 is now the 0xB2 key, which theirs made.
        EXPECT_EQ(m->C_DestroyObject(mine, 0x8000), CKR_OBJECT_HANDLE_INVALID) << "made by the other session";
        EXPECT_EQ(m->C_DestroyObject(mine, 0x8001), CKR_OK);
        ASSERT_EQ(r.find(theirs, {}), std::vector<CK_OBJECT_HANDLE>{0x8000});
        EXPECT_EQ(m->C_DestroyObject(theirs, 0x8000), CKR_OK);
        EXPECT_TRUE(r.find(theirs, {}).empty());

        // Made and dropped again and again, they never run out.
        for (int i = 0; i < 5000; ++i) {
            CK_OBJECT_HANDLE h = create(mine, 0x5A);
            ASSERT_EQ(h, 0x8000u) << i;
            ASSERT_EQ(m->C_DestroyObject(mine, h), CKR_OK) << i;
        }
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiObjects, FindObjectsOnlyWithinASearch)
{
    runIsolated([] {
        Rigged r;
        ASSERT_TRUE(r.start()) << r.rig.logs();
        auto &m = r.module;
        CK_SESSION_HANDLE s = r.open(CKF_RW_SESSION);
        // First three bytes set, the rest zero; the same template made twice gives two keys.
        unsigned char value[24] = {1, 2, 3};
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(m->C_CreateObject(s, t, 2, &h), CKR_OK);
        ASSERT_EQ(m->C_CreateObject(s, t, 2, &h), CKR_OK);

        CK_OBJECT_HANDLE found[4] = {};
        // 99 before the call shows that a refused call still sets the count to 0.
        CK_ULONG n = 99;
        EXPECT_EQ(m->C_FindObjects(s, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(m->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);

        // A search stopped half-way leaves nothing for a later call.
        ASSERT_EQ(m->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
        // One of the two keys is taken; Final then drops the other.
        ASSERT_EQ(m->C_FindObjects(s, found, 1, &n), CKR_OK);
        EXPECT_EQ(n, 1u);
        ASSERT_EQ(m->C_FindObjectsFinal(s), CKR_OK);
        n = 99;
        EXPECT_EQ(m->C_FindObjects(s, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(m->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);

        // Each session has its own search.
        CK_SESSION_HANDLE other = r.open(0);
        ASSERT_EQ(m->C_FindObjectsInit(other, nullptr, 0), CKR_OK);
        EXPECT_EQ(m->C_FindObjects(s, found, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(m->C_FindObjects(other, found, 4, &n), CKR_OK);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(m->C_FindObjectsFinal(other), CKR_OK);
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiObjects, TemporaryKeysWorkInTheModuleWithTheMechanismsItOffers)
{
    runIsolated([] {
        Rigged r;
        ASSERT_TRUE(r.start()) << r.rig.logs();
        auto &m = r.module;
        CK_SESSION_HANDLE s = r.open(CKF_RW_SESSION);
        // key24 holds 0x10 to 0x27; key8 is eight zero bytes.
        unsigned char key24[24], key8[8] = {};
        for (size_t i = 0; i < sizeof key24; ++i)
            key24[i] = static_cast<unsigned char>(0x10 + i);
        CK_OBJECT_HANDLE des3Key = 0, shortKey = 0;
        CK_ATTRIBUTE t24[] = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_VALUE, key24, sizeof key24}};
        CK_ATTRIBUTE t8[] = {{CKA_CLASS, &secretClass, sizeof secretClass}, {CKA_VALUE, key8, sizeof key8}};
        ASSERT_EQ(m->C_CreateObject(s, t24, 2, &des3Key), CKR_OK);
        ASSERT_EQ(m->C_CreateObject(s, t8, 2, &shortKey), CKR_OK);

        enum Op { kEncrypt, kDecrypt, kSign };
        struct Case {
            const char *name;
            Op op;
            CK_MECHANISM_TYPE mechanism;
            CK_OBJECT_HANDLE *key;
            CK_RV rv;
        } cases[] = {
            // Not among the module's mechanisms, or not for this operation.
            {"unknown for encryption", kEncrypt, 0x301, &des3Key, CKR_MECHANISM_INVALID},
            {"unknown for decryption", kDecrypt, 0x301, &des3Key, CKR_MECHANISM_INVALID},
            {"unknown for signing", kSign, 0x301, &des3Key, CKR_MECHANISM_INVALID},
            {"key generation to encrypt", kEncrypt, CKM_DES3_KEY_GEN, &des3Key, CKR_MECHANISM_INVALID},
            {"a cipher to sign", kSign, CKM_DES3_CBC, &des3Key, CKR_MECHANISM_INVALID},
            // Offered, but a temporary key cannot sign.
            {"sha1 rsa signature", kSign, CKM_SHA1_RSA_PKCS, &des3Key, CKR_KEY_FUNCTION_NOT_PERMITTED},
            {"raw rsa signature", kSign, CKM_RSA_PKCS, &des3Key, CKR_KEY_FUNCTION_NOT_PERMITTED},
            // Offered, but not what the software cipher does with this key.
            {"rsa with a secret key", kEncrypt, CKM_RSA_PKCS, &des3Key, CKR_ARGUMENTS_BAD},
            {"an 8-byte key", kEncrypt, CKM_DES3_CBC, &shortKey, CKR_ARGUMENTS_BAD},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
            // Picks the init call for the row's operation; none of them is expected to start an
            // operation.
            CK_RV rv = c.op == kEncrypt ? m->C_EncryptInit(s, &mechanism, *c.key)
                : c.op == kDecrypt      ? m->C_DecryptInit(s, &mechanism, *c.key)
                                        : m->C_SignInit(s, &mechanism, *c.key);
            EXPECT_EQ(rv, c.rv);
        }

        // None of them left an operation behind: a cipher the module offers
        // runs, and the key's own numbers come back.
        unsigned char plain[20], cipher[32], back[32];
        memset(plain, 0x61, sizeof plain);
        // CBC with padding pads to a multiple of the 8-byte block, so 20 bytes of plain text give
        // 24 bytes of cipher text, as checked below.
        CK_MECHANISM pad{CKM_DES3_CBC_PAD, nullptr, 0};
        ASSERT_EQ(m->C_EncryptInit(s, &pad, des3Key), CKR_OK);
        CK_ULONG length = sizeof cipher;
        ASSERT_EQ(m->C_Encrypt(s, plain, sizeof plain, cipher, &length), CKR_OK);
        EXPECT_EQ(length, 24u);
        ASSERT_EQ(m->C_DecryptInit(s, &pad, des3Key), CKR_OK);
        CK_ULONG backLength = sizeof back;
        // Decryption removes the 4 bytes of padding and gives back the 20 original bytes.
        ASSERT_EQ(m->C_Decrypt(s, cipher, length, back, &backLength), CKR_OK);
        EXPECT_EQ(std::vector<unsigned char>(back, back + backLength),
                  std::vector<unsigned char>(plain, plain + sizeof plain));
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}

// pkcs11-tool loads the module in its own process and lists objects through a session, with only
// the rig running here.
TEST(CryptokiHosts, Pkcs11ToolListsObjectsThroughASession)
{
    runIsolated([] {
        ReaderRig rig;
        ASSERT_TRUE(rig.ready()) << rig.logs();
        std::string out;
        ASSERT_EQ(
            runHost({"/usr/bin/pkcs11-tool", "--module", CRYPTOKI_MODULE, "-O"}, {"VEXLOR_VADIDI=127.0.0.1"}, &out), 0)
            << out;
        // The tool's first slot must be the module's single slot, whose ID is 1 as elsewhere, and
        // no line may mention an error.
        EXPECT_NE(out.find("Using slot 0 with a present token (0x1)"), std::string::npos) << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
    });
}

}  // namespace
