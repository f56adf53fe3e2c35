// Linked into every test program, as their tests start network peers
// (simulated servers, cloud storage peers) in-process or as children: before
// the first test runs, the program moves into a network namespace of its own with only
// its loopback up, so every peer it starts listens there and nothing it does
// can reach, or be reached from, another address. Without root the program
// stays where it is and says so once.
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "halvane/loopback.h"

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            std::fprintf(stderr, "note: not root, the tests' peers share the machine's loopback\n");
            return;
        }
        // Done before any test starts a thread: threads made later inherit
        // the namespace of the thread that makes them.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr,
                         "note: no network namespace of our own, the tests' peers share the machine's loopback\n");
            return;
        }
        ASSERT_TRUE(halvane::test::bringLoopbackUp()) << "loopback of the private namespace stays down";
    }
};

[[maybe_unused]] ::testing::Environment *const privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace
