// The user container as the PKCS#11 module reads it from the key service:
// the input as the decrypted DER (BER decode, re-encode, public copy and
// object templates of every entry), as the gzip stream inside the
// encryption (with the fallback for records without compression), and as
// the ciphertext itself, all under a fixed container key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/modes.h>

#include "Container.h"
#include "ContainerCrypto.h"
#include "Templates.h"
#include "vxlogger.h"

namespace {

const std::uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                               0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const std::uint8_t kIv[16] = {0xfd, 0x4e, 0xfb, 0xff, 0x2a, 0xe6, 0x0b, 0x9c,
                              0xb9, 0x28, 0xed, 0xf8, 0xeb, 0x5e, 0x90, 0x6f};

void templatesOf(UserContainer_t &c)
{
    for (int i = 0; i < c.data.list.count; ++i) {
        StorageContainer_t *entry = c.data.list.array[i];
        CK_ATTRIBUTE *t = nullptr;
        unsigned long n = 0;
        ensureEntryLabel(entry);
        if (makeCertTemplate(entry, &t, &n), t != nullptr)
            freeCertTemplate(t, n);
        t = nullptr;
        if (makeKeyTemplate(entry, &t, &n), t != nullptr)
            freeKeyTemplate(t, n);
        t = nullptr;
        if (makePubKeyTemplate(entry, &t, &n), t != nullptr)
            freePubKeyTemplate(t, n);
    }
    if (c.dataObjects != nullptr) {
        for (int i = 0; i < c.dataObjects->list.count; ++i) {
            CK_ATTRIBUTE *t = nullptr;
            unsigned long n = 0;
            if (makeDataTemplate(c.dataObjects->list.array[i], &t, &n) == 0)
                freeDataTemplate(t, n);
        }
    }
}

void decodedValue(const std::uint8_t *data, std::size_t size)
{
    UserContainer_t c;
    std::memset(&c, 0, sizeof c);
    if (decodeASNContainer(&asn_DEF_UserContainer, &c, reinterpret_cast<const char *>(data), size) == 0) {
        char *der = nullptr;
        unsigned long n = 0;
        // Whatever decodes must encode again, and read back.
        if (encodeASNContainer(&asn_DEF_UserContainer, &c, &der, &n) != 0)
            std::abort();
        UserContainer_t again;
        std::memset(&again, 0, sizeof again);
        if (decodeASNContainer(&asn_DEF_UserContainer, &again, der, n) != 0)
            std::abort();
        freeContainerContents(&again);
        std::free(der);

        UserContainer_t pub;
        std::memset(&pub, 0, sizeof pub);
        buildPublicContainer(&c, 1, &pub);
        freeContainerContents(&pub);
        templatesOf(c);
    }
    freeContainerContents(&c);
}

void storedForms(const std::uint8_t *data, std::size_t size)
{
    halvane::SecretBytes plain;
    // The input as ciphertext.
    cryptoki::container::openRecord(kKey, kIv, data, size, plain);

    // The input as the gzip stream (or bare DER) inside a well-formed
    // encryption.
    std::string cipherText;
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(kKey, sizeof kKey, kIv);
    CryptoPP::StringSource(data, size, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(cipherText)));
    if (cryptoki::container::openRecord(kKey, kIv, reinterpret_cast<const std::uint8_t *>(cipherText.data()),
                                        cipherText.size(), plain))
        decodedValue(plain.data(), plain.size());

    // Sealing is the inverse of opening.
    halvane::SecretBytes sealed = cryptoki::container::sealRecord(kKey, kIv, data, size);
    if (!cryptoki::container::openRecord(kKey, kIv, sealed.data(), sealed.size(), plain) || plain.size() != size ||
        (size > 0 && std::memcmp(plain.data(), data, size) != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Only critical lines: a log line per rejected input would be all the
    // fuzzer measures.
    int level = 0;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    decodedValue(data, size);
    storedForms(data, size);
    return 0;
}
