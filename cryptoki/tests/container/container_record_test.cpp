// The stored records: DER, gzip and AES-128-CBC under the key derived on
// the Tessivo key (simulated in the process), the fallback for records
// without compression, and failures that must end cleanly, without any key
// slot created or deleted.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/gzip.h>
#include <crypto++/modes.h>

#include <gtest/gtest.h>
#include <halvane/temp_dir.h>

#include "ContainerCrypto.h"
#include "container_test_support.h"
#include "platform/prefs.h"

namespace {

using namespace containertest;
namespace cc = cryptoki::container;

// P1 values of the key-store command, counted through sentKeyCommands. Record handling must never
// send a deletion, and an import only when the derivation first needs its slot.
constexpr unsigned char kDeleteKey = 0x34;
constexpr unsigned char kImportKey = 0x36;

// A container large and repetitive enough for gzip to shrink it. It holds both entry kinds with
// big blobs, a label, a data object, version 12 and the default msroots.
void fillSample(UserContainer_t &c)
{
    StorageContainer_t *e = addCertificate(c, 1, {0x0a, 0xff}, Bytes(300, 0x30), Bytes(200, 0x77));
    e->label = newOctets(text("sample"));
    addRsaPair(c, 2, {0x02}, Bytes(256, 0xc5), {0x01, 0x00, 0x01}, Bytes(600, 0x55));
    c.nextID = 3;
    c.version = static_cast<long *>(std::calloc(1, sizeof(long)));
    *c.version = 12;
    addDataObject(c, text("note"), text("payload"));
    c.msroots = newOctets(Bytes(cryptoki::kDefaultMsroots, cryptoki::kDefaultMsroots + 37));
}

// Derives the 16-byte container key on the simulated key from the 64-byte seed. The tests can then
// encrypt or decrypt records without going through the record code.
Bytes containerKey(VXTokenContext ctx, const cc::KeySeed &seed)
{
    Bytes key(16);
    EXPECT_EQ(vxtoken_deriveKey(ctx, seed.data(), 64, key.data(), 16), 0u);
    return key;
}

// AES-128-CBC with PKCS #7 padding of plain, IV the first 16 seed bytes.
Bytes encryptRaw(const Bytes &key, const Bytes &plain, const cc::KeySeed &seed = cc::defaultKeySeed())
{
    // The cipher reads a block's worth, 16 bytes, of IV from the seed pointer, so only the seed's
    // first 16 bytes become the IV.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), seed.data());
    std::string out;
    // StreamTransformationFilter pads with PKCS #7 by default. The output is therefore always
    // whole blocks, and one full block for empty input.
    CryptoPP::StringSource(plain.data(), plain.size(), true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out)));
    return Bytes(out.begin(), out.end());
}

Bytes gzip(const Bytes &plain)
{
    std::string out;
    // Produces a standard gzip stream, used to build records with the same layers by hand.
    CryptoPP::StringSource(plain.data(), plain.size(), true, new CryptoPP::Gzip(new CryptoPP::StringSink(out)));
    return Bytes(out.begin(), out.end());
}

unsigned long decode(VXTokenContext ctx, const Bytes &record, UserContainer_t *into)
{
    return decodeContainer(reinterpret_cast<const char *>(record.data()), record.size(), ctx, into);
}

// Compares bytes with a value-initialised container, so any member left set after a failed decode
// shows here.
bool isZeroed(const UserContainer_t *c)
{
    UserContainer_t zero{};
    return std::memcmp(c, &zero, sizeof zero) == 0;
}

// Runs body in a child process with its own, empty settings folder; the
// child's failures fail the test.
void inOwnSettings(const std::function<void()> &body)
{
    // The folder belongs to the parent and outlives the child. It is removed only after waitpid
    // has the child's status.
    const halvane::test::TempDir folder("p11-container");
    const std::string &dir = folder.path();
    // Forking keeps the setenv and any settings written inside the child, away from other tests in
    // this process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        body();
        // _Exit skips gtest teardown and static destructors in the child. The exit status alone
        // carries whether any expectation failed.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A crash or signal in the child shows as not exited and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

// Writes the seed setting and flushes it to the settings store, so a following loadKeySeed sees
// the new value.
void storeSeedSetting(const std::string &value)
{
    halvane::prefs::Domain settings(cc::kSettingsDomain);
    settings.setString(cc::kKeySeedSetting, value);
    ASSERT_TRUE(settings.synchronize());
}

// Encodes on the simulated key, then checks the record's shape: whole AES blocks, smaller than the
// DER because of gzip, and every card transaction start matched by an end.
TEST(ContainerRecord, RoundTripOnTheKey)
{
    KeyContext key;
    ContainerValue c;
    fillSample(*c.get());
    Buffer record;
    ASSERT_EQ(encodeContainer(&record.data, &record.length, key, c.get()), 0u);
    EXPECT_GT(record.length, 0u);
    EXPECT_EQ(record.length % 16, 0u);
    EXPECT_LT(record.length, derOf(c.get()).size()) << "repetitive content compresses";
    EXPECT_EQ(key.token().cardStarts, key.token().cardEnds) << "the transaction is closed again";

    ContainerValue back;
    ASSERT_EQ(decode(key, record.bytes(), back.get()), 0u);
    // Comparing through DER checks every member at once instead of field by field.
    EXPECT_EQ(derOf(back.get()), derOf(c.get()));
    EXPECT_EQ(key.sentKeyCommands(kDeleteKey), 0u);
}

// An empty container still yields padding, so the record is at least one 16-byte block.
TEST(ContainerRecord, EmptyContainerMakesAtLeastOneBlock)
{
    KeyContext key;
    ContainerValue c;
    Buffer record;
    ASSERT_EQ(encodeContainer(&record.data, &record.length, key, c.get()), 0u);
    EXPECT_GE(record.length, 16u);
    EXPECT_EQ(record.length % 16, 0u);
    ContainerValue back;
    ASSERT_EQ(decode(key, record.bytes(), back.get()), 0u);
    EXPECT_EQ(back->data.list.count, 0);
}

// Pins the stored layering without the library's decode path: derived key, IV from the seed,
// AES-CBC, then gzip around the DER.
TEST(ContainerRecord, StoredFormIsGzipUnderTheDerivedKey)
{
    KeyContext key;
    ContainerValue c;
    fillSample(*c.get());
    Buffer record;
    ASSERT_EQ(encodeContainer(&record.data, &record.length, key, c.get()), 0u);

    // Taken apart with nothing of the library but the derivation.
    Bytes k = containerKey(key, cc::defaultKeySeed());
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(k.data(), k.size(), cc::defaultKeySeed().data());
    std::string compressed;
    CryptoPP::StringSource(reinterpret_cast<const unsigned char *>(record.data), record.length, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(compressed)));
    // 18 bytes is the smallest gzip stream: a 10-byte header and an 8-byte trailer.
    ASSERT_GE(compressed.size(), 18u);
    // 1f 8b is the gzip magic, and the third byte names the compression method.
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    EXPECT_EQ(static_cast<unsigned char>(compressed[2]), 0x08) << "deflate";
    std::string plain;
    CryptoPP::StringSource(compressed, true, new CryptoPP::Gunzip(new CryptoPP::StringSink(plain)));
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), derOf(c.get()));
}

// A record this module wrote, kept as bytes: the stored format must stay
// readable by every later build (built-in seed, simulated key's derivation).
// Plaintext: the empty container with nextID 7 and version 3.
const char *const kStoredRecord = "e6e27f0909b650b2f4a0a52b52cba729a12bf84b6c0b3b074f7db8820baa8212"
                                  "bbc6e1fd6163fd93f1371f59024f5a52";

// A change to the seed, the key derivation, the IV choice or the layering makes this decode fail.
TEST(ContainerRecord, ReadsARecordWrittenEarlier)
{
    KeyContext key;
    ContainerValue back;
    ASSERT_EQ(decode(key, hexBytes(kStoredRecord), back.get()), 0u);
    EXPECT_EQ(back->data.list.count, 0);
    EXPECT_EQ(back->nextID, 7);
    ASSERT_NE(back->version, nullptr);
    EXPECT_EQ(*back->version, 3);
}

// Records that are encrypted DER with no gzip layer must still decode. Sizes 0 and 4000 give a
// short record and one that spans many blocks.
TEST(ContainerRecord, RecordWithoutCompressionReadsThroughTheFallback)
{
    KeyContext key;
    Bytes k = containerKey(key, cc::defaultKeySeed());
    for (std::size_t blobSize : {std::size_t{0}, std::size_t{4000}}) {
        SCOPED_TRACE(blobSize);
        ContainerValue c;
        addCertificate(*c.get(), 1, {0x01}, Bytes(blobSize, 0x42), {});
        c->nextID = 2;
        Bytes der = derOf(c.get());
        ContainerValue back;
        // encryptRaw skips gzip, so only the fallback path can read this plaintext.
        ASSERT_EQ(decode(key, encryptRaw(k, der), back.get()), 0u);
        EXPECT_EQ(derOf(back.get()), der);
    }
    EXPECT_EQ(key.sentKeyCommands(kDeleteKey), 0u);
}

// A few kilobytes of stored record must not inflate without bound: the
// gzip layer stops at its limit, and the whole record is refused.
TEST(ContainerRecord, InflationStopsAtTheLimit)
{
    // A fixed key and IV bypass the derivation, so sealRecord and openRecord are tested on their
    // own.
    const std::uint8_t key[cc::kKeySize] = {1, 2, 3};
    const std::uint8_t iv[cc::kIvSize] = {4, 5, 6};
    auto sealedZeros = [&](std::size_t size) {
        Bytes zeros(size, 0);
        return cc::sealRecord(key, iv, zeros.data(), zeros.size());
    };
    halvane::SecretBytes plain;
    // Zeros compress very well, so even a record that inflates to kMaxInflatedSize stays below 64
    // KiB.
    halvane::SecretBytes atLimit = sealedZeros(cc::kMaxInflatedSize);
    ASSERT_LT(atLimit.size(), 64u * 1024);
    // Inflating to exactly the limit is still accepted.
    ASSERT_TRUE(cc::openRecord(key, iv, atLimit.data(), atLimit.size(), plain));
    EXPECT_EQ(plain.size(), cc::kMaxInflatedSize);

    halvane::SecretBytes over = sealedZeros(cc::kMaxInflatedSize + 1);
    // One byte over the limit fails, and plain is left empty instead of holding partial output.
    EXPECT_FALSE(cc::openRecord(key, iv, over.data(), over.size(), plain));
    EXPECT_EQ(plain.size(), 0u);
}

// A gzip stream that inflates to more than 64 MiB must be refused, and nothing may be left in the
// target.
TEST(ContainerRecord, CompressedBombIsADecodeError)
{
    KeyContext key;
    Bytes k = containerKey(key, cc::defaultKeySeed());
    // A valid container's DER followed by 64 MiB of zeros.
    ContainerValue c;
    c->nextID = 1;
    Bytes bomb = derOf(c.get());
    // Zeros after valid DER compress into a record under 256 KiB while inflating past 64 MiB.
    bomb.resize(bomb.size() + 64u * 1024 * 1024, 0);
    Bytes record = encryptRaw(k, gzip(bomb));
    // Releases the 64 MiB buffer before decoding, so the test does not hold it alongside the
    // decoder's output.
    bomb.clear();
    bomb.shrink_to_fit();
    ASSERT_LT(record.size(), 256u * 1024);
    ContainerValue back;
    EXPECT_EQ(decode(key, record, back.get()), 5u);
    EXPECT_TRUE(isZeroed(back.get()));
}

// Records sealed under a foreign key must fail to decode, with and without gzip. The key's slots,
// imports and deletions must stay exactly as they were.
TEST(ContainerRecord, RecordFromAnotherKeyFailsWithoutTouchingKeySlots)
{
    KeyContext key;
    ContainerValue c;
    fillSample(*c.get());
    Bytes der = derOf(c.get());
    // The first decode makes the derivation's own slot; every later one
    // finds it again.
    containerKey(key, cc::defaultKeySeed());
    Bytes slotsBefore = key.slotList();
    std::size_t importsBefore = key.sentKeyCommands(kImportKey);

    Bytes otherKey(16, 0x5a);
    // Both layerings are tried, so the path for records without compression is also checked
    // against a wrong key.
    for (const Bytes &record : {encryptRaw(otherKey, gzip(der)), encryptRaw(otherKey, der)}) {
        ContainerValue back;
        EXPECT_EQ(decode(key, record, back.get()), 5u);
        EXPECT_TRUE(isZeroed(back.get()));
    }
    EXPECT_EQ(key.sentKeyCommands(kDeleteKey), 0u) << "no key slot deleted";
    EXPECT_EQ(key.sentKeyCommands(kImportKey), importsBefore) << "no key slot created";
    EXPECT_EQ(key.slotList(), slotsBefore);
}

// A named change to a valid record. The name becomes the test suffix and the printed parameter.
struct Damage {
    const char *name;
    std::function<Bytes(Bytes)> apply;
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class DamagedRecord : public ::testing::TestWithParam<Damage> {};

// Each damage is applied to a freshly encoded record. Every case must return 5, leave the target
// zeroed and delete no slot.
TEST_P(DamagedRecord, FailsCleanly)
{
    KeyContext key;
    ContainerValue c;
    fillSample(*c.get());
    Buffer record;
    ASSERT_EQ(encodeContainer(&record.data, &record.length, key, c.get()), 0u);

    ContainerValue back;
    EXPECT_EQ(decode(key, GetParam().apply(record.bytes()), back.get()), 5u);
    EXPECT_TRUE(isZeroed(back.get()));
    EXPECT_EQ(key.sentKeyCommands(kDeleteKey), 0u);
}

// Keeps the first n bytes. No case passes an n larger than the record.
Bytes cut(Bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

// The cases cover truncation on and off block boundaries, flipped bits in the first, middle and
// last blocks (the last breaks the padding), and an extra block copied from the start.
INSTANTIATE_TEST_SUITE_P(Records, DamagedRecord,
                         ::testing::Values(Damage{"empty", [](Bytes) { return Bytes{}; }},
                                           Damage{"one_byte", [](Bytes b) { return cut(b, 1); }},
                                           Damage{"first_block_only", [](Bytes b) { return cut(b, 16); }},
                                           Damage{"last_block_missing", [](Bytes b) { return cut(b, b.size() - 16); }},
                                           Damage{"not_a_block_multiple", [](Bytes b) { return cut(b, b.size() - 3); }},
                                           Damage{"padding_garbled",
                                                  [](Bytes b) {
                                                      b[b.size() - 1] ^= 0x5c;
                                                      return b;
                                                  }},
                                           Damage{"header_garbled",
                                                  [](Bytes b) {
                                                      b[0] ^= 0x01;
                                                      return b;
                                                  }},
                                           Damage{"middle_garbled",
                                                  [](Bytes b) {
                                                      b[b.size() / 2] ^= 0xff;
                                                      return b;
                                                  }},
                                           Damage{"block_appended",
                                                  [](Bytes b) {
                                                      // Appending a copy of the first block keeps the
                                                      // length a block multiple, so the failure cannot
                                                      // come from the size alone.
                                                      b.insert(b.end(), b.begin(), b.begin() + 16);
                                                      return b;
                                                  }}),
                         [](const ::testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

// Plaintexts that decrypt cleanly but are empty, not DER, or valid gzip of non-DER must all be
// refused.
TEST(ContainerRecord, GarbageThatDecryptsIsRefusedByTheDecoder)
{
    KeyContext key;
    Bytes k = containerKey(key, cc::defaultKeySeed());
    for (const Bytes &plain : {Bytes{}, text("not a container"), gzip(text("not a container either"))}) {
        ContainerValue back;
        EXPECT_EQ(decode(key, encryptRaw(k, plain), back.get()), 5u);
        EXPECT_TRUE(isZeroed(back.get()));
    }
}

// A fresh context with no token cannot derive a key. Encoding returns 0x30 and hands out no
// buffer, and decoding returns 5.
TEST(ContainerRecord, WithoutAKeyNothingIsDerived)
{
    VXTokenContext ctx = vxtoken_getContext();
    ContainerValue c;
    Buffer record;
    EXPECT_EQ(encodeContainer(&record.data, &record.length, ctx, c.get()), 0x30u);
    EXPECT_EQ(record.data, nullptr);
    ContainerValue back;
    Bytes some(32, 0x11);
    EXPECT_EQ(decode(ctx, some, back.get()), 5u);
    EXPECT_TRUE(isZeroed(back.get()));
    vxtoken_releaseContext(ctx);

    // deadContext gives the same code.
    EXPECT_EQ(encodeContainer(&record.data, &record.length, deadContext, c.get()), 0x30u);
}

TEST(ContainerRecord, ArgumentCodes)
{
    KeyContext key;
    ContainerValue c;
    Buffer record;
    // A null container gives 0x20, and a null output pointer or a null decode target gives 7.
    EXPECT_EQ(encodeContainer(&record.data, &record.length, key, nullptr), 0x20u);
    EXPECT_EQ(encodeContainer(nullptr, &record.length, key, c.get()), 7u);
    EXPECT_EQ(decodeContainer("x", 1, key, nullptr), 7u);
}

TEST(ContainerKeySeed, ComesFromTheSettingWhenSet)
{
    // In an empty settings folder the seed is the built-in one. Storing that same seed as hex
    // changes nothing. Storing another seed changes both key and IV, so earlier records no longer
    // decode and new ones use the new seed.
    inOwnSettings([] {
        cc::KeySeed seed{};
        ASSERT_TRUE(cc::loadKeySeed(seed));
        EXPECT_EQ(seed, cc::defaultKeySeed()) << "without the setting";

        KeyContext key;
        ContainerValue c;
        fillSample(*c.get());
        Buffer underDefault;
        ASSERT_EQ(encodeContainer(&underDefault.data, &underDefault.length, key, c.get()), 0u);

        // The same value written out as the setting reads the same records.
        storeSeedSetting(halvane::hex::encode(cc::defaultKeySeed().data(), cc::kSeedSize));
        {
            ContainerValue back;
            EXPECT_EQ(decode(key, underDefault.bytes(), back.get()), 0u);
        }

        // Another value: a different container key and IV.
        cc::KeySeed other{};
        for (std::size_t i = 0; i < other.size(); ++i)
            other[i] = static_cast<std::uint8_t>(0xA0 + i);
        storeSeedSetting(halvane::hex::encode(other.data(), other.size()));
        ASSERT_TRUE(cc::loadKeySeed(seed));
        EXPECT_EQ(seed, other);
        {
            ContainerValue back;
            EXPECT_EQ(decode(key, underDefault.bytes(), back.get()), 5u);
        }
        Buffer underOther;
        ASSERT_EQ(encodeContainer(&underOther.data, &underOther.length, key, c.get()), 0u);
        {
            Bytes k = containerKey(key, other);
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(k.data(), k.size(), other.data());
            std::string compressed;
            CryptoPP::StringSource(
                reinterpret_cast<const unsigned char *>(underOther.data), underOther.length, true,
                new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(compressed)));
            // A wrong IV garbles the first block and a wrong key garbles every block, so gzip
            // magic at the start shows that both came from the new seed.
            EXPECT_EQ(static_cast<unsigned char>(compressed.at(0)), 0x1f);
        }
        {
            ContainerValue back;
            EXPECT_EQ(decode(key, underOther.bytes(), back.get()), 0u);
        }
    });
}

TEST(ContainerKeySeed, UnusableSettingStopsEverything)
{
    inOwnSettings([] {
        // Three unusable settings: one byte, 128 characters that are not hex, and 130 hex digits,
        // one byte too many. Each makes loadKeySeed fail and stops encoding and decoding before
        // any command reaches the key.
        for (const std::string &value : {std::string("00"), std::string(128, 'g'), std::string(130, '0')}) {
            storeSeedSetting(value);
            cc::KeySeed seed{};
            EXPECT_FALSE(cc::loadKeySeed(seed));
            KeyContext key;
            ContainerValue c;
            Buffer record;
            EXPECT_EQ(encodeContainer(&record.data, &record.length, key, c.get()), 5u);
            ContainerValue back;
            EXPECT_EQ(decode(key, Bytes(32, 0), back.get()), 5u);
            EXPECT_TRUE(key.token().sent.empty()) << "nothing derived from an unusable seed";
        }
    });
}

}  // namespace
