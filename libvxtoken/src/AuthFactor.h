// What the front-end session asks of every authentication factor: the key
// (type 1) and the access code (type 10).
#ifndef VXTOKEN_SRC_AUTHFACTOR_H
#define VXTOKEN_SRC_AUTHFACTOR_H

#include <stdint.h>

#include "EObject.h"
#include "wire/frontend.h"

namespace vxtoken {

class VadiDISession;

// The access code's type is its handler number on the wire; the key's
// messages carry the operation's handler instead.
enum AuthFactorType : int32_t {
    AUTH_FACTOR_TOKEN = 1,
    AUTH_FACTOR_PASSWORD = halvane::wire::frontend::handler::kAccessCode,
};

class AuthFactor : public EObject {
public:
    explicit AuthFactor(int32_t type) : type_(type) {}
    ~AuthFactor() override;

    // Prepares the factor for one operation of the session and writes its
    // first message for the front end into buffer (*length bytes on entry,
    // the message's length on return; 0 for no message). 0, or -1 with the
    // error code and text set.
    virtual int init(VadiDISession *session, void *buffer, unsigned long *length) = 0;
    // Ends the factor's part in the session's operation.
    virtual void cleanup(VadiDISession *session) = 0;
    // Handles one payload of the front end and writes the reply payload
    // (*replyLength bytes on entry, the reply's length on return). 0, or -1
    // with the error code and text set.
    virtual int handleMessage(const void *message, unsigned long length, void *reply, unsigned long *replyLength) = 0;

    int32_t getFactorType() const { return type_; }

private:
    int32_t type_;
};

}  // namespace vxtoken

#endif
