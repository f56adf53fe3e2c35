// An access code the user chose to keep: it lives in the desktop keyring,
// never in the settings, and is read into a wiped buffer only when it is
// about to be used.
#ifndef TARVO_STORED_ACCESS_CODE_H
#define TARVO_STORED_ACCESS_CODE_H

#include "platform/secret_text.h"

#include <string>

class TarvoStoredAccessCode {
public:
    static constexpr const char *kSchema = "com.vexlor.VexlorTarvo.AccessCode";

    // The code of the user the application runs as.
    TarvoStoredAccessCode();
    explicit TarvoStoredAccessCode(std::string account) : account_(std::move(account)) {}

    // The stored code into out, none when there is none or the keyring cannot
    // be reached (logged as a warning, without the code).
    void load(halvane::SecretText &out) const;
    bool save(const char *code) const;
    bool forget() const;

private:
    std::string account_;
};

#endif
