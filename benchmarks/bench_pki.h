// Where the benchmarks find the suite's test certificates (CA, server and
// client keys): HALVANE_PKI_DIR when set, else the folder the build makes
// them in.
#ifndef HALVANE_BENCHMARKS_BENCH_PKI_H
#define HALVANE_BENCHMARKS_BENCH_PKI_H

#include <cstdlib>
#include <string>

namespace bench {

inline std::string pkiDir()
{
    if (const char *dir = std::getenv("HALVANE_PKI_DIR"))
        return dir;
    return TEST_PKI_DIR;
}

}  // namespace bench

#endif
