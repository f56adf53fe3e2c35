// Registering the key's owner as a user of the service, and deleting it.
#include <cstdlib>
#include <cstring>

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "requests/users/users.h"

extern "C" {
#include "CreateUserCommandV3.h"
#include "DeleteUserCommand.h"
}

using namespace xtarvo_ops;

namespace {

// The key size asked of the token, and the only modulus size xtarvo_public_key_der accepts.
constexpr unsigned kUserKeyBits = 2048;
constexpr unsigned short kPublicBlobCapacity = 522;
constexpr unsigned short kPrivateCapacity = 1311;

int startAuth(xtarvo_session **s, Xtarvo_Auth *object)
{
    // The object is started with a step that opens authentication; if that fails, the error is
    // logged and XTARVO_E_AUTH_START is returned.
    return start(s, object, [](Xtarvo_Auth *o) -> int {
        if (o->start_auth(Xtarvo_Auth::spname) != 0) {
            XTLOG(XLOG_ERROR, "Error starting authentication gui");
            return XTARVO_E_AUTH_START;
        }
        return 0;
    });
}

}  // namespace

int xtarvo_public_key_der(const unsigned char *blob, size_t length, std::string &der, std::string &why)
{
    // Refuses blobs shorter than the seven header bytes, blobs whose tag is not 4, and blobs whose
    // two-byte bit count is not 2048.
    if (blob == nullptr || length < 7 || blob[0] != 4 || ((blob[1] << 8) | blob[2]) != kUserKeyBits)
        return XTARVO_E_KEY;
    const size_t l1 = (static_cast<size_t>(blob[3]) << 8) | blob[4];
    // Example: a 3-byte exponent gives l1 = 3, so the modulus length sits in bytes 8 and 9. With a
    // 256-byte modulus the blob must be exactly 3 + 256 + 7 = 266 bytes, and any extra or missing
    // byte is refused.
    if (l1 + 7 > length)
        return XTARVO_E_KEY;
    const size_t l2 = (static_cast<size_t>(blob[5 + l1]) << 8) | blob[6 + l1];
    if (l1 + l2 + 7 != length)
        return XTARVO_E_KEY;
    try {
        CryptoPP::RSA::PublicKey key;
        // Initialize takes the modulus first and the exponent second, the reverse of their order
        // in the blob.
        key.Initialize(CryptoPP::Integer(blob + 7 + l1, l2), CryptoPP::Integer(blob + 5, l1));
        CryptoPP::ByteQueue queue;
        key.DEREncode(queue);
        // The DER bytes are drained from the queue into der. A Crypto++ exception puts its message
        // in why and gives XTARVO_E_INTERNAL.
        der.resize(static_cast<size_t>(queue.MaxRetrievable()));
        queue.Get(reinterpret_cast<CryptoPP::byte *>(der.data()), der.size());
    } catch (const std::exception &e) {
        why = e.what();
        return XTARVO_E_INTERNAL;
    }
    return 0;
}

Xtarvo_CreateUser::~Xtarvo_CreateUser()
{
    std::free(credential);
    // The password is wiped before it is freed; the credential is freed as it is.
    if (password)
        std::memset(password, 0, std::strlen(password));
    std::free(password);
}

void Xtarvo_CreateUser::onAuth(const char *ticket)
{
    // After a vault clean-up the authentication runs again: by then the
    // user exists and this is a login.
    if (user_created) {
        Xtarvo_Auth::onAuth(ticket);
        return;
    }
    XTLOG(XLOG_INFO, "Generating a key pair %d bits...", static_cast<int>(kUserKeyBits));
    VXTokenContext ctx = xtarvo_state().ctx;
    unsigned char publicBlob[kPublicBlobCapacity];
    unsigned short publicLength = sizeof publicBlob;
    // publicLength goes in as the buffer's capacity and comes back as the blob's length;
    // privateLength works the same way for the download.
    uint32_t slot = vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, kUserKeyBits, publicBlob,
                                            &publicLength);
    unsigned char privateKey[kPrivateCapacity];
    unsigned short privateLength = sizeof privateKey;
    // A result above 255 from either call counts as failure, which also keeps the slot within the
    // unsigned char that the download takes.
    if (slot > 255 || vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), privateKey, &privateLength) > 255) {
        report_error(XTARVO_E_KEY, "Failed to generate key pair.");
        return;
    }
    std::string der, why;
    int rc = xtarvo_public_key_der(publicBlob, publicLength, der, why);
    // A blob of the wrong shape and a failed encoding are reported separately, the second with the
    // library's message.
    if (rc == XTARVO_E_KEY) {
        report_error(XTARVO_E_KEY, "Generated RSA key format is invalid");
        return;
    }
    if (rc != 0) {
        report_error(XTARVO_E_INTERNAL, "RSA public key parsing and encoding failed: %s", why.c_str());
        return;
    }
    XTLOG(XLOG_DEBUG, "Encoded DER Public key: %ld bytes", static_cast<long>(der.size()));

    CreateUserCommandV3_t command{};
    xtarvo_ops::putText(command.ticket, ticket);
    // With a password, the credential is sent as an LDAP name and password. Without one, as from
    // xtarvo_create_user_by_ticket, the credential text is sent as a user ticket.
    if (password) {
        command.usercred.present = UserCredentials_PR_extcred;
        command.usercred.choice.extcred.present = ExtCredential_PR_ldap;
        LDAP_t &ldap = command.usercred.choice.extcred.choice.ldap;
        xtarvo_ops::putText(ldap.user, credential);
        ldap.password = static_cast<OCTET_STRING_t *>(std::calloc(1, sizeof(OCTET_STRING_t)));
        xtarvo_ops::putText(*ldap.password, password);
    } else {
        command.usercred.present = UserCredentials_PR_userticket;
        xtarvo_ops::putText(command.usercred.choice.userticket, credential);
    }
    xtarvo_ops::putBytes(command.publickey, der.data(), der.size());
    xtarvo_ops::putBytes(command.privatekey, privateKey, privateLength);
    // The stack buffer holding the exported private key is wiped as soon as it has been put into
    // the command.
    std::memset(privateKey, 0, sizeof privateKey);
    rc = send_request(RequestTarvoV3_PR_createuser, &command, sizeof command, ReplyTarvoV3_PR_auth, nullptr);
    // The password and the exported key leave no copy behind.
    if (command.usercred.present == UserCredentials_PR_extcred &&
        command.usercred.choice.extcred.choice.ldap.password) {
        OCTET_STRING_t *secret = command.usercred.choice.extcred.choice.ldap.password;
        std::memset(secret->buf, 0, static_cast<size_t>(secret->size));
    }
    // This wiping runs whether or not the send succeeded, and before resetCommand releases the
    // command's buffers.
    std::memset(command.privatekey.buf, 0, static_cast<size_t>(command.privatekey.size));
    resetCommand(asn_DEF_CreateUserCommandV3, &command);
    if (rc != 0) {
        report_error(rc, "Sending request failed");
        return;
    }
    // Reached only when the request went out; a failed send ends with the reported error instead.
    makeTokenKeys();
}

void Xtarvo_CreateUser::onChildFinished(XtarvoBasicSession *child, int code, void *result, unsigned long size)
{
    // Any child that finishes marks the user as created before the base class handles it, so a
    // later onAuth takes the login path.
    user_created = 1;
    Xtarvo_Auth::onChildFinished(child, code, result, size);
}

void Xtarvo_Destroy::onAuth(const char *ticket)
{
    DeleteUserCommand_t command{};
    xtarvo_ops::putText(command.ticket, ticket);
    int rc = send_request(RequestTarvoV3_PR_deleteuser, &command, sizeof command, ReplyTarvoV3_PR_ok, nullptr);
    resetCommand(asn_DEF_DeleteUserCommand, &command);
    if (rc != 0)
        report_error(rc, "Sending request failed");
}

long Xtarvo_Destroy::onReply(long sid, ReplyTarvoV3_t *reply)
{
    // Only the options reply on its own sid goes to the base class. Any other reply is taken as
    // the end of the deletion: authorization is cleared and the outcome is reported through
    // report_error with XTARVO_E_USER_DELETED.
    if (sid == options_sid && reply->present == ReplyTarvoV3_PR_options)
        return Xtarvo_Auth::onReply(sid, reply);
    xtarvo_state().authorized = 0;
    XTLOG(XLOG_WARNING, "USER DELETED");
    report_error(XTARVO_E_USER_DELETED, "The user was deleted");
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_create_user(xtarvo_session **s, void *userData, const char *name,
                                                const char *password)
{
    if (!xtarvo_state().initialized)
        return refuse(s, XTARVO_E_STATE);
    if (name == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    auto *object = new Xtarvo_CreateUser(s, userData);
    // Both strings are duplicated into the object, which frees them in its destructor.
    object->credential = strdup(name);
    object->password = password ? strdup(password) : nullptr;
    return startAuth(s, object);
}

extern "C" XTARVO_EXPORT int xtarvo_create_user_by_ticket(xtarvo_session **s, void *userData, const char *ticket)
{
    return xtarvo_create_user(s, userData, ticket, nullptr);
}

extern "C" XTARVO_EXPORT int xtarvo_destroy_user(xtarvo_session **s, void *userData)
{
    XtarvoState &state = xtarvo_state();
    // The deletion works on the key's user without a login.
    if (!state.initialized || state.authorized)
        return refuse(s, XTARVO_E_STATE);
    XTLOG(XLOG_WARNING, "DELETING A USER. TAKE CARE.");
    return startAuth(s, new Xtarvo_Destroy(s, userData));
}
