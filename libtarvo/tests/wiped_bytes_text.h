// The library keeps file keys, the path key and plaintext tails in wiped
// buffers; the tests compare them with texts.
#pragma once

#include <string>

#include "platform/secret_bytes.h"

inline std::string asText(const halvane::SecretBytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

inline halvane::SecretBytes asBytes(const std::string &text) { return halvane::SecretBytes(text.begin(), text.end()); }

inline const char *asChars(const halvane::SecretBytes &bytes) { return reinterpret_cast<const char *>(bytes.data()); }
