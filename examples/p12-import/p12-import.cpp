// p12-import: puts the certificate and RSA key of a PKCS #12 file on the
// Tessivo key through the PKCS#11 module, as the dashboard's certificate
// store does.
//
//   p12-import [--module PATH] [--label TEXT] [--wait SECONDS] FILE.p12
//
// Standard input: the key's access code on the first line, then the PKCS #12
// password on the second line unless P12_IMPORT_PASSWORD is set. Secrets are
// never taken from the command line, where other users can read them.
//
// Exit codes: 0 imported; 1 usage; 2 the file cannot be read or opened
// (not PKCS #12, wrong password, no RSA identity); 3 the module cannot be
// loaded or started; 4 no key present; 5 login refused; 6 the import failed.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <vexlor-cryptoki.h>

#include "p12_identity.h"

namespace {

// Puts a PKCS #12 certificate and RSA key on a key through a PKCS#11 module loaded at run time.
// main checks the arguments, reads the access code and the file password as secrets, and parses
// the file into an Identity. It then loads the module, waits for a slot holding a key, opens a
// read-write session, logs in and calls the module's own C_ImportCertAndKey export. Module owns
// the library handle, so returns after it is declared finalise the module (once started) and
// unload it. Each failing stage returns its own Exit value.
enum Exit {
    kImported = 0,
    kUsage = 1,
    kBadFile = 2,
    kNoModule = 3,
    kNoKey = 4,
    kLoginRefused = 5,
    kImportFailed = 6,
};

void usage()
{
    fprintf(stderr,
            "usage: p12-import [--module PATH] [--label TEXT] [--wait SECONDS] FILE.p12\n"
            "  standard input: access code (line 1), PKCS #12 password (line 2,\n"
            "  unless P12_IMPORT_PASSWORD is set)\n");
}

// One line of standard input without its line end, into a wiped buffer.
bool readSecretLine(p12import::SecretBytes *out)
{
    std::vector<unsigned char> line;
    line.reserve(4096);
    for (int c; (c = fgetc(stdin)) != EOF && c != '\n';) {
        // Growth stops at the reserved capacity, so the vector never reallocates and leaves no
        // stray copies; the wipe below covers the one buffer. The rest of an overlong line stays
        // unread on standard input.
        if (line.size() == line.capacity())
            break;  // longer than any access code or password we take
        line.push_back(static_cast<unsigned char>(c));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // False only when standard input ended before any byte. A bare "\n" gives an empty line with
    // feof still false, so it counts as an empty secret.
    bool any = !line.empty() || !feof(stdin);
    // The extra zero byte makes the secret a C string for parseIdentity, and lets the login pass
    // pin.size() - 1 as the length without it.
    out->resize(line.size() + 1);
    if (!line.empty())
        memcpy(out->data(), line.data(), line.size());
    out->data()[line.size()] = 0;
    explicit_bzero(line.data(), line.capacity());
    return any;
}

// Turns the return values of login and import into the texts printed on standard error. Callers
// print the hex code too, so any other value shows as "failed (0x…)".
const char *describe(CK_RV rv)
{
    switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
        return "the access code was refused";
    case CKR_PIN_LOCKED:
        return "the access code is locked";
    case CKR_TOKEN_NOT_RECOGNIZED:
        return "the key is not registered with the key service";
    case CKR_USER_NOT_LOGGED_IN:
        return "not logged in";
    case CKR_ATTRIBUTE_VALUE_INVALID:
        return "the certificate or the key was not accepted";
    case CKR_DEVICE_ERROR:
        return "the key refused to store the private key";
    case CKR_DEVICE_MEMORY:
        return "no room left on the key";
    case CKR_GENERAL_ERROR:
        return "the key service did not store the change";
    default:
        return "failed";
    }
}

struct Module {
    void *handle = nullptr;
    CK_FUNCTION_LIST *f = nullptr;
    bool initialised = false;
    // Finalises only if C_Initialize succeeded, then unloads the library. The functions live in
    // that library, so finalising must come before dlclose.
    ~Module()
    {
        if (initialised)
            f->C_Finalize(nullptr);
        if (handle)
            dlclose(handle);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    std::string modulePath = P12_IMPORT_DEFAULT_MODULE;
    std::string file;
    const char *labelOverride = nullptr;
    int waitSeconds = 10;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option takes the next argument only when there is one. A trailing "--wait" falls
        // through to the usage error, because it starts with '-'.
        if ((arg == "--module" || arg == "--label" || arg == "--wait") && i + 1 < argc) {
            const char *value = argv[++i];
            if (arg == "--module")
                modulePath = value;
            else if (arg == "--label")
                labelOverride = value;
            else
                waitSeconds = atoi(value);
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return kImported;
        } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
            file = arg;
        } else {
            usage();
            return kUsage;
        }
    }
    // atoi yields 0 for text that is not a number, so "--wait abc" means a single slot check.
    // Negative waits are refused here.
    if (file.empty() || waitSeconds < 0) {
        usage();
        return kUsage;
    }

    p12import::SecretBytes pin, password;
    if (!readSecretLine(&pin)) {
        fprintf(stderr, "p12-import: no access code on standard input\n");
        return kUsage;
    }
    // The environment value is copied with its terminator, so it has the same zero-ended layout
    // that readSecretLine produces.
    if (const char *fromEnv = getenv("P12_IMPORT_PASSWORD")) {
        size_t length = strlen(fromEnv);
        password.resize(length + 1);
        memcpy(password.data(), fromEnv, length + 1);
    } else if (!readSecretLine(&password)) {
        fprintf(stderr, "p12-import: no PKCS #12 password (second line of standard input or P12_IMPORT_PASSWORD)\n");
        return kUsage;
    }

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "p12-import: cannot read %s\n", file.c_str());
        return kBadFile;
    }
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    p12import::Identity identity;
    std::string message;
    if (p12import::parseIdentity(bytes, reinterpret_cast<const char *>(password.data()), &identity, &message) !=
        p12import::ParseResult::kOk) {
        fprintf(stderr, "p12-import: %s: %s\n", file.c_str(), message.c_str());
        return kBadFile;
    }
    // The password is no longer needed once the identity has been parsed.
    halvane::wipe(password);
    if (labelOverride)
        identity.label = labelOverride;

    Module module;
    // RTLD_NOW resolves all symbols at load time, so a module with unmet dependencies fails here
    // rather than on a later call.
    module.handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList =
        module.handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module.handle, "C_GetFunctionList")) : nullptr;
    auto import = module.handle
        ? reinterpret_cast<decltype(&C_ImportCertAndKey)>(dlsym(module.handle, "C_ImportCertAndKey"))
        : nullptr;
    // The import function is an extra export outside the PKCS#11 function list, so it is looked up
    // by name. Both lookups and the list call must succeed.
    if (!getList || !import || getList(&module.f) != CKR_OK) {
        fprintf(stderr, "p12-import: cannot load the PKCS#11 module %s: %s\n", modulePath.c_str(),
                module.handle ? "it lacks the import function" : dlerror());
        return kNoModule;
    }
    CK_RV rv = module.f->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        fprintf(stderr, "p12-import: the module did not start (0x%lx)\n", rv);
        return kNoModule;
    }
    // Set only after a successful start, so the destructor never finalises a module that did not
    // start.
    module.initialised = true;

    // The key may still be coming up in its reader.
    CK_SLOT_ID slot = 0;
    CK_ULONG slots = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (;;) {
        // C_GetSlotList overwrites slots with the count, so it is reset to the buffer's one entry
        // on every pass. With --wait 10 and 200 ms pauses, the loop makes about 50 attempts.
        slots = 1;
        rv = module.f->C_GetSlotList(CK_TRUE, &slot, &slots);
        // The deadline is checked after the call, so --wait 0 still looks for a key once.
        if ((rv == CKR_OK && slots > 0) || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (rv != CKR_OK || slots == 0) {
        fprintf(stderr, "p12-import: no key found\n");
        return kNoKey;
    }

    CK_SESSION_HANDLE session = 0;
    rv = module.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        fprintf(stderr, "p12-import: cannot open a session with the key (0x%lx)\n", rv);
        return kNoKey;
    }
    rv = module.f->C_Login(session, CKU_USER, pin.data(), static_cast<CK_ULONG>(pin.size() - 1));
    // The access code is wiped right after login, whether or not the login succeeded.
    halvane::wipe(pin);
    if (rv != CKR_OK) {
        fprintf(stderr, "p12-import: login: %s (0x%lx)\n", describe(rv), rv);
        module.f->C_CloseSession(session);
        return kLoginRefused;
    }

    // The const is cast away because vexlor_octet_string holds a non-const pointer. The length is
    // narrowed to unsigned int.
    auto octets = [](const void *data, size_t length) {
        return vexlor_octet_string{static_cast<unsigned char *>(const_cast<void *>(data)),
                                   static_cast<unsigned int>(length)};
    };
    auto secret = [&](p12import::SecretBytes &b) { return octets(b.data(), b.size()); };
    // The key structure points into identity's buffers. These stay alive until main returns, past
    // the import call.
    vexlor_private_key_crt key{secret(identity.n),  secret(identity.e),  secret(identity.p),   secret(identity.q),
                               secret(identity.dP), secret(identity.dQ), secret(identity.qInv)};
    // The module's slot list has the one slot at index 0.
    rv = import(0, octets(identity.label.data(), identity.label.size()),
                octets(identity.certificate.data(), identity.certificate.size()), key);
    // The session is logged out and closed whatever the import returned. The import itself takes
    // the slot index, not the session.
    module.f->C_Logout(session);
    module.f->C_CloseSession(session);
    if (rv != CKR_OK) {
        fprintf(stderr, "p12-import: import: %s (0x%lx)\n", describe(rv), rv);
        return kImportFailed;
    }
    printf("imported \"%s\"\n", identity.label.c_str());
    return kImported;
}
