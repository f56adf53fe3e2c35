// Helpers shared by the host's tests: native-messaging frames as the browser
// writes and reads them, the origin of the first allowed extension, and hex
// text as the terminal messages log it (the shared test helper's).
#pragma once

#include <gtest/gtest.h>

#include <halvane/hex_text.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The first id of the configured list, as the browser names the caller.
inline const std::string kOrigin = "chrome-extension://" +
    std::string(VXAUTHENTICATOR_ALLOWED_EXTENSIONS)
        .substr(0, std::string(VXAUTHENTICATOR_ALLOWED_EXTENSIONS).find(';')) +
    "/";

// A message with a length prefix of the host's byte order (which need not
// be the message's own length).
inline std::string frame(const std::string &json, std::uint32_t length)
{
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out + json;
}

inline std::string frame(const std::string &json) { return frame(json, static_cast<std::uint32_t>(json.size())); }

// The messages of the frames written; a frame cut short or bytes after the
// last frame fail the test.
inline std::vector<std::string> frames(const std::string &written)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos + 4 <= written.size()) {
        std::uint32_t n = 0;
        std::memcpy(&n, written.data() + pos, 4);
        if (pos + 4 + n > written.size()) {
            ADD_FAILURE() << "truncated frame";
            break;
        }
        out.push_back(written.substr(pos + 4, n));
        pos += 4 + n;
    }
    EXPECT_EQ(pos, written.size()) << "stray bytes after the frames";
    return out;
}

// Hex text as the terminal messages log it.
using halvane::test::hexOf;
