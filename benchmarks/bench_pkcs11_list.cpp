// Object listing through an outside host: `pkcs11-tool --module M -O --login
// --pin P` with 10, 100 and 1000 certificates, on our module (the simulated
// key as the card of a private pcscd, the simulated front end holding the
// user's records) beside SoftHSMv2 with the same certificates, in one run.
//
// Our side includes what a login costs with the key: the user-commands
// session and the access-code proof with the front end, reading and
// decrypting the full record, building the templates. Our module also shows
// each certificate's public key, so it lists twice the objects.
//
// Each size of ours reports `ratio` (ours over SoftHSM's listing of the same
// certificates) and `beyond_login_ratio` (ours less our listing without
// certificates, the fixed part, over SoftHSM's).
//
// Needs root (network and mount namespaces for pcscd and the front end on
// port 443), pcscd with vpcd, pkcs11-tool and SoftHSMv2; otherwise it says
// what is missing and measures nothing.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include <halvane/loopback.h>
#include <halvane/program.h>
#include <halvane/temp_dir.h>
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane::test::Program;

const char kPin[] = "Bench-Code-4711";
const char kSoftHsmPin[] = "123456";
const char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kPkcs11Tool[] = "/usr/bin/pkcs11-tool";
const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
const char kSerial[] = "0BE4C0DE12345678";

std::string skipReason;
// The run's folder; it goes after the programs that write into it.
std::unique_ptr<halvane::test::TempDir> scratchDir;
fs::path workDir;
std::vector<unsigned char> certificate;
std::unique_ptr<Program> pcscd, keysim, frontEnd;

bool runQuiet(const std::vector<std::string> &argv, const std::string &input = "", std::string *output = nullptr)
{
    std::string out;
    int rc = halvane::test::runProgram(argv, input, &out, 5min);
    if (output)
        *output = out;
    if (rc != 0)
        fprintf(stderr, "%s failed (%d): %s\n", argv[0].c_str(), rc, out.c_str());
    return rc == 0;
}

// pkcs11-tool needs the sanitizer runtime to load a module built with it.
void prepareHostEnv()
{
#ifdef SANITIZER_PRELOAD
    setenv("LD_PRELOAD", SANITIZER_PRELOAD, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
#endif
}

// ---- a module loaded in this process to put the certificates in ----------

class Loaded {
public:
    explicit Loaded(const char *path)
    {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        auto get = handle_ ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList")) : nullptr;
        if (!get || get(&f_) != CKR_OK || f_->C_Initialize(nullptr) != CKR_OK)
            f_ = nullptr;
    }
    ~Loaded()
    {
        if (f_)
            f_->C_Finalize(nullptr);
        if (handle_)
            dlclose(handle_);
    }
    CK_FUNCTION_LIST *f() const { return f_; }

    // A logged-in read-write session on the first slot with a token
    // (waiting for the key to come up); 0 on failure.
    CK_SESSION_HANDLE login(const char *pin)
    {
        if (!f_)
            return 0;
        // The first slot with an initialised token (SoftHSM also shows a
        // free slot for the next token).
        CK_SLOT_ID slot = 0;
        bool found = false;
        for (auto until = std::chrono::steady_clock::now() + 20s; !found && std::chrono::steady_clock::now() < until;) {
            CK_SLOT_ID slots[8];
            CK_ULONG count = 8;
            if (f_->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK) {
                for (CK_ULONG i = 0; i < count && !found; ++i) {
                    CK_TOKEN_INFO info;
                    if (f_->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) {
                        slot = slots[i];
                        found = true;
                    }
                }
            }
            if (!found)
                std::this_thread::sleep_for(100ms);
        }
        CK_SESSION_HANDLE s = 0;
        if (CK_RV rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
            !found || rv != CKR_OK) {
            fprintf(stderr, "no session with the token (0x%lx)\n", rv);
            return 0;
        }
        std::string copy = pin;
        CK_RV rv = f_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()), copy.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            fprintf(stderr, "C_Login: 0x%lx\n", rv);
            return 0;
        }
        return s;
    }

private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *f_ = nullptr;
};

// Adds certificates numbered from..to-1 (the same certificate under
// another CKA_ID and label each time).
bool addCertificates(const char *module, const char *pin, int from, int to, bool withSubject)
{
    Loaded loaded(module);
    CK_SESSION_HANDLE s = loaded.login(pin);
    if (!s)
        return false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    static const unsigned char kSubject[] = {0x30, 0x10, 0x31, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55,
                                             0x04, 0x03, 0x0c, 0x05, 'b',  'e',  'n',  'c',  'h'};
    for (int i = from; i < to; ++i) {
        unsigned char id[2] = {static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        std::string label = "cert-" + std::to_string(i);
        std::vector<CK_ATTRIBUTE> t{
            {CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, 1},          {CKA_VALUE, certificate.data(), certificate.size()},
            {CKA_ID, id, sizeof id},       {CKA_LABEL, label.data(), label.size()},
        };
        if (withSubject)
            t.push_back({CKA_SUBJECT, const_cast<unsigned char *>(kSubject), sizeof kSubject});
        CK_OBJECT_HANDLE h = 0;
        if (CK_RV rv = loaded.f()->C_CreateObject(s, t.data(), t.size(), &h); rv != CKR_OK) {
            fprintf(stderr, "C_CreateObject %d: 0x%lx\n", i, rv);
            return false;
        }
    }
    return true;
}

// ---- the two tokens -----------------------------------------------------------

struct Token {
    const char *name;
    std::string module;
    const char *pin;
    bool withSubject;
    int count = 0;
};

Token ours{"vexlor", CRYPTOKI_MODULE, kPin, false};
Token softhsm{"softhsm2", kSoftHsmModule, kSoftHsmPin, true};

bool fillTo(Token &token, int count)
{
    if (token.count >= count)
        return true;
    if (!addCertificates(token.module.c_str(), token.pin, token.count, count, token.withSubject))
        return false;
    token.count = count;
    return true;
}

std::map<std::string, double> medians;

void listObjects(benchmark::State &state, Token *token)
{
    int count = static_cast<int>(state.range(0));
    if (!skipReason.empty()) {
        state.SkipWithError(skipReason.c_str());
        return;
    }
    if (!fillTo(*token, count)) {
        state.SkipWithError("the certificates could not be stored");
        return;
    }
    std::vector<std::string> argv{kPkcs11Tool, "--module", token->module, "-O", "--login", "--pin", token->pin};
    std::vector<double> times;
    size_t objects = 0;
    std::string lastOutput;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Standard output alone: the host's warnings on standard error would
        // cut into its lines.
        Program::Options files;
        files.stdoutFile = workDir / "list.out";
        files.stderrFile = workDir / "list.err";
        Program tool(argv, files);
        std::optional<int> status = tool.wait(10min);
        int rc = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        std::ifstream listed(workDir / "list.out");
        std::string out{std::istreambuf_iterator<char>(listed), {}};
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (rc != 0) {
            state.SkipWithError(("pkcs11-tool failed: " + out.substr(0, 400)).c_str());
            return;
        }
        lastOutput = out;
        objects = 0;
        for (size_t at = 0; (at = out.find("Certificate Object", at)) != std::string::npos; ++at)
            ++objects;
    }
    if (objects != static_cast<size_t>(count)) {
        // The listing itself, for a look at what went missing.
        if (const char *dump = getenv("BENCH_PKCS11_LIST_DUMP"))
            std::ofstream(dump) << lastOutput;
        state.SkipWithError(("listed " + std::to_string(objects) + " certificates").c_str());
    }
    std::sort(times.begin(), times.end());
    if (times.empty())
        return;
    const double median = times[times.size() / 2];
    medians[std::string(token->name) + "/" + std::to_string(count)] = median;
    state.counters["certificates"] = static_cast<double>(objects);
    // SoftHSM's run of the same size comes first: ours beside it, whole and
    // beyond the fixed part (loading the module, finding the key, logging
    // in, listing nothing: the run without certificates).
    if (token != &ours)
        return;
    auto softMedian = medians.find(std::string(softhsm.name) + "/" + std::to_string(count));
    auto fixed = medians.find(std::string(ours.name) + "/0");
    if (softMedian == medians.end() || softMedian->second <= 0)
        return;
    state.counters["ratio"] = median / softMedian->second;
    if (count > 0 && fixed != medians.end())
        state.counters["beyond_login_ratio"] = (median - fixed->second) / softMedian->second;
}

// ---- set-up: namespaces, pcscd with the simulated key, the front end, SoftHSM

bool waitForLine(Program &program, const std::string &line)
{
    return program.readStdoutUntil(line, 30s).find(line) != std::string::npos;
}

std::string setUp()
{
    if (geteuid() != 0)
        return "needs root (pcscd and the front end run in namespaces of their own)";
    for (const char *needed :
         {"/usr/sbin/pcscd", kVpcdDriver, kPkcs11Tool, kSoftHsmModule, "/usr/bin/softhsm2-util", "/usr/bin/openssl"})
        if (!fs::exists(needed))
            return std::string(needed) + " is not installed";
    if (std::string why = benchsupport::enterPrivateNamespaces(); !why.empty())
        return why;

    scratchDir = std::make_unique<halvane::test::TempDir>("bench-pkcs11", std::nothrow);
    if (!scratchDir->ok())
        return "no temporary folder";
    workDir = scratchDir->fsPath();
    fs::create_directories(workDir / "home");
    fs::create_directories(workDir / "conf");
    fs::create_directories(workDir / "softhsm");
    setenv("HOME", (workDir / "home").c_str(), 1);
    setenv("VEXLOR_VADIDI", "localhost", 1);

    // A certificate for both tokens.
    if (!runQuiet({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                   workDir / "bench.key", "-out", workDir / "bench.der", "-outform", "DER", "-subj", "/CN=bench",
                   "-days", "2"}))
        return "openssl could not make a certificate";
    std::ifstream in(workDir / "bench.der", std::ios::binary);
    certificate.assign(std::istreambuf_iterator<char>(in), {});

    // The simulated key as the card of a private pcscd.
    std::ofstream(workDir / "conf/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME   /dev/null:35963\n"
                                         << "LIBPATH      " << kVpcdDriver << "\nCHANNELID    35963\n";
    Program::Options quiet;
    quiet.stderrFile = workDir / "pcscd.log";
    pcscd = std::make_unique<Program>(std::vector<std::string>{"/usr/sbin/pcscd", "-f", "-c", workDir / "conf"}, quiet);
    Program::Options piped;
    piped.pipeStdout = true;
    piped.stderrFile = workDir / "keysim.log";
    std::this_thread::sleep_for(500ms);
    keysim = std::make_unique<Program>(std::vector<std::string>{KEYSIM_PROGRAM, "--state", workDir / "card", "--vpcd",
                                                                "35963", "--serial", kSerial, "--quiet"},
                                       piped);
    if (!waitForLine(*keysim, "ready"))
        return "keysim did not start";
    keysim->closeStdout();

    // The front end with the key's user enrolled.
    if (!runQuiet({VADIDI_PROGRAM, "--state", workDir / "vadidi", "enroll", "--serial", kSerial, "--code-stdin"},
                  std::string(kPin) + "\n"))
        return "the user could not be enrolled";
    piped.stderrFile = workDir / "vadidi.log";
    frontEnd = std::make_unique<Program>(
        std::vector<std::string>{VADIDI_PROGRAM, "--state", workDir / "vadidi", "--quiet"}, piped);
    if (!waitForLine(*frontEnd, "ready\n"))
        return "vadidi did not start";
    frontEnd->closeStdout();

    // SoftHSMv2 with one token of its own.
    std::ofstream(workDir / "softhsm2.conf") << "directories.tokendir = " << (workDir / "softhsm").string()
                                             << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (workDir / "softhsm2.conf").c_str(), 1);
    if (!runQuiet({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", kSoftHsmPin,
                   "--so-pin", "654321"}))
        return "softhsm2-util could not make a token";
    prepareHostEnv();
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    skipReason = setUp();
    if (!skipReason.empty())
        fprintf(stderr, "bench_pkcs11_list: %s; nothing is measured\n", skipReason.c_str());
    // Without certificates first: the fixed part of a listing.
    for (int count : {0, 10, 100, 1000}) {
        benchmark::RegisterBenchmark("list/softhsm2", listObjects, &softhsm)
            ->Arg(count)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("list/vexlor", listObjects, &ours)
            ->Arg(count)
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    for (int count : {10, 100, 1000}) {
        auto a = medians.find("vexlor/" + std::to_string(count));
        auto b = medians.find("softhsm2/" + std::to_string(count));
        if (a != medians.end() && b != medians.end() && b->second > 0)
            printf("certificates %4d: vexlor %.3f s, softhsm2 %.3f s, ratio %.2f\n", count, a->second, b->second,
                   a->second / b->second);
    }
    frontEnd.reset();
    keysim.reset();
    pcscd.reset();
    benchmark::Shutdown();
    scratchDir.reset();
    return 0;
}
