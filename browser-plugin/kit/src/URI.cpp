/*
 * Splits a URI string into its parts without decoding or case folding. The fragment is cut off
 * first, then the query, so a '?' after '#' stays in the fragment. What remains is read either as
 * a bare path or as protocol, authority and path. origin() rebuilds protocol, domain and port from
 * these parts.
 */
#include "FB/URI.h"

#include <charconv>

namespace FB {

namespace {

// Splits on '&' and stores each pair at its key: later duplicates overwrite earlier ones, a pair
// without '=' maps to an empty value, and empty pairs are skipped; "a=1&b=&c&a=2" gives a=2, b="",
// c="".
void parseQuery(const std::string &query, std::map<std::string, std::string> &out)
{
    size_t start = 0;
    // The <= lets the text after the last '&' be read; for an empty query the one empty pair is
    // skipped and start becomes 1, ending the loop.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            size_t equals = pair.find('=');
            if (equals == std::string::npos)
                out[pair] = "";
            else
                out[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
        start = end + 1;
    }
}

}  // namespace

URI URI::fromString(const std::string &text)
{
    URI uri;
    std::string rest = text;

    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        uri.fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    size_t question = rest.find('?');
    if (question != std::string::npos) {
        parseQuery(rest.substr(question + 1), uri.query_data);
        rest.resize(question);
    }

    size_t scheme = rest.find("://");
    if (scheme == std::string::npos || scheme == 0 || rest.find_first_of("/?#") < scheme) {
        uri.path = rest;
        return uri;
    }
    uri.protocol = rest.substr(0, scheme);
    rest = rest.substr(scheme + 3);

    size_t slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    // Without a slash after the authority the path is "/".
    uri.path = slash == std::string::npos ? "/" : rest.substr(slash);

    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        uri.login = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    // A port follows the last colon, outside an IPv6 literal's brackets.
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string digits = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Only an all-digit value up to 65535 is a port; otherwise the colon and its text stay in
        // the domain, so "host:notaport" keeps its colon and port 0.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() && value <= 65535) {
            uri.port = static_cast<uint16_t>(value);
            authority.resize(colon);
        }
    }
    uri.domain = authority;
    return uri;
}

std::string URI::origin() const
{
    if (protocol.empty())
        return "";
    std::string text = protocol + "://" + domain;
    // Port 0 means none was given and is left out; an empty protocol gives an empty origin.
    if (port != 0)
        text += ":" + std::to_string(port);
    return text;
}

}  // namespace FB
