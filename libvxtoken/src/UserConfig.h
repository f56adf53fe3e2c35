// Process-wide access to the token library's per-user settings.
#ifndef VXTOKEN_SRC_USERCONFIG_H
#define VXTOKEN_SRC_USERCONFIG_H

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

private:
    std::unique_ptr<UserConfigStorage> storage_;
};

} // namespace vxtoken

#endif
