/*
 * Reads and writes named settings through a pluggable storage, file-backed by default, and reads a
 * few of them in special ways: yes/no flags, the TLS switch and a 32-byte key kept as hex. The
 * storage hands each read value over as a malloc'd string; the wrappers either free it or pass it
 * on to their caller. getInstance returns one shared object, made on the first call.
 */
#include "UserConfig.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "FileStorage.h"
#include "platform/hex.h"

namespace vxtoken {

UserConfigStorage::~UserConfigStorage() = default;

UserConfig::UserConfig() : storage_(std::make_unique<FileStorage>()) {}

UserConfig::UserConfig(std::unique_ptr<UserConfigStorage> storage) : storage_(std::move(storage)) {}

UserConfig::~UserConfig() = default;

UserConfig *UserConfig::getInstance()
{
    // Never destroyed: threads of a host may still read settings while the
    // process exits.
    static UserConfig *const instance = new UserConfig;
    return instance;
}

char *UserConfig::getVar(const char *name, const char *defaultValue)
{
    char *value = storage_->getVar(name);
    if (value != nullptr)
        return value;
    return defaultValue != nullptr ? strdup(defaultValue) : nullptr;
}

void UserConfig::setVar(const char *name, const char *value) { storage_->setVar(name, value); }

void UserConfig::setBoolVar(const char *name, bool value) { setVar(name, value ? "yes" : "no"); }

bool UserConfig::getBoolVar(const char *name, bool defaultValue)
{
    char *value = storage_->getVar(name);
    if (value == nullptr)
        return defaultValue;
    // Anything other than exactly "yes", the empty string included, reads as false.
    bool result = strcmp(value, "yes") == 0;
    free(value);
    return result;
}

bool UserConfig::getUseSsl()
{
    char *value = storage_->getVar("useSsl");
    if (value == nullptr)
        return true;
    bool off = strcmp(value, "no") == 0;
    free(value);
    return !off;
}

void UserConfig::setUseSsl(bool on) { setBoolVar("useSsl", on); }

bool UserConfig::getNewVerifierKey(uint8_t (&key)[newVerifierKeyLength])
{
    char *value = storage_->getVar(newVerifierKeyName);
    bool ok;
    // An absent or empty setting falls back to the built-in default hex text.
    if (value == nullptr || value[0] == '\0') {
        ok = halvane::hex::decodeExact(defaultNewVerifierKeyHex, key, sizeof key);
    } else {
        ok = halvane::hex::decodeExact(value, key, sizeof key);
    }
    if (value != nullptr) {
        // The hex text is wiped before it is freed, so the key's digits do not linger in freed
        // memory.
        explicit_bzero(value, strlen(value));
        free(value);
    }
    if (!ok)
        explicit_bzero(key, sizeof key);
    return ok;
}

}  // namespace vxtoken
