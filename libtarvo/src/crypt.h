// Keys held on the key: the wrapping key that wraps and unwraps file keys,
// new file keys from the key's random generator, the path key, and the two
// fixed values these are made from (settings, see keyvalues.cpp).
#pragma once

#include <string>

#include "platform/secret_bytes.h"
#include "vxtoken.h"

namespace tarvo {

// The preferences domain of the library's settings and the two keys in it:
// each value is 40 hex digits (20 bytes). Every installation that shares a
// storage account must use the same values: the wrapped file keys and the
// path key depend on them.
inline constexpr char kSettingsDomain[] = "com.vexlor.tarvo";
inline constexpr char kWrappingValueSetting[] = "keyWrappingValue";
inline constexpr char kPathKeyInputSetting[] = "pathKeyInput";

// The 20-byte value the wrapping key is imported from, and the input the
// path key is derived from: the setting when present, else the built-in
// default. false (with a log line) for a setting that is not 40 hex digits.
bool wrappingKeyValue(std::string &out);
bool pathKeyInput(std::string &out);
// The built-in defaults.
std::string defaultWrappingKeyValue();
std::string defaultPathKeyInput();

// Makes a new 16-byte file key on the key and its wrapped form.
// 0, or -7 / -8 with the last error set.
int newFileKey(halvane::SecretBytes &plain, std::string &wrapped);

}  // namespace tarvo

// The cipher operation of the wrapping key on the key. expectedLength 0
// takes what the key returns. 0 with out set, or -7 / -8.
int tarvo_crypt(JobType job, halvane::SecretBytes &out, unsigned long expectedLength, const char *input,
                unsigned long inputLength, bool retried);
// The plain file key of the stored file at path and its stored size.
int tarvo_getfilekeyandsize(const std::string &path, halvane::SecretBytes &key, unsigned long *storedSize, long sid);
