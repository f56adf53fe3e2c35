// What one signature costs on the key once a user is logged in: the APDUs
// the key answers for C_SignInit + C_Sign after the first signature, read
// from the simulated key's own log.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "crypto_support.h"
#include "login_rig.h"

namespace {

using namespace cryptotest;
using namespace std::chrono_literals;
using logintest::LoginRig;

// One APDU the simulated key answered: its command name and header.
struct Answered {
    std::string command;
    std::string header;
};

// The APDUs keysim logged after `from` ("<COMMAND> CLAINSP1P2 len=N -> SW").
std::vector<Answered> answeredSince(const std::string &log, size_t from)
{
    // keysim's lines start with its name, process and time of day.
    static const std::regex line("^(?:\\S+ [0-9:.]+ )?(.*) ([0-9A-F]{8}) len=[0-9]+ .*-> [0-9A-F]{4}");
    std::vector<Answered> out;
    if (from > log.size())
        return out;
    size_t start = from;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string text = log.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (!std::regex_search(text, m, line))
            continue;
        out.push_back({m[1].str(), m[2].str()});
    }
    return out;
}

std::string describe(const std::vector<Answered> &apdus)
{
    std::string text;
    for (const Answered &a : apdus)
        text += a.command + " " + a.header + "\n";
    return text;
}

CK_RV signOnce(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes &data, Bytes *signature)
{
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    if (CK_RV rv = p11->C_SignInit(s, &sha1, key); rv != CKR_OK)
        return rv;
    signature->assign(512, 0);
    CK_ULONG length = signature->size();
    CK_RV rv = p11->C_Sign(s, const_cast<unsigned char *>(data.data()), data.size(), signature->data(), &length);
    signature->resize(rv == CKR_OK ? length : 0);
    return rv;
}

CK_OBJECT_HANDLE generatePrivateKey(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s)
{
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    EXPECT_EQ(p11->C_GenerateKeyPair(s, &m, nullptr, 0, nullptr, 0, &publicKey, &privateKey), CKR_OK);
    return privateKey;
}

// The APDUs of one signature of `length` bytes when the key's copy of the
// private key is where it was at the last signature of the login: the
// name lookup that confirms it, the selection, the data in 250-byte
// commands and the final command. `keyInfo`: the slot's key information is
// read too (the first operation of a login).
std::vector<std::string> expectedSignature(size_t length, bool keyInfo)
{
    std::vector<std::string> apdus{"FIND BY NAME 00F03A00"};
    if (keyInfo)
        apdus.push_back("KEY INFO");
    apdus.push_back("CIPHER SELECT");
    for (size_t sent = 0; sent < length; sent += 250)
        apdus.push_back("CIPHER PROCESS 00F40002");
    apdus.push_back("CIPHER PROCESS 00F40102");
    return apdus;
}

// The answered APDUs as "COMMAND HEADER", KEY INFO and CIPHER SELECT
// without their header (the slot and algorithm may vary).
std::vector<std::string> shape(const std::vector<Answered> &apdus)
{
    std::vector<std::string> out;
    for (const Answered &a : apdus)
        out.push_back(a.command == "KEY INFO" || a.command == "CIPHER SELECT" ? a.command : a.command + " " + a.header);
    return out;
}

int countCommand(const std::vector<Answered> &apdus, const std::string &command)
{
    int n = 0;
    for (const Answered &a : apdus)
        n += a.command == command ? 1 : 0;
    return n;
}

// Signs and returns what the key answered for it.
std::vector<Answered> signAndRecord(LoginRig &rig, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const Bytes &data,
                                    Bytes *signature)
{
    size_t from = rig.key().keyLog().size();
    EXPECT_EQ(signOnce(rig.module().list(), s, key, data, signature), CKR_OK) << rig.logs();
    return answeredSince(rig.key().keyLog(), from);
}

TEST(SignApdus, EachSignatureOfALoginSendsOnlyTheKeyLookupTheSelectionAndTheData)
{
    logintest::runWithRig([](LoginRig &rig) {
        CK_FUNCTION_LIST *p11 = rig.module().list();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        CK_OBJECT_HANDLE key = generatePrivateKey(p11, s);
        ASSERT_NE(key, CK_INVALID_HANDLE) << rig.logs();

        Bytes data(4096, 'x');
        Bytes first, again;
        std::vector<Answered> cold = signAndRecord(rig, s, key, data, &first);
        EXPECT_EQ(shape(cold), expectedSignature(data.size(), true)) << describe(cold);
        ASSERT_EQ(first.size(), 128u);

        struct Case {
            size_t length;
        } cases[] = {{4096}, {1}, {250}, {251}, {500}, {0}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.length);
            Bytes part(c.length, 'x');
            std::vector<Answered> warm = signAndRecord(rig, s, key, part, &again);
            EXPECT_EQ(shape(warm), expectedSignature(c.length, false)) << describe(warm);
            if (c.length == data.size()) {
                EXPECT_EQ(again, first) << "the same key signed";
            }
        }

        // Another session of the same login uses what the first one learnt.
        CK_SESSION_HANDLE other = rig.openSession();
        std::vector<Answered> second = signAndRecord(rig, other, key, data, &again);
        EXPECT_EQ(shape(second), expectedSignature(data.size(), false)) << describe(second);
        EXPECT_EQ(again, first);
    });
}

TEST(SignApdus, TheKeysSlotIsLearntAgainAfterLogoutRemovalAndAMovedKey)
{
    logintest::runWithRig([](LoginRig &rig) {
        CK_FUNCTION_LIST *p11 = rig.module().list();
        CK_SESSION_HANDLE s = rig.openAndLogin();
        CK_OBJECT_HANDLE key = generatePrivateKey(p11, s);
        ASSERT_NE(key, CK_INVALID_HANDLE) << rig.logs();
        Bytes data(300, 0x5a);
        Bytes first, again;
        std::vector<Answered> apdus = signAndRecord(rig, s, key, data, &first);
        ASSERT_EQ(countCommand(apdus, "KEY INFO"), 1) << describe(apdus);
        apdus = signAndRecord(rig, s, key, data, &again);
        ASSERT_EQ(countCommand(apdus, "KEY INFO"), 0) << describe(apdus);

        // After a logout, the next login reads the slot's key information again.
        ASSERT_EQ(p11->C_Logout(s), CKR_OK);
        ASSERT_EQ(rig.login(s), CKR_OK);
        apdus = signAndRecord(rig, s, key, data, &again);
        EXPECT_EQ(countCommand(apdus, "KEY INFO"), 1) << describe(apdus);
        EXPECT_EQ(again, first);

        // Another program gives the key's slot up behind the module's back:
        // the lookup by name misses, and the stored key is uploaded again.
        std::string slot;
        for (const Answered &a : apdus)
            if (a.command == "CIPHER SELECT")
                slot = a.header.substr(6, 2);
        ASSERT_EQ(slot.size(), 2u) << describe(apdus);
        std::string blankName = "00:F0:37:" + slot + ":14";
        for (int i = 0; i < 20; ++i)
            blankName += ":00";
        std::string out;
        ASSERT_EQ(rig.runTool({"opensc-tool", "-r", "0", "-s", "00:A4:04:00:0A:A0:00:00:04:91:00:00:00:01:01", "-s",
                               blankName, "-s", "00:F0:34:" + slot},
                              &out),
                  0)
            << out;
        apdus = signAndRecord(rig, s, key, data, &again);
        EXPECT_GE(countCommand(apdus, "LOAD FROM BLOB") + countCommand(apdus, "UPLOAD KEY"), 1) << describe(apdus);
        EXPECT_EQ(countCommand(apdus, "KEY INFO"), 1) << describe(apdus);
        EXPECT_EQ(again, first) << "signed with the entry's own key";

        // Out of the reader and back: the key comes back as a new key, whose
        // slots are learnt afresh after the new login.
        apdus = signAndRecord(rig, s, key, data, &again);
        ASSERT_EQ(countCommand(apdus, "KEY INFO"), 0) << describe(apdus);
        ASSERT_TRUE(rig.key().eject()) << rig.logs();
        CK_ULONG count = 1;
        CK_SLOT_ID id = 0;
        ASSERT_TRUE(cktest::waitUntil(
            [&] {
                count = 1;
                return p11->C_GetSlotList(CK_TRUE, &id, &count) == CKR_OK && count == 0;
            },
            15s))
            << "the removal was not noticed";
        ASSERT_TRUE(rig.key().insert()) << rig.logs();
        ASSERT_TRUE(cktest::waitUntil(
            [&] {
                count = 1;
                return p11->C_GetSlotList(CK_TRUE, &id, &count) == CKR_OK && count == 1;
            },
            15s))
            << "the key did not come back";
        CK_SESSION_HANDLE fresh = rig.openAndLogin();
        std::vector<CK_OBJECT_HANDLE> keys = rig.find(fresh, {});
        ASSERT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << "the entry is listed again";
        apdus = signAndRecord(rig, fresh, key, data, &again);
        EXPECT_EQ(countCommand(apdus, "KEY INFO"), 1) << describe(apdus);
        EXPECT_EQ(again, first);
    });
}

}  // namespace
