// A rig for tests of the module with a logged-in user: everything a real
// login needs, private to one test.
//
//   - a forked child in its own network and mount namespaces, with a fresh
//     $HOME (runLoginIsolated): the front end must listen on 443/80 of the
//     loopback, pcscd on a socket under /run;
//   - keysim as the card of a private pcscd, with a serial number of its
//     own, and the simulated front end `vadidi` on localhost:443, the key's
//     user enrolled with the access code kPin (unless Options::enroll is
//     false): the KeyRig of halvane/key_rig.h;
//   - the built module loaded with dlopen and initialised, the key attached.
//
// Interface (all inside runLoginIsolated):
//
//   LoginRig rig;                         // or LoginRig rig({.knobs = {...}})
//   ASSERT_TRUE(rig.start());             // failure message carries the logs
//   CK_SESSION_HANDLE s = rig.openAndLogin();        // RW session, C_Login(kPin)
//   CK_RV rv = rig.login(s, "other code");           // C_Login with any PIN
//   rig.find(s, {});                      // every handle C_FindObjects lists
//   rig.module()->C_...                   // the function list; rig.module().symbol<F>("C_...") the exports
//   rig.runTool({"pkcs11-tool", "--module", CRYPTOKI_MODULE, ...}, &out)  // outside host against the module
//   rig.hostEnv()                         // its extra environment (for cktest::runHost)
//   rig.record(kFullRecord)               // a stored record's bytes as the front end holds them
//   rig.setRecord(name, bytes)            // replace it behind the module's back
//   rig.restartModule()                   // C_Finalize, dlclose, load and initialise afresh
//                                         // (module() stays the same object; exports must be looked up again)
//   createData(rig, s, label, value)      // a data object on the key
//   createCertificate(rig, s, id, label, der)        // an X.509 certificate object on the key
//   FinalizeAtEnd finalize(rig);          // C_Finalize when the test body ends, however it ends
//   runWithRig([](LoginRig &rig) {...})   // runLoginIsolated + a started rig + FinalizeAtEnd
//
// Requires the test target to define CRYPTOKI_MODULE, KEYSIM_PROGRAM and
// VADIDI_PROGRAM, and to link halvane_reader_rig.
#ifndef CRYPTOKI_TESTS_LOGIN_RIG_H
#define CRYPTOKI_TESTS_LOGIN_RIG_H

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <halvane/hex_text.h>
#include <halvane/key_rig.h>
#include <halvane/program.h>
#include <halvane/reader_rig.h>

#include "module_test_support.h"

namespace logintest {

using namespace std::chrono_literals;

// The enrolled user's access code.
inline constexpr char kPin[] = "Tessivo-4711";
// The module's two records on the front end.
inline constexpr char kFullRecord[] = "__user_certs__";
inline constexpr char kPublicRecord[] = "UNSECURE_READ__user_certs__";

// Runs body in a forked child with network and mount namespaces of its own
// (loopback up, a private /run) and a fresh $HOME; the front end is named
// "localhost". Skipped without root or pcscd; the child must leak nothing.
inline void runLoginIsolated(const std::function<void(const std::string &home)> &body)
{
    halvane::test::runWithKeyRig(body);
}

class LoginRig {
public:
    struct Options {
        std::vector<std::string> knobs;  // vadidi --knob NAME=VALUE
        bool enroll = true;              // register the key's user with kPin
        std::vector<std::string> keysimArgs;
    };

    LoginRig() : LoginRig(Options{}) {}
    explicit LoginRig(const Options &options) : rig_(rigOptions(options))
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "cryptoki-login-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            dir_ = pattern;
    }
    ~LoginRig()
    {
        module_.reset();
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }
    LoginRig(const LoginRig &) = delete;
    LoginRig &operator=(const LoginRig &) = delete;

    // Waits for the front end (started, the user enrolled, by the
    // constructor) and the key, and brings the module up with the key
    // attached.
    ::testing::AssertionResult start()
    {
        if (dir_.empty())
            return ::testing::AssertionFailure() << "no temporary folder";
        if (auto ready = rig_.ready(); !ready)
            return ready;
        return loadModule();
    }

    // C_Finalize, unload, load and initialise again: nothing of the
    // module's memory survives, only what the front end stores.
    ::testing::AssertionResult restartModule()
    {
        if (module_ && module_->ok())
            (*module_)->C_Finalize(nullptr);
        module_.reset();
        return loadModule();
    }

    CK_SESSION_HANDLE openSession(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        CK_RV rv = module()->C_OpenSession(1, flags, nullptr, nullptr, &h);
        EXPECT_EQ(rv, CKR_OK) << "C_OpenSession";
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE session, const std::string &pin = kPin)
    {
        std::string copy = pin;
        return module()->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
    }
    // A read-write session with the user logged in (a failure is reported
    // and the handle returned anyway).
    CK_SESSION_HANDLE openAndLogin(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = openSession(flags);
        EXPECT_EQ(login(h), CKR_OK) << "C_Login with the enrolled code\n" << logs();
        return h;
    }
    // Every handle a search with this template lists.
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> search)
    {
        std::vector<CK_OBJECT_HANDLE> all;
        if (module()->C_FindObjectsInit(s, search.data(), search.size()) != CKR_OK) {
            ADD_FAILURE() << "C_FindObjectsInit";
            return all;
        }
        CK_OBJECT_HANDLE h[8];
        CK_ULONG n = 0;
        while (module()->C_FindObjects(s, h, 8, &n) == CKR_OK && n != 0 && all.size() < 10000)
            all.insert(all.end(), h, h + n);
        module()->C_FindObjectsFinal(s);
        return all;
    }

    cktest::LoadedModule &module() { return *module_; }

    // Environment an outside host needs to use the module here (the front
    // end's name and the home folder; the sanitizer runtime is added by
    // cktest::runHost).
    std::vector<std::string> hostEnv() const
    {
        std::vector<std::string> env{"VEXLOR_VADIDI=localhost"};
        if (const char *home = getenv("HOME"))
            env.push_back(std::string("HOME=") + home);
        return env;
    }
    // Runs an outside host (argv[0] looked up in /usr/bin when it has no
    // slash) against the module; its exit status, output in *output.
    int runTool(std::vector<std::string> argv, std::string *output) const
    {
        if (!argv.empty() && argv[0].find('/') == std::string::npos)
            argv[0] = "/usr/bin/" + argv[0];
        return cktest::runHost(argv, hostEnv(), output);
    }

    const std::string &serial() const { return rig_.serial(); }
    std::string stateDir() const { return rig_.frontEnd().stateDir(); }
    // Where the front end keeps a record of this user (it may not exist).
    std::string recordPath(const std::string &name) const
    {
        return stateDir() + "/users/" + serial() + "/records/" + halvane::test::hexOf(name);
    }
    // The record's bytes; nullopt when the front end holds none.
    std::optional<std::string> record(const std::string &name) const
    {
        if (!std::filesystem::exists(recordPath(name)))
            return std::nullopt;
        return pcsctest::readFile(recordPath(name));
    }
    // Stores a record through the front end's own administration command.
    ::testing::AssertionResult setRecord(const std::string &name, const std::string &bytes) const
    {
        std::string in = dir_ + "/record.in";
        std::ofstream(in, std::ios::binary) << bytes;
        std::string out;
        int rc = halvane::test::runProgram(
            {VADIDI_PROGRAM, "--state", stateDir(), "record-set", "--serial", serial(), "--name", name, "--in", in}, "",
            &out);
        if (rc != 0)
            return ::testing::AssertionFailure() << "record-set failed: " << out;
        return ::testing::AssertionSuccess();
    }

    pcsctest::ReaderRig &key() { return rig_.reader(); }
    std::string frontEndLog() const { return rig_.frontEnd().log(); }
    std::string logs() const { return rig_.logs(); }

private:
    static halvane::test::KeyRig::Options rigOptions(const Options &options)
    {
        halvane::test::KeyRig::Options rig;
        rig.keysimArgs = options.keysimArgs;
        rig.knobs = options.knobs;
        if (options.enroll)
            rig.accessCode = kPin;
        return rig;
    }
    ::testing::AssertionResult loadModule()
    {
        module_.reset();
        module_.emplace();
        if (!module_->ok())
            return ::testing::AssertionFailure() << "the module did not load";
        if (CK_RV rv = (*module_)->C_Initialize(nullptr); rv != CKR_OK)
            return ::testing::AssertionFailure() << "C_Initialize: " << rv;
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (!cktest::waitUntil(
                [&] {
                    count = 1;
                    return (*module_)->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK && count == 1;
                },
                15s))
            return ::testing::AssertionFailure() << "the key did not attach\n" << logs();
        return ::testing::AssertionSuccess();
    }

    std::string dir_;
    halvane::test::KeyRig rig_;
    // In place, so a reference from module() stays valid across restartModule.
    std::optional<cktest::LoadedModule> module_;
};

// A data object on the key with this label and value; its handle in
// *handle when given.
inline CK_RV createData(LoginRig &rig, CK_SESSION_HANDLE s, const std::string &label, const std::string &value,
                        CK_OBJECT_HANDLE *handle = nullptr)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string l = label, v = value;
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &dataClass, sizeof dataClass},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_LABEL, l.data(), l.size()},
                                {CKA_VALUE, v.data(), v.size()}};
    CK_OBJECT_HANDLE unused = 0;
    return rig.module()->C_CreateObject(s, t.data(), t.size(), handle ? handle : &unused);
}

// An X.509 certificate object (DER value) on the key with this CKA_ID and
// CKA_LABEL; its handle in *handle when given.
inline CK_RV createCertificate(LoginRig &rig, CK_SESSION_HANDLE s, const std::string &id, const std::string &label,
                               const std::string &der, CK_OBJECT_HANDLE *handle = nullptr)
{
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::string i = id, l = label, v = der;
    std::vector<CK_ATTRIBUTE> t{{CKA_CLASS, &certClass, sizeof certClass},
                                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                {CKA_TOKEN, &yes, sizeof yes},
                                {CKA_ID, i.data(), i.size()},
                                {CKA_LABEL, l.data(), l.size()},
                                {CKA_VALUE, v.data(), v.size()}};
    CK_OBJECT_HANDLE unused = 0;
    return rig.module()->C_CreateObject(s, t.data(), t.size(), handle ? handle : &unused);
}

// Finalises the rig's module when the test body ends, also after a failed
// assertion or an early return: its threads must be joined before the
// module is unloaded.
class FinalizeAtEnd {
public:
    explicit FinalizeAtEnd(LoginRig &rig) : rig_(rig) {}
    ~FinalizeAtEnd()
    {
        if (rig_.module().ok())
            rig_.module()->C_Finalize(nullptr);
    }
    FinalizeAtEnd(const FinalizeAtEnd &) = delete;
    FinalizeAtEnd &operator=(const FinalizeAtEnd &) = delete;

private:
    LoginRig &rig_;
};

// runLoginIsolated with the rig started and finalised at the end: the body
// runs only when the rig came up.
inline void runWithRig(const LoginRig::Options &options, const std::function<void(LoginRig &rig)> &body)
{
    runLoginIsolated([&](const std::string &) {
        LoginRig rig(options);
        ASSERT_TRUE(rig.start());
        FinalizeAtEnd finalize(rig);
        body(rig);
    });
}
inline void runWithRig(const std::function<void(LoginRig &rig)> &body) { runWithRig(LoginRig::Options{}, body); }

}  // namespace logintest

#endif
