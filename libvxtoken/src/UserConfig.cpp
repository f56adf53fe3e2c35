#include "UserConfig.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "FileStorage.h"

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

void UserConfig::setVar(const char *name, const char *value)
{
    storage_->setVar(name, value);
}

void UserConfig::setBoolVar(const char *name, bool value)
{
    setVar(name, value ? "yes" : "no");
}

bool UserConfig::getBoolVar(const char *name, bool defaultValue)
{
    char *value = storage_->getVar(name);
    if (value == nullptr)
        return defaultValue;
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

void UserConfig::setUseSsl(bool on)
{
    setBoolVar("useSsl", on);
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseKey(const char *text, uint8_t *key, size_t length)
{
    if (strlen(text) != 2 * length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        int high = hexDigit(text[2 * i]);
        int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        key[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace

bool UserConfig::getNewVerifierKey(uint8_t (&key)[newVerifierKeyLength])
{
    char *value = storage_->getVar(newVerifierKeyName);
    bool ok;
    if (value == nullptr || value[0] == '\0') {
        ok = parseKey(defaultNewVerifierKeyHex, key, sizeof key);
    } else {
        ok = parseKey(value, key, sizeof key);
    }
    if (value != nullptr) {
        explicit_bzero(value, strlen(value));
        free(value);
    }
    if (!ok)
        explicit_bzero(key, sizeof key);
    return ok;
}

} // namespace vxtoken
