// A signed-in core over the in-memory storage, for tests that run
// operations and transfers: the runner's queues are drained by settle(),
// status messages are recorded, and alerts and replace questions are
// answered by script.
#pragma once

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoLib.h"
#include "tarvo_core_fixture.h"

#include "platform/prefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

namespace tarvotest {

inline void settle()
{
    using namespace std::chrono_literals;
    namespace dispatch = halvane::dispatch;
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(dispatch::drain(10s));
        if (dispatch::runMainQueuePending() == 0 && dispatch::drain(10s) && dispatch::runMainQueuePending() == 0)
            return;
    }
    FAIL() << "work kept arriving";
}

inline std::string readLocal(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeLocal(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Deterministic content of n bytes.
inline std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

class SignedInTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        halvane::prefs::Domain d(TarvoConfig::kDomain);
        d.setValues(settings());
        ASSERT_TRUE(d.synchronize());
        tarvofake::setAccessCode("2468");
        halvane::notify::Center::defaultCenter().addObserver(this, TarvostatusMessage, nullptr, [this](const auto &n) {
            if (n.object)
                messages.push_back(*static_cast<const TarvoColorString *>(n.object));
        });
    }
    void TearDown() override
    {
        settle();
        halvane::notify::Center::defaultCenter().removeOwner(this);
        CoreTest::TearDown();
    }
    virtual halvane::prefs::Domain::Values settings() { return {}; }
    TarvoCore &core() { return TarvoCore::sharedInstance(); }

    void signIn()
    {
        core().inittarvo();
        ASSERT_TRUE(core().connect());
        std::vector<TarvoDirInfo> vaults;
        ASSERT_EQ(TarvoCoreOparations::coreOparation_auth(std::string("2468"), &vaults), 0);
        ASSERT_TRUE(TarvoCoreOparations::coreOparation_createRootFromVaultsArray(vaults));
        settle();
    }
    TarvoTreeNodePtr node(const std::string &path) { return TarvoTreeNode::objectForPath(path); }
    // The steps before the storage call run on this (the main) thread.
    bool pausedAt(const std::string &call)
    {
        for (int round = 0; round < 400; ++round) {
            halvane::dispatch::runMainQueuePending();
            if (tarvofake::waitUntilPaused(call, 25))
                return true;
        }
        return false;
    }
    bool shown(const std::string &text, const char *colour = TarvoColorBlack)
    {
        return std::find(messages.begin(), messages.end(), TarvoColorString(text, colour)) != messages.end();
    }
    // A summary line whose elapsed seconds depend on the machine: the rest of
    // the line must match exactly, the seconds may be any count.
    bool shownWithAnyTime(const std::string &before, const std::string &after, const char *colour = TarvoColorBlack)
    {
        return std::any_of(messages.begin(), messages.end(), [&](const TarvoColorString &m) {
            if (m.color != colour || m.string.size() < before.size() + after.size() + 1 ||
                m.string.compare(0, before.size(), before) != 0 ||
                m.string.compare(m.string.size() - after.size(), after.size(), after) != 0)
                return false;
            const std::string digits = m.string.substr(before.size(), m.string.size() - before.size() - after.size());
            return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        });
    }
    bool shownPart(const std::string &part, const char *colour)
    {
        return std::any_of(messages.begin(), messages.end(), [&](const TarvoColorString &m) {
            return m.color == colour && m.string.find(part) != std::string::npos;
        });
    }
    // The storage calls that move content, in order, as "name:length".
    static std::vector<std::string> transferCalls(const std::string &path)
    {
        static const std::vector<std::string> names = {"createfile", "openfile",  "store", "store.final",
                                                       "append",     "closefile", "read",  "getentirefile"};
        std::vector<std::string> out;
        for (const auto &c : tarvofake::calls())
            if (c.path == path && std::find(names.begin(), names.end(), c.name) != names.end())
                out.push_back(c.name == "openfile" || c.name == "closefile" || c.name == "getentirefile"
                                  ? c.name
                                  : c.name + ":" + std::to_string(c.length));
        return out;
    }

    std::vector<TarvoColorString> messages;
};

}  // namespace tarvotest
