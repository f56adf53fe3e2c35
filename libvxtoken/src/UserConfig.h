// Process-wide access to the token library's per-user settings.
#ifndef VXTOKEN_SRC_USERCONFIG_H
#define VXTOKEN_SRC_USERCONFIG_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace vxtoken {

class UserConfigStorage {
public:
    virtual char *getVar(const char *name) = 0;
    virtual int setVar(const char *name, const char *value) = 0;
    virtual ~UserConfigStorage();
};

class UserConfig {
public:
    // Settings kept in the user's settings file.
    UserConfig();
    explicit UserConfig(std::unique_ptr<UserConfigStorage> storage);
    ~UserConfig();

    UserConfig(const UserConfig &) = delete;
    UserConfig &operator=(const UserConfig &) = delete;

    // Created at first use and never destroyed.
    static UserConfig *getInstance();

    // The stored value, else a malloc'd copy of defaultValue, else NULL; the
    // caller frees.
    char *getVar(const char *name, const char *defaultValue);
    void setVar(const char *name, const char *value);
    void setBoolVar(const char *name, bool value);
    // defaultValue when absent or empty, else true exactly for "yes".
    bool getBoolVar(const char *name, bool defaultValue);

    // TLS to the front end stays on unless the user wrote exactly "no": a
    // mistyped or damaged value must not send tickets in the clear.
    bool getUseSsl();
    void setUseSsl(bool on);

    // Setting "newVerifierKey": the AES-256 key, as 64 hex digits, that a new
    // access-code verifier is sealed with when the operation has no proof of
    // a current code to take the key from (setting a first code). The front
    // end must hold the same key. Absent or empty: the default below.
    static constexpr const char *newVerifierKeyName = "newVerifierKey";
    static constexpr size_t newVerifierKeyLength = 32;
    static constexpr const char *defaultNewVerifierKeyHex =
        "bd56fbe81705ccd07047caef18c83da5764d32233a65d084f153736d469b050e";
    // Fills key with the setting's 32 octets; false (key wiped) when the
    // stored value is not exactly 64 hex digits. Its text is wiped after use.
    bool getNewVerifierKey(uint8_t (&key)[newVerifierKeyLength]);

private:
    std::unique_ptr<UserConfigStorage> storage_;
};

}  // namespace vxtoken

#endif
