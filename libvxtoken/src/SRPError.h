// The exception of the SRP engine: a wrong proof is no exception, but a call
// out of order or a peer value that would make the exchange meaningless is.
#ifndef VXTOKEN_SRC_SRPERROR_H
#define VXTOKEN_SRC_SRPERROR_H

#include <stdexcept>
#include <string>

namespace vxtoken {

class SRPError : public std::runtime_error {
public:
    explicit SRPError(const std::string &what) : std::runtime_error(what) {}
    explicit SRPError(const char *what) : std::runtime_error(what) {}
    ~SRPError() override;
};

}  // namespace vxtoken

#endif
