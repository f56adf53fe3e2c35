/*
 * Reads, stores and removes one account's access code in the desktop keyring under kSchema.
 * Failures are logged as warnings with the keyring's error text; save and forget return false for
 * them.
 */
#include "TarvoStoredAccessCode.h"

#include "TarvoLog.h"

#include "platform/keyring.h"

#include <pwd.h>
#include <unistd.h>

namespace {

std::string currentUser()
{
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    // When the user has no password entry, the numeric user id is used instead, as in "1000".
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(::getuid());
}

}  // namespace

TarvoStoredAccessCode::TarvoStoredAccessCode() : account_(currentUser()) {}

void TarvoStoredAccessCode::load(halvane::SecretText &out) const
{
    std::string error;
    if (!halvane::keyring::SecretStore(kSchema).lookup(account_, out, &error)) {
        // Clears any earlier contents of out, so a failed read leaves no code behind.
        out.clear();
        TLogWarn("Stored access code unavailable: %s", error.c_str());
    }
}

bool TarvoStoredAccessCode::save(const char *code) const
{
    std::string error;
    if (halvane::keyring::SecretStore(kSchema).store(account_, "Vexlor Tarvo access code", code, &error))
        return true;
    TLogWarn("Access code not stored: %s", error.c_str());
    return false;
}

bool TarvoStoredAccessCode::forget() const
{
    std::string error;
    if (halvane::keyring::SecretStore(kSchema).clear(account_, &error))
        return true;
    TLogWarn("Stored access code not removed: %s", error.c_str());
    return false;
}
