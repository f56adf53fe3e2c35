// The test hooks as a release build compiles them (this program builds the
// hooks' unit without the option): with every variable set to a value a
// test build would take, nothing is read.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/testhooks.h"

namespace {

struct Hook {
    TestHook hook;
    const char *variable;
    const char *value;
};

const Hook kHooks[] = {
    {TestHook::UpdateKey, "VEXLOR_DASHBOARD_UPDATE_KEY", "/tmp/attacker-key.pem"},
    {TestHook::ExtraCa, "VEXLOR_DASHBOARD_CA", "/tmp/attacker-ca.pem"},
    {TestHook::ApiBase, "VEXLOR_DASHBOARD_API", "https://attacker.test/api/"},
    {TestHook::ChangelogBase, "VEXLOR_DASHBOARD_CHANGELOG", "https://attacker.test/"},
    {TestHook::KeyServiceBase, "VEXLOR_DASHBOARD_KEYSERVICE", "https://attacker.test/"},
    {TestHook::CryptokiModule, "VEXLOR_CRYPTOKI_MODULE", "/tmp/attacker.so"},
    {TestHook::TarvoProgram, "VEXLOR_TARVO_PROGRAM", "/tmp/attacker-program"},
};

TEST(ReleaseTestHooks, AReleaseBuildReadsNoHookVariable)
{
    EXPECT_FALSE(testHooksBuiltIn());
    for (const Hook &h : kHooks) {
        SCOPED_TRACE(h.variable);
        ASSERT_EQ(::setenv(h.variable, h.value, 1), 0);
        EXPECT_TRUE(testHook(h.hook).isEmpty());
        ::unsetenv(h.variable);
    }
}

}  // namespace
