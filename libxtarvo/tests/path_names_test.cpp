// Names the server hands out, encrypted or not, become path components only
// when they are plain names: nothing that climbs, splits or cuts a path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "protocol/paths.h"

extern "C" {
#include "OCTET_STRING.h"
}

namespace {

struct NameCase {
    std::string name;
    bool accepted;
};

// Dots alone are refused only as "." and ".."; "..." and ".hidden" pass. Any slash refuses a name,
// and the last entry keeps its embedded NUL because of its explicit length of 3.
const std::vector<NameCase> kNames = {
    {"Docs", true}, {"...", true},  {".hidden", true}, {"a b", true},    {"..", false},
    {".", false},   {"a/b", false}, {"/", false},      {"../up", false}, {std::string("a\0b", 3), false},
};

TEST(XtarvoPathNames, OnlyPlainNamesBecomeComponents)
{
    const unsigned char value[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    // The key starts with one reference; every path made with it must give its references back
    // when freed, which the refs() check after the loop confirms.
    SecretKey *vaultKey = new SecretKey(value, 16);
    for (const NameCase &c : kNames) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // As stored in the clear.
        OCTET_STRING_t clear{};
        // `clear` only borrows c.name's bytes and is never freed here.
        clear.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(c.name.data()));
        clear.size = static_cast<int>(c.name.size());
        xtarvo_path *p = xtarvo_path_alloc();
        // No key is given, so the name bytes are judged exactly as stored.
        const int plain = xtarvo_path_create(p, xtarvo_path_root, nullptr, &clear, 1, 1, 0, nullptr);
        EXPECT_EQ(plain == 0, c.accepted) << plain;
        // p is freed only on success; a failed creation releases the half-made block itself.
        if (plain == 0) {
            EXPECT_EQ(std::string(xtarvo_path_get_fullpath(p)), "/" + c.name);
            xtarvo_path_free(p);
        }

        // Encrypted under the parent's key.
        OCTET_STRING_t sealed{};
        // The sealed buffer belongs to this test and is freed with std::free at the end of each
        // pass.
        ASSERT_EQ(
            vaultKey->encrypt_data_pc(sealed, reinterpret_cast<const unsigned char *>(c.name.data()), c.name.size()),
            0);
        xtarvo_path *q = xtarvo_path_alloc();
        // The same rule must hold after decryption: a name that decrypts to ".." or "a/b" is
        // refused just like the clear one.
        const int decrypted = xtarvo_path_create(q, xtarvo_path_root, vaultKey, &sealed, 2, 1, 0, nullptr);
        EXPECT_EQ(decrypted == 0, c.accepted) << decrypted;
        if (decrypted == 0) {
            // Only the last component is compared, because its full path hangs under the root with
            // id 2.
            EXPECT_EQ(std::string(xtarvo_path_get_name(q)), c.name);
            xtarvo_path_free(q);
        }
        std::free(sealed.buf);
    }
    EXPECT_EQ(vaultKey->refs(), 1);
    vaultKey->Release();
}

}  // namespace
