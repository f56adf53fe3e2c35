// A page location split into its parts, the way plug-in code looks at the
// page that holds it: protocol (the scheme without its colon), login, domain,
// port, path, query values and fragment. Nothing is decoded or case-folded:
// the parts are the bytes of the location.
#ifndef FB_URI_H
#define FB_URI_H

#include <stdint.h>

#include <map>
#include <string>

namespace FB {

class URI {
public:
    std::string protocol;
    std::string login;
    std::string domain;
    uint16_t port = 0;  // 0: none given
    std::string path;
    std::map<std::string, std::string> query_data;
    std::string fragment;

    // Splits text; parts that are not there stay empty. A text without a
    // scheme gives an empty protocol and domain (a relative location).
    static URI fromString(const std::string &text);

    // "protocol://domain[:port]": who the page is, for the user to read.
    std::string origin() const;
};

}  // namespace FB

#endif
