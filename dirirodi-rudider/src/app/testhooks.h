// Settings that only a test build takes from the environment: another
// update-signing key, another trusted root, other service hosts, another
// PKCS#11 module and another storage application, so the tests can point
// the dashboard at simulated services and test packages. A release build has none of them: whoever controls a
// session's environment must not be able to choose what the update path
// installs or what library the browsers load.
#ifndef DASHBOARD_TESTHOOKS_H
#define DASHBOARD_TESTHOOKS_H

#include <QByteArray>

enum class TestHook {
    UpdateKey,       // PEM file of the key update packages are checked against
    ExtraCa,         // PEM file of roots trusted beside the system's
    ApiBase,         // reporting and update API
    ChangelogBase,   // change-log host
    KeyServiceBase,  // key service
    CryptokiModule,  // the PKCS#11 module registered in the browsers
    TarvoProgram,    // the storage application the dashboard starts
};

// Whether this build reads the hooks at all.
bool testHooksBuiltIn();

// The hook's value from the environment in a test build; always empty in a
// release build, which never looks at the environment for it.
QByteArray testHook(TestHook hook);

#endif
