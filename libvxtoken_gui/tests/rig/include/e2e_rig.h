// The peers of an end-to-end run of the dialogs library, inside a forked
// child with network and mount namespaces of its own (pcsctest::runIsolated):
// a private pcscd whose reader holds the simulated key (keysim as vpcd's
// card), the simulated front end on localhost:443, the key's user enrolled
// with an access code, and HOME, the cache and the log folder in a fresh
// directory. The Qt application is made in the child, so the test process
// itself never starts Qt.
#ifndef VXTOKEN_GUI_RIG_E2E_RIG_H
#define VXTOKEN_GUI_RIG_E2E_RIG_H

#include <halvane/key_rig.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <halvane/reader_rig.h>

namespace guie2e {

using namespace std::chrono_literals;

inline constexpr char kCode[] = "Halvane2026";

class Rig {
public:
    // keyInReader: the key sits in the reader from the start (else it is
    // ejected until insert()). knobs: front-end settings ("name=value").
    explicit Rig(bool keyInReader = true, const std::vector<std::string> &knobs = {})
        : home(makeHome(dir)), key(keyOptions(keyInReader, knobs)), serial(key.serial()), reader(&key.reader())
    {}

    ::testing::AssertionResult ready(bool keyInReader = true) { return key.ready(keyInReader); }

    bool insert() { return reader->insert(); }
    std::string frontEndLog() const { return key.frontEnd().log(); }
    std::string logs() const { return key.logs(); }

    pcsctest::TempDir dir;
    const std::string home;
    halvane::test::KeyRig key;
    const std::string serial;
    pcsctest::ReaderRig *const reader;

private:
    // HOME and the cache in the fresh folder, set before any peer starts.
    static std::string makeHome(const pcsctest::TempDir &dir)
    {
        const std::string home = dir / "home";
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/cache").c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("VEXLOR_VADIDI", "localhost", 1);
        return home;
    }
    static halvane::test::KeyRig::Options keyOptions(bool keyInReader, const std::vector<std::string> &knobs)
    {
        halvane::test::KeyRig::Options options;
        if (!keyInReader)
            options.keysimArgs.push_back("--ejected");
        options.knobs = knobs;
        options.accessCode = kCode;
        return options;
    }
};

}  // namespace guie2e

#endif
