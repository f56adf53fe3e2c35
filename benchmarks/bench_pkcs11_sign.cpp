// Signing through pkcs11-tool, 100 times, with an RSA-2048 key: on our
// module (the simulated key as the card of a private pcscd, the user's
// records on the simulated front end) beside SoftHSMv2 in the same run.
// Each signature is one pkcs11-tool process: load the module, find the
// token, log in, find the key, sign SHA-1 with RSA.
//
// The peers run in network and mount namespaces of the benchmark's own (the
// front end listens on 443, pcscd's socket lives under /run), so it runs as
// root. Reported: the time of the 100 signatures per module, milliseconds
// per signature, and ours over SoftHSM's.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "login_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignatures = 100;
constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kSoftHsmPin[] = "24681357";

struct Setup {
    bool ready = false;
    std::string why;
    std::string folder;
    std::unique_ptr<logintest::LoginRig> rig;
    std::vector<std::string> softHsmEnv;
};

// pkcs11-tool with extra environment; true when it exits 0.
bool runTool(const std::vector<std::string> &args, const std::vector<std::string> &env, std::string *out)
{
    std::vector<std::string> argv{"/usr/bin/pkcs11-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return cktest::runHost(argv, env, out) == 0;
}

bool prepare(Setup &s)
{
    if (::geteuid() != 0) {
        s.why = "needs root for network and mount namespaces";
        return false;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || !halvane::test::bringLoopbackUp()) {
        s.why = "cannot make the namespaces";
        return false;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-pkcs11-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        s.why = "mkdtemp failed";
        return false;
    }
    s.folder = pattern;
    std::filesystem::create_directories(s.folder + "/home");
    setenv("HOME", (s.folder + "/home").c_str(), 1);
    setenv("VEXLOR_VADIDI", "localhost", 1);
    std::ofstream(s.folder + "/data", std::ios::binary) << std::string(4096, 'x');

    s.rig = std::make_unique<logintest::LoginRig>();
    if (auto started = s.rig->start(); !started) {
        s.why = std::string("the simulated key and front end did not start: ") + started.message();
        return false;
    }
    std::string out;
    if (!runTool({"--module", CRYPTOKI_MODULE, "--login", "--pin", logintest::kPin, "--keypairgen", "--key-type",
                  "rsa:2048", "--id", "01", "--label", "bench"},
                 s.rig->hostEnv(), &out)) {
        s.why = "no key pair on our module: " + out;
        return false;
    }

    std::filesystem::create_directories(s.folder + "/softhsm");
    std::ofstream(s.folder + "/softhsm.conf") << "directories.tokendir = " << s.folder << "/softhsm\n"
                                              << "objectstore.backend = file\nlog.level = ERROR\n";
    s.softHsmEnv = {"SOFTHSM2_CONF=" + s.folder + "/softhsm.conf"};
    if (cktest::runHost({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", kSoftHsmPin,
                         "--so-pin", kSoftHsmPin},
                        s.softHsmEnv, &out) != 0 ||
        !runTool({"--module", kSoftHsmModule, "--token-label", "bench", "--login", "--pin", kSoftHsmPin,
                  "--keypairgen", "--key-type", "rsa:2048", "--id", "01", "--label", "bench"},
                 s.softHsmEnv, &out)) {
        s.why = "no SoftHSM token: " + out;
        return false;
    }
    return true;
}

Setup &setup()
{
    static Setup s;
    static bool tried = false;
    if (!tried) {
        tried = true;
        s.ready = prepare(s);
    }
    return s;
}

double oursSeconds = 0;

double signMany(benchmark::State &state, const std::string &module, const std::string &pin,
                const std::vector<std::string> &env, const std::vector<std::string> &tokenArgs)
{
    Setup &s = setup();
    std::vector<std::string> args{"--module", module};
    args.insert(args.end(), tokenArgs.begin(), tokenArgs.end());
    for (const char *a : {"--login", "--pin"})
        args.push_back(a);
    args.push_back(pin);
    for (const char *a : {"-s", "-m", "SHA1-RSA-PKCS", "--id", "01"})
        args.push_back(a);
    args.insert(args.end(), {"-i", s.folder + "/data", "-o", s.folder + "/sig"});
    std::string out;
    auto start = Clock::now();
    for (int i = 0; i < kSignatures; ++i) {
        if (!runTool(args, env, &out)) {
            state.SkipWithError(("pkcs11-tool failed: " + out).c_str());
            return 0;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["ms_per_signature"] = seconds * 1000 / kSignatures;
    return seconds;
}

void BM_Pkcs11SignOurs(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state)
        oursSeconds = signMany(state, CRYPTOKI_MODULE, logintest::kPin, s.rig->hostEnv(), {});
}

void BM_Pkcs11SignSoftHsm(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    for (auto _ : state) {
        double seconds = signMany(state, kSoftHsmModule, kSoftHsmPin, s.softHsmEnv, {"--token-label", "bench"});
        if (seconds > 0 && oursSeconds > 0)
            state.counters["ours_over_softhsm"] = oursSeconds / seconds;
    }
}

BENCHMARK(BM_Pkcs11SignOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pkcs11SignSoftHsm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    {
        Setup &s = setup();
        // The rig's own module instance: its threads end before it unloads.
        if (s.ready)
            s.rig->module()->C_Finalize(nullptr);
        s.rig.reset();
        std::error_code ignored;
        if (!s.folder.empty())
            std::filesystem::remove_all(s.folder, ignored);
    }
    benchmark::Shutdown();
    return 0;
}
