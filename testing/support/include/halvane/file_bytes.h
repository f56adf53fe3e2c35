// Test helper: a whole file appended to a string in one read at its known
// size. Multi-MiB bodies read through a stream buffer (grown by doubling and
// copied out again) or byte by byte cost seconds in the sanitized build.
//
//   std::string body;
//   if (!halvane::test::appendFile(path, body)) ...   // body left as it was
#ifndef HALVANE_TEST_FILE_BYTES_H
#define HALVANE_TEST_FILE_BYTES_H

#include <cstddef>
#include <fstream>
#include <string>

namespace halvane::test {

// Appends the whole file to `into`; false (and `into` unchanged) if it
// cannot be opened or read whole.
inline bool appendFile(const std::string &name, std::string &into)
{
    std::ifstream in(name, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size < 0)
        return false;
    in.seekg(0);
    const size_t at = into.size();
    into.resize(at + static_cast<size_t>(size));
    in.read(into.data() + at, size);
    if (in.gcount() != size) {
        into.resize(at);
        return false;
    }
    return true;
}

}  // namespace halvane::test

#endif
