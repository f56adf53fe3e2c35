// Secrets kept in the desktop keyring (the Secret Service on the session
// bus, through libsecret): stored, looked up and removed by one account
// name under a schema of the application. A secret read back lives in
// non-pageable memory of the keyring library until it is copied into a
// wiped buffer and released.
#ifndef HALVANE_PLATFORM_KEYRING_H
#define HALVANE_PLATFORM_KEYRING_H

#include "platform/secret_text.h"

#include <string>

namespace halvane::keyring {

class SecretStore {
public:
    // schema: a dotted name such as "com.example.App.AccessCode".
    explicit SecretStore(std::string schema);

    // Stores (or replaces) the secret of account. False with *error set
    // when the keyring cannot be reached or refuses.
    bool store(const std::string &account, const std::string &label, const char *secret, std::string *error = nullptr);
    // The secret of account into out (none when nothing is stored); false
    // with *error set when the keyring cannot be reached.
    bool lookup(const std::string &account, SecretText &out, std::string *error = nullptr);
    // Removes the secret of account (nothing stored is not an error).
    bool clear(const std::string &account, std::string *error = nullptr);

private:
    std::string schema_;
};

}  // namespace halvane::keyring

#endif
