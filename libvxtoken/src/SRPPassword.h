// The access-code factor: proves to the front end, by SRP-6a, that the user
// knows the access code; asks the host for the code through the context's
// password callback; sends a new verifier when the front end asks for one;
// and derives recovery keys from the code.
#ifndef VXTOKEN_SRC_SRPPASSWORD_H
#define VXTOKEN_SRC_SRPPASSWORD_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "AuthFactor.h"
#include "platform/secret_text.h"
#include "vxtoken/context.h"

namespace vxtoken {

class SRPUser;

enum SRPPasswordType : int {
    SRP_PASSWORD_ENTER = 0,
    SRP_PASSWORD_NEW = 1,
    SRP_PASSWORD_ENTER_RECOVERY = 2,
    SRP_PASSWORD_NEW_RECOVERY = 3,
};

using SRPPasswordCallback = int (*)(SRPPasswordType type, VXTokenContext ctx);

class SRPPassword : public AuthFactor {
public:
    // Longest code kept; longer texts are cut.
    static const unsigned long maxPasswordLength = 127;

    // The context is a plain copy: the context owns the factor.
    SRPPassword(SRPPasswordCallback callback, VXTokenContext ctx);
    ~SRPPassword() override;

    // Starts a fresh SRP exchange for the session's operation; the factor
    // sends no first message (*length becomes 0).
    int init(VadiDISession *session, void *buffer, unsigned long *length) override;
    // Frees the code whatever the session's operation.
    void cleanup(VadiDISession *session) override;
    // One SRPMessage of the front end (BER) in, the DER reply out (*replyLength
    // is the buffer's size on entry). 0, or -1 with the error set; nothing
    // thrown inside ever leaves.
    int handleMessage(const void *message, unsigned long length, void *reply, unsigned long *replyLength) override;

    // Replaces the code with a copy of at most 127 characters; NULL leaves
    // none. 0, or -1 when the copy cannot be made.
    int setPassword(const char *text);
    bool hasPassword() const { return password_.has(); }
    // The held code, else the host's answer to the callback; NULL with the
    // error set (603 declined, 605 time-out, 500 no callback).
    const char *requestPassword(SRPPasswordType type);
    // Frees the code unless it must serve again in this operation and force
    // is false.
    void destroyPassword(bool force);

    // Derives keyLength octets of recovery key into out (at least keyLength
    // octets) from the code (a new code when newCode is set) and the salt,
    // by PBKDF2-HMAC-SHA-512 with the given iteration count. False with the
    // error set when the count or the length is out of range (before the
    // host is asked) or the host gives no code.
    bool getRecoveryKey(bool newCode, uint64_t keyLength, int64_t iterations, const void *salt, uint64_t saltLength,
                        void *out);

    bool isMultiPassword() const { return multiPassword_; }
    VadiDISession *getSession() const { return session_; }
    // The salt of the last host challenge or non-empty new-verifier request.
    const std::vector<uint8_t> &getSalt() const { return salt_; }

private:
    int step(const void *message, unsigned long length, std::vector<uint8_t> &reply);
    int answerHostChallenge(const void *challenge, std::vector<uint8_t> &reply);
    int answerNewVerifierRequest(const void *request, std::vector<uint8_t> &reply);

    VadiDISession *session_ = nullptr;
    std::unique_ptr<SRPUser> srp_;
    SRPPasswordCallback callback_;
    VXTokenContext context_;
    std::vector<uint8_t> salt_;
    halvane::SecretText password_;
    bool multiPassword_ = false;
    // This session's client has sent its challenge A.
    bool challengeSent_ = false;
};

}  // namespace vxtoken

#endif
