// Helpers for the tests of signatures, decryption and keys made on the key:
// files in a test folder, public keys handed to openssl, DigestInfo values.
#ifndef CRYPTOKI_TESTS_CRYPTO_SUPPORT_H
#define CRYPTOKI_TESTS_CRYPTO_SUPPORT_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/temp_dir.h>

#include "login_rig.h"

namespace cryptotest {

using Bytes = std::vector<unsigned char>;

// A case's scratch folder for the tools' files, removed when the case ends,
// passed or failed.
struct TempFolder : halvane::test::TempDir {
    TempFolder() : halvane::test::TempDir("cryptoki-crypto") {}
};

inline void writeFile(const std::string &path, const Bytes &data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes attribute(CK_FUNCTION_LIST *p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK)
        return {};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (p11->C_GetAttributeValue(s, h, &a, 1) != CKR_OK)
        return {};
    value.resize(a.ulValueLen);
    return value;
}

// Writes the RSA public key (m, e) of a public-key object as a PEM file
// openssl reads; the path, or "" on failure.
inline std::string publicKeyPem(logintest::LoginRig &rig, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE publicKey,
                                const std::string &folder)
{
    Bytes m = attribute(rig.module().list(), s, publicKey, CKA_MODULUS);
    Bytes e = attribute(rig.module().list(), s, publicKey, CKA_PUBLIC_EXPONENT);
    if (m.empty() || e.empty())
        return "";
    std::string conf = folder + "/spki.conf";
    std::ofstream(conf) << "asn1=SEQUENCE:spki\n[spki]\nalgorithm=SEQUENCE:alg\npubkey=BITWRAP,SEQUENCE:key\n"
                        << "[alg]\nalgorithm=OID:rsaEncryption\nparameter=NULL\n"
                        << "[key]\nn=INTEGER:0x" << halvane::test::hexOf(m) << "\ne=INTEGER:0x"
                        << halvane::test::hexOf(e) << "\n";
    std::string out;
    if (rig.runTool({"openssl", "asn1parse", "-genconf", conf, "-out", folder + "/pub.der", "-noout"}, &out) != 0)
        return "";
    std::string pem = folder + "/pub.pem";
    if (rig.runTool({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", folder + "/pub.der", "-out", pem}, &out) !=
        0)
        return "";
    return pem;
}

// The DigestInfo of SHA-1 or SHA-256 over a file, made by openssl.
inline Bytes digestInfo(logintest::LoginRig &rig, const std::string &digest, const std::string &file,
                        const std::string &folder)
{
    std::string out;
    std::string raw = folder + "/digest.bin";
    if (rig.runTool({"openssl", "dgst", "-" + digest, "-binary", "-out", raw, file}, &out) != 0)
        return {};
    Bytes prefix = digest == "sha1"
        ? Bytes{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}
        : Bytes{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes value = readBytes(raw);
    prefix.insert(prefix.end(), value.begin(), value.end());
    return prefix;
}

// The private and public key handles of the entry with this CKA_ID.
inline bool findPair(logintest::LoginRig &rig, CK_SESSION_HANDLE s, const Bytes &id, CK_OBJECT_HANDLE *privateKey,
                     CK_OBJECT_HANDLE *publicKey)
{
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    auto one = [&](CK_OBJECT_CLASS *c) {
        auto found =
            rig.find(s, {{CKA_CLASS, c, sizeof *c}, {CKA_ID, const_cast<unsigned char *>(id.data()), id.size()}});
        return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
    };
    *privateKey = one(&privateClass);
    *publicKey = one(&publicClass);
    return *privateKey != CK_INVALID_HANDLE && *publicKey != CK_INVALID_HANDLE;
}

// How many lines of the key's log carry the text.
inline int countInLog(const std::string &log, const std::string &text)
{
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

}  // namespace cryptotest

#endif
