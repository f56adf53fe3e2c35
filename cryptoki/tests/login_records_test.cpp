// The user's two records as the module writes and reads them: what one
// module instance writes, a fresh one reads; a stale public copy is
// rewritten at login; a record too large to read is never mistaken for an
// empty one; outside hosts list what the records hold.
#include <string.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include "UserContainer.h"
}

#include "login_rig.h"

using namespace logintest;

namespace {

CK_OBJECT_CLASS dataClass = CKO_DATA;

// label=value of every data object the session lists.
std::set<std::string> dataObjects(LoginRig &rig, CK_SESSION_HANDLE s)
{
    std::set<std::string> seen;
    std::vector<CK_ATTRIBUTE> search{{CKA_CLASS, &dataClass, sizeof dataClass}};
    for (CK_OBJECT_HANDLE h : rig.find(s, search)) {
        char label[256], value[256];
        CK_ATTRIBUTE a[2] = {{CKA_LABEL, label, sizeof label}, {CKA_VALUE, value, sizeof value}};
        EXPECT_EQ(rig.module()->C_GetAttributeValue(s, h, a, 2), CKR_OK);
        seen.insert(std::string(label, a[0].ulValueLen) + "=" + std::string(value, a[1].ulValueLen));
    }
    return seen;
}

using GetPublicTokenData = CK_RV (*)(CK_ULONG, UserContainer **);
using ResetPubInfo = CK_RV (*)();

// The version the module's public copy carries (-1: none; -2: the call failed).
long publicVersion(LoginRig &rig)
{
    auto get = rig.module().symbol<GetPublicTokenData>("C_GetPublicTokenData");
    UserContainer *c = nullptr;
    if (!get || get(0, &c) != CKR_OK || !c)
        return -2;
    return c->version ? *c->version : -1;
}

}  // namespace

TEST(CryptokiRecords, WhatOneModuleWritesAFreshOneReads)
{
    runWithRig([](LoginRig &rig) {
        CK_SESSION_HANDLE s = rig.openAndLogin();
        ASSERT_EQ(createData(rig, s, "first", "alpha"), CKR_OK);
        ASSERT_EQ(createData(rig, s, "second", "beta"), CKR_OK);
        auto full = rig.record(kFullRecord), shown = rig.record(kPublicRecord);
        ASSERT_TRUE(full && shown);
        // Stored encrypted: neither the labels nor the values are readable.
        EXPECT_EQ(full->find("alpha"), std::string::npos);
        EXPECT_EQ(full->size() % 16, 0u);
        EXPECT_EQ(shown->size() % 16, 0u);

        ASSERT_TRUE(rig.restartModule());
        // The public copy, read without a login, carries the change counter
        // of the last write: one per change, and one for the first login,
        // which found no public copy and wrote both.
        EXPECT_EQ(publicVersion(rig), 3);
        s = rig.openSession();
        EXPECT_TRUE(dataObjects(rig, s).empty()) << "data objects are only in the full record";
        ASSERT_EQ(rig.login(s), CKR_OK) << rig.logs();
        EXPECT_EQ(dataObjects(rig, s), (std::set<std::string>{"first=alpha", "second=beta"}));
        // Reading changes neither record (the public copy was current).
        EXPECT_EQ(rig.record(kFullRecord), full);
        EXPECT_EQ(rig.record(kPublicRecord), shown);

        // Removing one writes both again, and the next module sees that too.
        std::vector<CK_ATTRIBUTE> search{{CKA_CLASS, &dataClass, sizeof dataClass}};
        auto handles = rig.find(s, search);
        ASSERT_EQ(handles.size(), 2u);
        ASSERT_EQ(rig.module()->C_DestroyObject(s, handles[0]), CKR_OK);
        EXPECT_NE(rig.record(kFullRecord), full);
        ASSERT_TRUE(rig.restartModule());
        EXPECT_EQ(publicVersion(rig), 4);
        s = rig.openAndLogin();
        EXPECT_EQ(dataObjects(rig, s).size(), 1u);
        EXPECT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiRecords, StalePublicCopyIsRewrittenAtLogin)
{
    runWithRig([](LoginRig &rig) {
        CK_SESSION_HANDLE s = rig.openAndLogin();
        ASSERT_EQ(createData(rig, s, "a", "1"), CKR_OK);
        auto old = rig.record(kPublicRecord);
        ASSERT_TRUE(old);
        ASSERT_EQ(createData(rig, s, "b", "2"), CKR_OK);
        // The public copy falls behind the full record (version 2 against 3).
        ASSERT_TRUE(rig.setRecord(kPublicRecord, *old));

        ASSERT_TRUE(rig.restartModule());
        EXPECT_EQ(publicVersion(rig), 2);
        s = rig.openAndLogin();
        auto rewritten = rig.record(kPublicRecord);
        ASSERT_TRUE(rewritten);
        EXPECT_NE(*rewritten, *old) << "the stale copy was written again";
        ASSERT_TRUE(rig.restartModule());
        EXPECT_EQ(publicVersion(rig), 4) << "both records carry the counter of that write";
        s = rig.openAndLogin();
        EXPECT_EQ(dataObjects(rig, s), (std::set<std::string>{"a=1", "b=2"}));
        EXPECT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiRecords, RecordTooLargeToReadIsNeverTakenAsEmpty)
{
    runWithRig([](LoginRig &rig) {
        // More than any read of the key service carries.
        std::string huge(2 * 1024 * 1024 + 16, '\0');
        for (size_t i = 0; i < huge.size(); ++i)
            huge[i] = static_cast<char>(i * 131 + (i >> 9));
        ASSERT_TRUE(rig.setRecord(kFullRecord, huge));
        ASSERT_TRUE(rig.setRecord(kPublicRecord, huge));

        auto reset = rig.module().symbol<ResetPubInfo>("C_ResetPubInfo");
        ASSERT_NE(reset, nullptr);
        ASSERT_EQ(reset(), CKR_OK);
        EXPECT_EQ(publicVersion(rig), -2) << "the public copy cannot be read";

        CK_SESSION_HANDLE s = rig.openSession();
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_NE(rig.login(s), CKR_OK) << "an unreadable record is not an empty container";
            CK_SESSION_INFO info{};
            ASSERT_EQ(rig.module()->C_GetSessionInfo(s, &info), CKR_OK);
            EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
            // Nothing can be added that would replace the stored records.
            EXPECT_EQ(createData(rig, s, "x", "y"), CKR_USER_NOT_LOGGED_IN);
        }
        EXPECT_EQ(rig.record(kFullRecord), huge);
        EXPECT_EQ(rig.record(kPublicRecord), huge);
        EXPECT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);
    });
}

TEST(CryptokiRecords, Pkcs11ToolListsWhatTheRecordsHold)
{
    runWithRig([](LoginRig &rig) {
        CK_SESSION_HANDLE s = rig.openAndLogin();
        ASSERT_EQ(createData(rig, s, "halvane-note", "written by the module"), CKR_OK);
        ASSERT_EQ(rig.module()->C_Finalize(nullptr), CKR_OK);

        std::string out;
        const std::string module = CRYPTOKI_MODULE;
        ASSERT_EQ(rig.runTool({"pkcs11-tool", "--module", module, "--login", "--pin", kPin, "-O"}, &out), 0) << out;
        EXPECT_NE(out.find("Data object"), std::string::npos) << out;
        EXPECT_NE(out.find("halvane-note"), std::string::npos) << out;

        // Without a login the data object stays hidden.
        ASSERT_EQ(rig.runTool({"pkcs11-tool", "--module", module, "-O"}, &out), 0) << out;
        EXPECT_EQ(out.find("halvane-note"), std::string::npos) << out;

        // A wrong code is refused as such.
        EXPECT_NE(rig.runTool({"pkcs11-tool", "--module", module, "--login", "--pin", "wrong", "-O"}, &out), 0);
        EXPECT_NE(out.find("CKR_PIN_INVALID"), std::string::npos) << out;
        EXPECT_EQ(out.find("halvane-note"), std::string::npos) << out;
    });
}

TEST(CryptokiRecords, LabelAndIdChangesAreStoredWithTheEntry)
{
    runLoginIsolated([](const std::string &home) {
        std::string out;
        std::ofstream(home + "/cert.cfg") << "cn = \"Halvane label test\"\nserial = 9\nexpiration_days = 30\n";
        ASSERT_EQ(halvane::test::runProgram({"/usr/bin/certtool", "--generate-privkey", "--key-type", "rsa", "--bits",
                                             "2048", "--outfile", home + "/key.pem"},
                                            "", &out),
                  0)
            << out;
        ASSERT_EQ(halvane::test::runProgram({"/usr/bin/certtool", "--generate-self-signed", "--load-privkey",
                                             home + "/key.pem", "--template", home + "/cert.cfg", "--outder",
                                             "--outfile", home + "/cert.der"},
                                            "", &out),
                  0)
            << out;
        std::string der = pcsctest::readFile(home + "/cert.der");

        LoginRig rig;
        ASSERT_TRUE(rig.start());
        auto &m = rig.module();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_OBJECT_HANDLE cert = 0;
        ASSERT_EQ(createCertificate(rig, s, std::string("\x01\x02\x03", 3), "before", der, &cert), CKR_OK)
            << rig.logs();
        auto before = rig.record(kFullRecord);

        // Only CKA_ID and CKA_LABEL change an entry; anything else is
        // refused, but what could be applied is applied and stored.
        char renamed[] = "after";
        unsigned char newId[] = {9, 9};
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE change[] = {
            {CKA_LABEL, renamed, sizeof renamed - 1}, {CKA_ID, newId, sizeof newId}, {CKA_PRIVATE, &no, sizeof no}};
        EXPECT_EQ(m->C_SetAttributeValue(s, cert, change, 3), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_NE(rig.record(kFullRecord), before) << "written at once";

        // A read-only session changes nothing.
        CK_SESSION_HANDLE ro = rig.openSession(CKF_SERIAL_SESSION);
        rig.find(ro, {});
        EXPECT_EQ(m->C_SetAttributeValue(ro, cert, change, 1), CKR_SESSION_READ_ONLY);

        ASSERT_TRUE(rig.restartModule());
        s = rig.openSession();
        // The public copy already carries the change, before any login.
        std::vector<CK_ATTRIBUTE> search{{CKA_CLASS, &certClass, sizeof certClass}};
        auto found = rig.find(s, search);
        ASSERT_EQ(found.size(), 1u);
        char got[64];
        unsigned char gotId[16];
        CK_ATTRIBUTE read[] = {{CKA_LABEL, got, sizeof got}, {CKA_ID, gotId, sizeof gotId}};
        ASSERT_EQ(m->C_GetAttributeValue(s, found[0], read, 2), CKR_OK);
        EXPECT_EQ(std::string(got, read[0].ulValueLen), "after");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(gotId), read[1].ulValueLen), std::string("\x09\x09", 2));

        // An empty label brings back the identifier in hexadecimal.
        ASSERT_EQ(rig.login(s), CKR_OK);
        found = rig.find(s, search);
        ASSERT_EQ(found.size(), 1u);
        CK_ATTRIBUTE clear{CKA_LABEL, nullptr, 0};
        EXPECT_EQ(m->C_SetAttributeValue(s, found[0], &clear, 1), CKR_OK);
        ASSERT_TRUE(rig.restartModule());
        s = rig.openAndLogin();
        found = rig.find(s, search);
        ASSERT_EQ(found.size(), 1u);
        CK_ATTRIBUTE readLabel{CKA_LABEL, got, sizeof got};
        ASSERT_EQ(m->C_GetAttributeValue(s, found[0], &readLabel, 1), CKR_OK);
        EXPECT_EQ(std::string(got, readLabel.ulValueLen), "0909");
        EXPECT_EQ(m->C_Finalize(nullptr), CKR_OK);
    });
}
