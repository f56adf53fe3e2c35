// The shared storage library's erasure code from a terminal, for tests and
// for checks against other implementations:
//
//   xtarvo-rs encode K N PACKET           k data shares in, all n shares out
//   xtarvo-rs decode K N PACKET P1,P2,... k shares at those positions in,
//                                         the k data shares out
//
// Shares are PACKET bytes each, one after another, on standard input and
// output.
#include "codec/reed_solomon16.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Exit status 2 marks bad arguments, while 1 marks short input or a failed write.
int usage()
{
    std::fprintf(stderr,
                 "usage: xtarvo-rs encode K N PACKET < data > shares\n"
                 "       xtarvo-rs decode K N PACKET P1,P2,... < shares > data\n");
    return 2;
}

// Accepts only a whole base-10 string inside [minimum, maximum]; "12x", "" and overflowing text
// fail, and *out is left untouched on failure.
bool number(const char *text, long minimum, long maximum, long *out)
{
    char *end = nullptr;
    // strtol only sets errno on overflow, so it is cleared first to tell a stale value from a new
    // range error.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum)
        return false;
    *out = value;
    return true;
}

// Fills exactly buffer.size() bytes from standard input, so bytes beyond that are never read, and
// end of input before the buffer is full returns false.
bool readAll(std::vector<unsigned char> &buffer)
{
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(0, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of input.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Loops because write may accept only part of the data.
bool writeAll(const unsigned char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(1, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
        return usage();
    const std::string command = argv[1];
    long k = 0, n = 0, packet = 0;
    // K and N may each be 1..65536 and PACKET up to 2^30; these checks do not compare K with N.
    if (!number(argv[2], 1, 65536, &k) || !number(argv[3], 1, 65536, &n) || !number(argv[4], 1, 1L << 30, &packet)) {
        std::fprintf(stderr, "xtarvo-rs: K, N and PACKET must be positive numbers\n");
        return 2;
    }
    // The numbers are checked before the argument count, so a bad number is reported even when the
    // command is wrong.
    if ((command == "encode" && argc != 5) || (command == "decode" && argc != 6) ||
        (command != "encode" && command != "decode"))
        return usage();
    try {
        xtarvo::ReedSolomon16 code(static_cast<int>(k), static_cast<int>(n), static_cast<unsigned long>(packet));
        code.encode_init();
        const size_t share = static_cast<size_t>(packet);
        // Both commands read K shares, e.g. K=3, PACKET=4 reads 12 bytes.
        std::vector<unsigned char> input(static_cast<size_t>(k) * share);
        if (command == "encode") {
            if (!readAll(input)) {
                std::fprintf(stderr, "xtarvo-rs: expected %ld shares of %ld bytes on standard input\n", k, packet);
                return 1;
            }
            // With K=3, N=5, PACKET=4 the output is the 12 input bytes followed by 8 parity bytes.
            std::vector<unsigned char> parity(static_cast<size_t>(n - k) * share);
            code.fast_encode(input.data(), parity.data());
            return writeAll(input.data(), input.size()) && writeAll(parity.data(), parity.size()) ? 0 : 1;
        }
        std::vector<int> positions;
        std::string list = argv[5];
        size_t start = 0;
        // Using <= gives a trailing comma an empty field, which number rejects. find returning
        // npos is clamped to size, and start then passes size, ending the loop.
        while (start <= list.size()) {
            const size_t comma = std::min(list.find(',', start), list.size());
            long p = 0;
            if (!number(list.substr(start, comma - start).c_str(), 0, n - 1, &p)) {
                std::fprintf(stderr, "xtarvo-rs: positions must be numbers below N, separated by commas\n");
                return 2;
            }
            positions.push_back(static_cast<int>(p));
            start = comma + 1;
        }
        // Every position must be below N and there must be exactly K of them; duplicates are not
        // checked here.
        if (positions.size() != static_cast<size_t>(k)) {
            std::fprintf(stderr, "xtarvo-rs: decode needs exactly K positions\n");
            return 2;
        }
        if (!readAll(input)) {
            std::fprintf(stderr, "xtarvo-rs: expected %ld shares of %ld bytes on standard input\n", k, packet);
            return 1;
        }
        std::vector<unsigned char> output(input.size());
        code.fast_decode(positions.data(), input.data(), output.data());
        return writeAll(output.data(), output.size()) ? 0 : 1;
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "xtarvo-rs: %s\n", e.what());
        return 2;
    }
}
