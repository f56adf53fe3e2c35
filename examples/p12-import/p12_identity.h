// The identity of a PKCS #12 file in the form the PKCS#11 module imports:
// the certificate in DER, the RSA key as unsigned big-endian CRT components,
// and the file's friendly name as the label.
#ifndef P12_IMPORT_P12_IDENTITY_H
#define P12_IMPORT_P12_IDENTITY_H

#include <string>
#include <vector>

#include "platform/secret_bytes.h"

namespace p12import {

// Bytes wiped when they go (key components and passwords).
using SecretBytes = halvane::SecretBytes;

struct Identity {
    std::string label;                       // friendly name, may be empty
    std::vector<unsigned char> certificate;  // DER
    SecretBytes n, e, p, q, dP, dQ, qInv;
};

enum class ParseResult {
    kOk,
    kNotPkcs12,      // not a PKCS #12 structure
    kWrongPassword,  // the MAC or the decryption failed
    kNoIdentity,     // no certificate with its private key
    kNotRsa,         // the key is not an RSA key with CRT components
};

// Reads an identity from the bytes of a PKCS #12 file; *message says why
// it failed.
ParseResult parseIdentity(const std::vector<unsigned char> &file, const char *password, Identity *out,
                          std::string *message);

}  // namespace p12import

#endif
