/*
 * Wraps synchronous libsecret calls. Each of store, lookup and clear builds a SecretSchema from
 * schema_ with a single string attribute named by kAccount. It passes the account as that
 * attribute's value, then hands any GError to failed, which copies the message into *error and
 * frees it.
 */
#include "platform/keyring.h"

#include <libsecret/secret.h>

namespace halvane::keyring {
namespace {

constexpr const char *kAccount = "account";

// libsecret keeps the schema's pointers, so each store holds its own.
SecretSchema makeSchema(const std::string &name)
{
    // Zero-initialised, so unused attribute slots and other fields start out null.
    SecretSchema schema{};
    // Points into schema_, so the schema is only valid while the store lives; each call builds it
    // anew on its own stack.
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends libsecret's attribute list.
    schema.attributes[1] = {nullptr, SecretSchemaAttributeType(0)};
    return schema;
}

// Returns false and leaves *error untouched when there is no GError.
bool failed(GError *gerror, std::string *error)
{
    if (!gerror)
        return false;
    if (error)
        *error = gerror->message ? gerror->message : "keyring error";
    g_error_free(gerror);
    return true;
}

}  // namespace

SecretStore::SecretStore(std::string schema) : schema_(std::move(schema)) {}

bool SecretStore::store(const std::string &account, const std::string &label, const char *secret, std::string *error)
{
    const SecretSchema schema = makeSchema(schema_);
    GError *gerror = nullptr;
    const gboolean ok =
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret ? secret : "", nullptr,
                                   &gerror, kAccount, account.c_str(), nullptr);
    if (failed(gerror, error))
        return false;
    // A refusal without a GError still gets a message.
    if (!ok && error)
        *error = "the keyring refused the secret";
    return ok;
}

bool SecretStore::lookup(const std::string &account, SecretText &out, std::string *error)
{
    const SecretSchema schema = makeSchema(schema_);
    GError *gerror = nullptr;
    gchar *secret =
        secret_password_lookup_nonpageable_sync(&schema, nullptr, &gerror, kAccount, account.c_str(), nullptr);
    // Clearing out on failure means no stale secret survives a lookup that could not reach the
    // keyring.
    if (failed(gerror, error)) {
        out.clear();
        return false;
    }
    // secret is null when nothing is stored, and the tests expect has() to be false afterwards.
    out.assign(secret);
    if (secret)
        secret_password_free(secret);  // wipes its memory
    return true;
}

bool SecretStore::clear(const std::string &account, std::string *error)
{
    const SecretSchema schema = makeSchema(schema_);
    GError *gerror = nullptr;
    secret_password_clear_sync(&schema, nullptr, &gerror, kAccount, account.c_str(), nullptr);
    // Only a GError counts as failure, so clearing an account with nothing stored succeeds.
    return !failed(gerror, error);
}

}  // namespace halvane::keyring
