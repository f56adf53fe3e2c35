// Key-held file keys and encrypted path names. The wrapping key lives on the
// key (imported from a fixed value, found again by its name); the library
// only ever sees file keys, never the wrapping key.
#include "crypt.h"

#include <string.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include "protocol.h"
#include "session.h"
#include "state.h"

namespace {

// The key's status word when the selected key slot no longer works.
constexpr uint32_t kStaleKeySlot = 0x9101;

// A transaction level on the context, closed on every way out.
class Transaction {
public:
    // Starts a transaction level when built and ends it when destroyed, so every return path of
    // the owning function closes the level it opened. Copying is deleted so that no second object
    // can end the same level again.
    explicit Transaction(VXTokenContext ctx) : ctx_(ctx) { vxtoken_startTransaction(ctx_); }
    ~Transaction() { vxtoken_endTransaction(ctx_); }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

private:
    VXTokenContext ctx_;
};

// Picks the error from the token's state. When vxtoken_isTokenValid reports a positive value, the
// caller's message is kept with TARVO_ETOKEN; otherwise the failure is reported as the token's
// removal with TARVO_ENOTOKEN.
int keyFailure(const char *keyPresent)
{
    if (vxtoken_isTokenValid(tarvo::session().hToken) > 0) {
        tarvo_set_error(keyPresent);
        return TARVO_ETOKEN;
    }
    tarvo_set_error("Token was removed");
    return TARVO_ENOTOKEN;
}

// Runs the whole path through AES in ECB mode with PKCS padding under the session's path key, in
// one Crypto++ pipeline into a local string. Padding grows the output to the next multiple of 16:
// a 10-byte path gives 16 bytes, and a 16-byte path gives 32. An empty key returns TARVO_EAUTH,
// and any Crypto++ exception, such as bad padding on decryption, becomes TARVO_EBROKENDATA.
int pathCipher(bool encrypt, const std::string &in, std::string &out)
{
    const halvane::SecretBytes &key = tarvo::session().path_key;
    if (key.empty()) {
        tarvo_set_error("Not authorized");
        return TARVO_EAUTH;
    }
    try {
        std::string result;
        const CryptoPP::byte *k = key.data();
        if (encrypt) {
            CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption cipher(k, key.size());
            CryptoPP::StringSource(
                in, true,
                new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(result),
                                                         CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
        } else {
            CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption cipher(k, key.size());
            CryptoPP::StringSource(
                in, true,
                new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(result),
                                                         CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
        }
        // out is replaced only here, so on every failure it keeps its old contents.
        out.swap(result);
        return TARVO_OK;
    } catch (const CryptoPP::Exception &) {
        tarvo_set_error("Crypto operation failed");
        return TARVO_EBROKENDATA;
    }
}

}  // namespace

// Imports the wrapping key value into a key slot, selects DES3 in CBC mode with padding on that
// slot, and runs the input through it in one call, all under one transaction. Status words above
// 255 from the token calls count as errors and are logged in hex before keyFailure picks the
// reported code.
int tarvo_crypt(JobType job, halvane::SecretBytes &out, unsigned long expectedLength, const char *input,
                unsigned long inputLength, bool retried)
{
    tarvo::SessionState &s = tarvo::session();
    // Held to the end of the call; the stale-slot retry calls this function again, which opens its
    // own level inside this one.
    Transaction transaction(s.ctx);
    // The input length travels to the key as one byte.
    if (inputLength > 255)
        return keyFailure("Encryption error");
    std::string value;
    if (!tarvo::wrappingKeyValue(value))
        return keyFailure("Encryption error");
    const uint32_t slot = vxtoken_createKey(s.ctx, 255, VXTOKEN_KEY_TYPE_SECRET_192, 192,
                                            reinterpret_cast<const unsigned char *>(value.data()),
                                            static_cast<unsigned char>(value.size()));
    // The plain wrapping value is wiped as soon as the token has it, before any later step can
    // return.
    explicit_bzero(value.data(), value.size());
    if (slot > 255) {
        tarvo_error("vxtoken_createKey returned %x", slot);
        return keyFailure("Encryption error");
    }
    uint32_t rc =
        vxtoken_cipherSelect(s.ctx, static_cast<unsigned char>(slot), VXTOKEN_CIPHER_DES3_CBC_PAD, nullptr, 0);
    if (rc > 255) {
        tarvo_error("vxtoken_cipherSelect returned %x", rc);
        return keyFailure("Encryption error");
    }
    // Unwrapped file keys pass through here.
    halvane::SecretBytes buffer(expectedLength ? expectedLength : inputLength + 8);
    // Passed in as the buffer's capacity and read back as the count written, which is why it is
    // checked against the buffer below.
    unsigned long outputLength = buffer.size();
    rc = vxtoken_cipherProcess(s.ctx, job, reinterpret_cast<const unsigned char *>(input),
                               static_cast<unsigned char>(inputLength), buffer.data(), &outputLength, 1);
    // A stale slot is deleted and the whole import is repeated once with retried set. A second
    // stale status is above 255 and ends at the error below.
    if (rc == kStaleKeySlot && !retried) {
        vxtoken_deleteKey(s.ctx, static_cast<unsigned char>(slot));
        return tarvo_crypt(job, out, expectedLength, input, inputLength, true);
    }
    if (rc > 255) {
        tarvo_error("vxtoken_cipherProcess returned %x", rc);
        return keyFailure("Encryption error");
    }
    if (outputLength > buffer.size())
        return keyFailure("Encryption error");
    // Output shorter than expectedLength is an error; longer output is cut to expectedLength by
    // the resize below.
    if (expectedLength && outputLength < expectedLength) {
        tarvo_error("Decrypted data is too short: %ld bytes. Want %ld bytes.", static_cast<long>(outputLength),
                    static_cast<long>(expectedLength));
        return keyFailure("Encryption error");
    }
    buffer.resize(expectedLength ? expectedLength : outputLength);
    out.swap(buffer);
    return TARVO_OK;
}

namespace tarvo {

// Draws 16 random bytes from the token and wraps them with tarvo_crypt, taking whatever length the
// token returns. plain and wrapped are set only after both steps succeed.
int newFileKey(halvane::SecretBytes &plain, std::string &wrapped)
{
    halvane::SecretBytes key(16);
    const uint32_t rc = vxtoken_getRandom(session().hToken, key.data(), 16);
    if (rc != 0) {
        tarvo_error("vxtoken_getRandom returned %x", rc);
        return keyFailure("Token error");
    }
    halvane::SecretBytes out;
    const int result = tarvo_crypt(VXTOKEN_JOB_ENCRYPT, out, 0, reinterpret_cast<const char *>(key.data()), 16, false);
    if (result != 0)
        return result;
    plain.swap(key);
    wrapped.assign(out.begin(), out.end());
    return TARVO_OK;
}

}  // namespace tarvo

// Asks the server for the path's attributes, as ogetattr when the path is in OpenedFiles and as
// getattr otherwise, then unwraps the key from the attributes to exactly 16 bytes. An error reply
// maps to its own code, any reply other than attributes is a protocol error, and attributes
// without a key give TARVO_EFILETYPE.
int tarvo_getfilekeyandsize(const std::string &path, halvane::SecretBytes &key, unsigned long *storedSize, long sid)
{
    tarvo::SessionState &s = tarvo::session();
    if (!s.Initialized || !tarvo_connected()) {
        tarvo_set_error("Not connected");
        return TARVO_ENOTCONN;
    }
    RequestTarvoV1_t request;
    memset(&request, 0, sizeof request);
    const bool open = s.OpenedFiles.count(path) != 0;
    request.present = open ? RequestTarvoV1_PR_ogetattr : RequestTarvoV1_PR_getattr;
    GetAttributesCommand_t &command = open ? request.choice.ogetattr : request.choice.getattr;
    // Borrowed bytes: the request is only encoded, never freed.
    command.path.buf = reinterpret_cast<uint8_t *>(const_cast<char *>(path.data()));
    command.path.size = static_cast<int>(path.size());
    int rc = tarvo_sendRequestV1(&request, sid, 0);
    if (rc != 0)
        return rc;
    ReplyTarvoV1_t reply;
    rc = tarvo_receiveReplyV1(&reply, nullptr, nullptr);
    if (rc != 0)
        return rc;
    // Frees the decoded reply on every return after a successful receive. In the final return,
    // tarvo_crypt runs first, so attributes.key is still valid while it is read.
    struct Release {
        ReplyTarvoV1_t *r;
        ~Release() { ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ReplyTarvoV1, r); }
    } release{&reply};
    if (reply.present == ReplyTarvoV1_PR_error) {
        setErrorMessage(&reply.choice.error);
        return tarvo_get_error_code(reply.choice.error.code);
    }
    if (reply.present != ReplyTarvoV1_PR_attr) {
        tarvo_set_error("Invalid TARVO reply.");
        return TARVO_EPROTOCOL;
    }
    const FileAttributes_t &attributes = reply.choice.attr.attributes;
    if (!attributes.key) {
        tarvo_set_error("wrongFileType");
        return TARVO_EFILETYPE;
    }
    // storedSize may be null, and then only the key is returned.
    if (storedSize)
        *storedSize = static_cast<unsigned long>(attributes.size);
    return tarvo_crypt(VXTOKEN_JOB_DECRYPT, key, 16, reinterpret_cast<const char *>(attributes.key->buf),
                       static_cast<unsigned long>(attributes.key->size), false);
}

TARVO_EXPORT int tarvo_encryptpath(const std::string &path, std::string &out) { return pathCipher(true, path, out); }

TARVO_EXPORT int tarvo_decryptpath(const std::string &in, std::string &path) { return pathCipher(false, in, path); }
