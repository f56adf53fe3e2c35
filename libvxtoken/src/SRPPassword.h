// The access-code factor: holds the code the host hands in and asks the host
// for it through the context's password callback.
#ifndef VXTOKEN_SRC_SRPPASSWORD_H
#define VXTOKEN_SRC_SRPPASSWORD_H

#include "AuthFactor.h"
#include "SecretText.h"
#include "vxtoken/context.h"

namespace vxtoken {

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

    int init(VadiDISession *session, void *buffer, unsigned long *length) override;
    // Frees the code whatever the session's operation.
    void cleanup(VadiDISession *session) override;
    int handleMessage(const void *message, unsigned long length, void *reply,
                      unsigned long *replyLength) override;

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

    bool isMultiPassword() const { return multiPassword_; }
    VadiDISession *getSession() const { return session_; }

private:
    VadiDISession *session_ = nullptr;
    SRPPasswordCallback callback_;
    VXTokenContext context_;
    SecretText password_;
    bool multiPassword_ = false;
};

} // namespace vxtoken

#endif
