// The peers of an end-to-end run of the dialogs library, inside a forked
// child with network and mount namespaces of its own (pcsctest::runIsolated):
// a private pcscd whose reader holds the simulated key (keysim as vpcd's
// card), the simulated front end on localhost:443, the key's user enrolled
// with an access code, and HOME, the cache and the log folder in a fresh
// directory. The Qt application is made in the child, so the test process
// itself never starts Qt.
#ifndef VXTOKEN_GUI_TESTS_E2E_RIG_H
#define VXTOKEN_GUI_TESTS_E2E_RIG_H

#include <halvane/program.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcsc_test_support.h"

namespace guie2e {

using namespace std::chrono_literals;

inline constexpr char kCode[] = "Halvane2026";

inline std::string randomSerial()
{
    std::random_device device;
    char text[17];
    snprintf(text, sizeof text, "%08X%08X", device(), device());
    return text;
}

class Rig {
public:
    // keyInReader: the key sits in the reader from the start (else it is
    // ejected until insert()). knobs: front-end settings ("name=value").
    explicit Rig(bool keyInReader = true, const std::vector<std::string> &knobs = {}) : serial(randomSerial())
    {
        home = dir / "home";
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/cache").c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("VEXLOR_VADIDI", "localhost", 1);

        std::vector<std::string> keyArgs{"--serial", serial};
        if (!keyInReader)
            keyArgs.push_back("--ejected");
        reader = std::make_unique<pcsctest::ReaderRig>(keyArgs);

        std::vector<std::string> front{VADIDI_PROGRAM, "--state", dir / "front"};
        for (const std::string &knob : knobs) {
            front.push_back("--knob");
            front.push_back(knob);
        }
        frontEnd = std::make_unique<pcsctest::Process>(front, dir / "vadidi.out", dir / "vadidi.err");
    }

    ::testing::AssertionResult ready(bool keyInReader = true)
    {
        if (::testing::AssertionResult r = reader->ready(keyInReader); !r)
            return r;
        if (!pcsctest::waitFor([&] { return pcsctest::readFile(dir / "vadidi.out").find("ready") != std::string::npos; },
                               20s))
            return ::testing::AssertionFailure() << "vadidi did not start\n" << frontEndLog();
        std::string output;
        const int enrolled = halvane::test::runProgram(
            {VADIDI_PROGRAM, "--state", dir / "front", "enroll", "--serial", serial, "--code", kCode}, "", &output);
        if (enrolled != 0)
            return ::testing::AssertionFailure() << "enrolling failed: " << enrolled << "\n" << output;
        return ::testing::AssertionSuccess();
    }

    bool insert() { return reader->insert(); }
    std::string frontEndLog() const { return pcsctest::readFile(dir / "vadidi.err"); }
    std::string logs() const { return reader->logs() + "--- vadidi\n" + frontEndLog(); }

    pcsctest::TempDir dir;
    std::string home;
    const std::string serial;
    std::unique_ptr<pcsctest::ReaderRig> reader;
    std::unique_ptr<pcsctest::Process> frontEnd;
};

} // namespace guie2e

#endif
