#include "app/testhooks.h"

// The variables' names are compiled only into test builds, so a release
// binary does not even hold them.
#ifdef VEXLOR_DASHBOARD_TEST_HOOKS

#include <QtGlobal>

bool testHooksBuiltIn() { return true; }

QByteArray testHook(TestHook hook)
{
    switch (hook) {
    case TestHook::UpdateKey:
        return qgetenv("VEXLOR_DASHBOARD_UPDATE_KEY");
    case TestHook::ExtraCa:
        return qgetenv("VEXLOR_DASHBOARD_CA");
    case TestHook::ApiBase:
        return qgetenv("VEXLOR_DASHBOARD_API");
    case TestHook::ChangelogBase:
        return qgetenv("VEXLOR_DASHBOARD_CHANGELOG");
    case TestHook::KeyServiceBase:
        return qgetenv("VEXLOR_DASHBOARD_KEYSERVICE");
    case TestHook::CryptokiModule:
        return qgetenv("VEXLOR_CRYPTOKI_MODULE");
    case TestHook::TarvoProgram:
        return qgetenv("VEXLOR_TARVO_PROGRAM");
    }
    return QByteArray();
}

#else

bool testHooksBuiltIn() { return false; }

QByteArray testHook(TestHook) { return QByteArray(); }

#endif
