// A service ticket: "<URL-encoded service name>[:[p:]<hex transparent id>]...",
// with '@' anywhere marking a ticket the key keeps apart.
#ifndef VXTOKEN_SRC_TICKET_H
#define VXTOKEN_SRC_TICKET_H

#include <stdint.h>

#include <optional>
#include <string>

namespace vxtoken {

class Ticket {
public:
    Ticket() = default;
    explicit Ticket(const char *text) { parse(text); }
    Ticket(const Ticket &) = default;
    Ticket &operator=(const Ticket &) = default;
    Ticket &operator=(const char *text)
    {
        parse(text);
        return *this;
    }

    // The text as given; NULL when the ticket was made from NULL.
    const char *getEncodedTicket() const { return present_ ? encoded_.c_str() : nullptr; }
    // The decoded service-provider name; NULL when there is no ticket. A
    // name that decodes to a NUL byte ends there.
    const char *getSpName() const { return present_ ? spName_.c_str() : nullptr; }
    bool hasTransparentId() const { return transparentId_.has_value(); }
    uint32_t getTransparentId() const { return transparentId_.value_or(0); }
    bool requiresPassword() const { return requiresPassword_; }
    bool isCcw() const { return ccw_; }

private:
    void parse(const char *text);

    bool present_ = false;
    std::string encoded_;
    std::string spName_;
    std::optional<uint32_t> transparentId_;
    bool requiresPassword_ = false;
    bool ccw_ = false;
};

}  // namespace vxtoken

#endif
