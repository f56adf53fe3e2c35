// Signing through pkcs11-tool, 100 times, with an RSA-2048 key: on our
// module (the simulated key as the card of a private pcscd, the user's
// records on the simulated front end) beside SoftHSMv2 in the same run.
// Each signature is one pkcs11-tool process: load the module, find the
// token, log in, find the key, sign SHA-1 with RSA.
//
// The peers run in network and mount namespaces of the benchmark's own (the
// front end listens on 443, pcscd's socket lives under /run), so it runs as
// root. Reported: the time of the 100 signatures per module, milliseconds
// per signature, the CPU time of the pkcs11-tool processes, and ours over
// SoftHSM's.
//
// Our time is split with a few more runs under strace (syscall times, no
// preloaded code): the key's APDUs (from sending an SCardTransmit request
// to pcscd to the last byte of its answer), the other calls to the PC/SC
// service (connecting to the card, transactions, reader states) and the
// waits on the front end's TLS connections. What is left beyond the APDUs,
// and beyond the APDUs and the front end, is set beside SoftHSM's time.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <halvane/temp_dir.h>

#include "login_rig.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSignatures = 100;
constexpr int kTracedSignatures = 5;
constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kSoftHsmPin[] = "24681357";
constexpr int kLoopSignatures = 100;
constexpr int kTracedLoopSignatures = 30;
constexpr char kSignLoopFlag[] = "--sign-loop";

struct Setup {
    bool ready = false;
    std::string why;
    // The run's folder (its path in folder), removed after the rig.
    std::unique_ptr<halvane::test::TempDir> scratch;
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
    s.why = benchsupport::enterPrivateNamespaces();
    if (!s.why.empty())
        return false;
    s.scratch = std::make_unique<halvane::test::TempDir>("bench-pkcs11", std::nothrow);
    if (!s.scratch->ok()) {
        s.why = "mkdtemp failed";
        return false;
    }
    s.folder = s.scratch->path();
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
        !runTool({"--module", kSoftHsmModule, "--token-label", "bench", "--login", "--pin", kSoftHsmPin, "--keypairgen",
                  "--key-type", "rsa:2048", "--id", "01", "--label", "bench"},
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

// Where the wall time of traced runs went, per run, in seconds.
struct Breakdown {
    bool valid = false;
    double apdus = 0;
    double apduSeconds = 0;
    double pcscOtherSeconds = 0;
    double frontEndSeconds = 0;
};

struct TracedCall {
    std::string thread;
    double start = 0;
    double duration = 0;
    std::string text;
};

// The calls of an `strace -f -ttt -T -yy` log, a call split across threads
// ("<unfinished ...>" / "<... resumed>") joined again.
std::vector<TracedCall> readTrace(const std::string &path)
{
    std::vector<TracedCall> calls;
    std::map<std::string, TracedCall> pending;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t threadEnd = line.find(' ');
        if (threadEnd == std::string::npos)
            continue;
        size_t stampAt = line.find_first_not_of(' ', threadEnd);
        size_t stampEnd = stampAt == std::string::npos ? stampAt : line.find(' ', stampAt);
        if (stampEnd == std::string::npos)
            continue;
        TracedCall call;
        call.thread = line.substr(0, threadEnd);
        call.start = strtod(line.substr(stampAt, stampEnd - stampAt).c_str(), nullptr);
        std::string rest = line.substr(stampEnd + 1);
        static const std::string unfinished = " <unfinished ...>";
        if (rest.size() >= unfinished.size() &&
            rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            call.text = rest.substr(0, rest.size() - unfinished.size());
            pending[call.thread] = call;
            continue;
        }
        if (rest.rfind("<... ", 0) == 0) {
            auto it = pending.find(call.thread);
            size_t resumed = rest.find("resumed>");
            if (it == pending.end() || resumed == std::string::npos)
                continue;
            call.start = it->second.start;
            call.text = it->second.text + rest.substr(resumed + 8);
            pending.erase(it);
        } else {
            call.text = rest;
        }
        size_t open = call.text.rfind(" <");
        if (call.text.empty() || call.text.back() != '>' || open == std::string::npos)
            continue;
        call.duration = strtod(call.text.c_str() + open + 2, nullptr);
        calls.push_back(std::move(call));
    }
    return calls;
}

// The socket inode a call works on ("UNIX-STREAM:[123->456]" gives 123).
std::string unixSocketOf(const std::string &text)
{
    static const std::string tag = "UNIX-STREAM:[";
    size_t at = text.find(tag);
    if (at == std::string::npos)
        return "";
    at += tag.size();
    size_t end = text.find_first_not_of("0123456789", at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

bool onFrontEnd(const std::string &text)
{
    if (text.find("TCP") == std::string::npos)
        return false;
    for (const char *port : {":443]", ":80]", "htons(443)", "htons(80)"})
        if (text.find(port) != std::string::npos)
            return true;
    return false;
}

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Only the calls that start within [from, to] (wall-clock seconds) count,
// when to > 0; the sockets are learnt from every call.
Breakdown analyse(const std::vector<TracedCall> &calls, double from = 0, double to = 0)
{
    Breakdown b;
    std::set<std::string> pcscSockets;
    for (const TracedCall &c : calls)
        if (startsWith(c.text, "connect(") && c.text.find("pcscd.comm") != std::string::npos)
            pcscSockets.insert(unixSocketOf(c.text));

    // One SCardTransmit: its request header (size, command 9) goes out first,
    // then the request and the APDU; it is over with the last read of the
    // answer before the thread does anything else.
    struct Window {
        std::string socket;
        double start = 0, end = 0;
        bool answered = false;
    };
    std::map<std::string, Window> open;
    auto close = [&](const std::string &thread) {
        auto it = open.find(thread);
        if (it == open.end())
            return;
        b.apduSeconds += it->second.end - it->second.start;
        b.apdus += 1;
        open.erase(it);
    };
    for (const TracedCall &c : calls) {
        if (to > 0 && (c.start < from || c.start > to))
            continue;
        std::string socket = unixSocketOf(c.text);
        bool pcsc = !socket.empty() && pcscSockets.count(socket) != 0;
        bool sending = startsWith(c.text, "sendto(") || startsWith(c.text, "write(") || startsWith(c.text, "sendmsg(");
        bool transmitHeader = pcsc && sending && c.text.find(R"(\0\0\0\t\0\0\0", 8,)") != std::string::npos;
        auto it = open.find(c.thread);
        if (it != open.end()) {
            Window &w = it->second;
            bool partOf = pcsc && socket == w.socket && !transmitHeader && !(sending && w.answered);
            if (partOf) {
                if (!sending)
                    w.answered = startsWith(c.text, "read(") || startsWith(c.text, "recv") || w.answered;
                w.end = c.start + c.duration;
                continue;
            }
            close(c.thread);
        }
        if (transmitHeader) {
            open[c.thread] = Window{socket, c.start, c.start + c.duration, false};
            continue;
        }
        if (pcsc)
            b.pcscOtherSeconds += c.duration;
        else if (onFrontEnd(c.text))
            b.frontEndSeconds += c.duration;
    }
    while (!open.empty())
        close(open.begin()->first);
    b.valid = true;
    return b;
}

std::vector<std::string> signArgs(const std::string &module, const std::string &pin,
                                  const std::vector<std::string> &tokenArgs)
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
    return args;
}

double childCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double signMany(benchmark::State &state, const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::string out;
    double cpuBefore = childCpuSeconds();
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
    state.counters["cpu_ms"] = (childCpuSeconds() - cpuBefore) * 1000 / kSignatures;
    return seconds;
}

// A few signatures under strace; the mean split per signature.
Breakdown traceSignatures(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    Breakdown sum;
    if (::access(kStrace, X_OK) != 0) {
        fprintf(stderr, "%s is missing: no split of our time\n", kStrace);
        return sum;
    }
    std::string log = setup().folder + "/trace.log";
    for (int i = 0; i < kTracedSignatures; ++i) {
        std::vector<std::string> argv{kStrace,
                                      "-f",
                                      "-ttt",
                                      "-T",
                                      "-yy",
                                      "-e",
                                      "trace=%network,read,write,poll,ppoll,select,pselect6",
                                      "-o",
                                      log,
                                      "/usr/bin/pkcs11-tool"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        if (cktest::runHost(argv, env, &out) != 0) {
            fprintf(stderr, "traced pkcs11-tool failed: %s\n", out.c_str());
            return Breakdown{};
        }
        Breakdown one = analyse(readTrace(log));
        sum.apdus += one.apdus;
        sum.apduSeconds += one.apduSeconds;
        sum.pcscOtherSeconds += one.pcscOtherSeconds;
        sum.frontEndSeconds += one.frontEndSeconds;
    }
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    sum.valid = true;
    sum.apdus /= kTracedSignatures;
    sum.apduSeconds /= kTracedSignatures;
    sum.pcscOtherSeconds /= kTracedSignatures;
    sum.frontEndSeconds /= kTracedSignatures;
    return sum;
}

// Our side's results, for the ratios reported with SoftHSM's run.
struct Ours {
    double seconds = 0;
    Breakdown split;
} ours;

void BM_Pkcs11SignOurs(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::vector<std::string> args = signArgs(CRYPTOKI_MODULE, logintest::kPin, {});
    for (auto _ : state) {
        ours.seconds = signMany(state, args, s.rig->hostEnv());
        if (ours.seconds <= 0)
            return;
        ours.split = traceSignatures(args, s.rig->hostEnv());
        if (!ours.split.valid)
            continue;
        double perSignature = ours.seconds * 1000 / kSignatures;
        const Breakdown &b = ours.split;
        state.counters["apdus"] = b.apdus;
        state.counters["apdu_ms"] = b.apduSeconds * 1000;
        state.counters["pcsc_other_ms"] = b.pcscOtherSeconds * 1000;
        state.counters["frontend_ms"] = b.frontEndSeconds * 1000;
        state.counters["beyond_apdu_ms"] = perSignature - b.apduSeconds * 1000;
        state.counters["beyond_apdu_frontend_ms"] = perSignature - (b.apduSeconds + b.frontEndSeconds) * 1000;
    }
}

void BM_Pkcs11SignSoftHsm(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::vector<std::string> args = signArgs(kSoftHsmModule, kSoftHsmPin, {"--token-label", "bench"});
    for (auto _ : state) {
        double seconds = signMany(state, args, s.softHsmEnv);
        if (seconds <= 0 || ours.seconds <= 0)
            continue;
        state.counters["ratio"] = ours.seconds / seconds;
        if (!ours.split.valid)
            continue;
        // Per signature, ours beyond the key's APDUs (and beyond the front
        // end's round trips too) over SoftHSM's whole signature.
        double softHsm = seconds / kSignatures;
        double beyondApdu = ours.seconds / kSignatures - ours.split.apduSeconds;
        state.counters["beyond_apdu_ratio"] = beyondApdu / softHsm;
        state.counters["beyond_apdu_frontend_ratio"] = (beyondApdu - ours.split.frontEndSeconds) / softHsm;
    }
}

// --- One session, a loop of C_Sign -----------------------------------------

// The helper's side: run as `bench_pkcs11_sign --sign-loop MODULE PIN COUNT
// [LABEL]` in the environment the module needs. Prints one line:
// "sign-loop token_ms=T loop_ms=L from=F to=W init_from=I init_to=J", F and
// W the loop's start and end, I and J those of the way from C_Initialize to
// the first token, on the wall clock (as strace stamps its calls).
double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int signLoopHelper(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s %s MODULE PIN COUNT [LABEL]\n", argv[0], kSignLoopFlag);
        return 2;
    }
    const std::string pin = argv[3];
    const int count = atoi(argv[4]);
    const std::string label = argc > 5 ? argv[5] : "";
    auto fail = [](const char *what, CK_RV rv) {
        fprintf(stderr, "%s: 0x%lx\n", what, static_cast<unsigned long>(rv));
        return 1;
    };
    void *handle = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST *p11 = nullptr;
    if (!getList || getList(&p11) != CKR_OK || !p11)
        return fail("C_GetFunctionList", CKR_GENERAL_ERROR);

    // From C_Initialize to the first slot with the token asked for.
    const double initFrom = wallSeconds();
    const auto initStart = Clock::now();
    if (CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK)
        return fail("C_Initialize", rv);
    CK_SLOT_ID slot = 0;
    bool found = false;
    while (!found && Clock::now() - initStart < std::chrono::seconds(30)) {
        CK_SLOT_ID slots[16];
        CK_ULONG n = 16;
        if (p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK)
            n = 0;
        for (CK_ULONG i = 0; i < n && !found; ++i) {
            CK_TOKEN_INFO info{};
            if (p11->C_GetTokenInfo(slots[i], &info) != CKR_OK)
                continue;
            std::string tokenLabel(reinterpret_cast<const char *>(info.label), sizeof info.label);
            tokenLabel.erase(tokenLabel.find_last_not_of(' ') + 1);
            if (label.empty() || tokenLabel == label) {
                slot = slots[i];
                found = true;
            }
        }
        if (!found)
            usleep(1000);
    }
    const double tokenMs = std::chrono::duration<double, std::milli>(Clock::now() - initStart).count();
    const double initTo = wallSeconds();
    if (!found)
        return fail("no token", CKR_TOKEN_NOT_PRESENT);

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        rv != CKR_OK)
        return fail("C_OpenSession", rv);
    std::string code = pin;
    if (CK_RV rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(code.data()), code.size());
        rv != CKR_OK)
        return fail("C_Login", rv);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    unsigned char id[] = {0x01};
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG keys = 0;
    if (CK_RV rv = p11->C_FindObjectsInit(session, search, 2); rv != CKR_OK)
        return fail("C_FindObjectsInit", rv);
    CK_RV findRv = p11->C_FindObjects(session, &key, 1, &keys);
    p11->C_FindObjectsFinal(session);
    if (findRv != CKR_OK || keys != 1)
        return fail("no private key with ID 01", findRv);

    std::string data(4096, 'x');
    unsigned char signature[512];
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    auto sign = [&]() -> CK_RV {
        if (CK_RV rv = p11->C_SignInit(session, &mechanism, key); rv != CKR_OK)
            return rv;
        CK_ULONG length = sizeof signature;
        return p11->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), signature, &length);
    };
    // One signature first: what a first use may fetch stays out of the loop.
    if (CK_RV rv = sign(); rv != CKR_OK)
        return fail("first C_Sign", rv);
    const double from = wallSeconds();
    const auto loopStart = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (CK_RV rv = sign(); rv != CKR_OK)
            return fail("C_Sign", rv);
    }
    const double loopMs = std::chrono::duration<double, std::milli>(Clock::now() - loopStart).count();
    const double to = wallSeconds();
    printf("sign-loop token_ms=%.3f loop_ms=%.3f from=%.6f to=%.6f init_from=%.6f init_to=%.6f\n", tokenMs, loopMs,
           from, to, initFrom, initTo);
    fflush(stdout);
    p11->C_Logout(session);
    p11->C_CloseSession(session);
    p11->C_Finalize(nullptr);
    // The module stays loaded: its threads are gone, and unloading gains
    // nothing at the process's end.
    return 0;
}

struct LoopRun {
    bool ok = false;
    double tokenMs = 0, loopMs = 0, from = 0, to = 0, initFrom = 0, initTo = 0;
    std::string output;
};

LoopRun runSignLoop(const std::vector<std::string> &prefix, const std::string &module, const std::string &pin,
                    const std::string &label, const std::vector<std::string> &env, int count = kLoopSignatures)
{
    // The program's own path: under strace, /proc/self/exe would name strace.
    static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {self, kSignLoopFlag, module, pin, std::to_string(count)});
    if (!label.empty())
        argv.push_back(label);
    LoopRun run;
    run.ok = cktest::runHost(argv, env, &run.output) == 0;
    size_t at = run.output.find("sign-loop ");
    if (!run.ok || at == std::string::npos) {
        run.ok = false;
        return run;
    }
    run.ok =
        sscanf(run.output.c_str() + at, "sign-loop token_ms=%lf loop_ms=%lf from=%lf to=%lf init_from=%lf init_to=%lf",
               &run.tokenMs, &run.loopMs, &run.from, &run.to, &run.initFrom, &run.initTo) == 6;
    return run;
}

// Both loops in each repetition, ours then SoftHSM's, so that a change of
// the machine's load meets both alike; then ours once more under strace for
// the APDUs' share.
void BM_Pkcs11SignLoop(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    // Each helper has its own pcscd client and module instance, not the rig's.
    for (auto _ : state) {
        LoopRun run = runSignLoop({}, CRYPTOKI_MODULE, logintest::kPin, "", s.rig->hostEnv());
        if (!run.ok) {
            state.SkipWithError(("the signing loop failed: " + run.output).c_str());
            return;
        }
        LoopRun soft = runSignLoop({}, kSoftHsmModule, kSoftHsmPin, "bench", s.softHsmEnv);
        if (!soft.ok) {
            state.SkipWithError(("the SoftHSM signing loop failed: " + soft.output).c_str());
            return;
        }
        state.SetIterationTime(run.loopMs / 1000);
        const double ours = run.loopMs / kLoopSignatures;
        const double softHsm = soft.loopMs / kLoopSignatures;
        state.counters["ms_per_signature"] = ours;
        state.counters["init_to_token_ms"] = run.tokenMs;
        state.counters["softhsm_ms_per_signature"] = softHsm;
        state.counters["softhsm_init_to_token_ms"] = soft.tokenMs;
        state.counters["ratio"] = softHsm > 0 ? ours / softHsm : 0;
        if (::access(kStrace, X_OK) != 0)
            continue;
        // The key's own command time inside the same loop, under strace.
        std::string log = s.folder + "/loop-trace.log";
        LoopRun traced = runSignLoop({kStrace, "-f", "-ttt", "-T", "-yy", "-e",
                                      "trace=%network,read,write,poll,ppoll,select,pselect6", "-o", log},
                                     CRYPTOKI_MODULE, logintest::kPin, "", s.rig->hostEnv(), kTracedLoopSignatures);
        if (!traced.ok || traced.loopMs <= 0) {
            fprintf(stderr, "the traced signing loop failed: %s\n", traced.output.c_str());
            continue;
        }
        std::vector<TracedCall> calls = readTrace(log);
        Breakdown b = analyse(calls, traced.from, traced.to);
        // The key's own answer time on the way to the first token: its
        // APDUs (the search's checks of the card, the serial number derived
        // on the key) inside that window, beside the window itself, both
        // under strace.
        Breakdown start = analyse(calls, traced.initFrom, traced.initTo);
        std::error_code ignored;
        std::filesystem::remove(log, ignored);
        const double initWindowMs = (traced.initTo - traced.initFrom) * 1000;
        state.counters["init_apdus"] = start.apdus;
        state.counters["init_key_answer_ms_traced"] = start.apduSeconds * 1000;
        state.counters["init_pcsc_other_ms_traced"] = start.pcscOtherSeconds * 1000;
        state.counters["init_to_token_ms_traced"] = initWindowMs;
        // The target: at most three times the key's own answer time.
        if (start.apduSeconds > 0)
            state.counters["init_ratio"] = initWindowMs / (start.apduSeconds * 1000);
        // strace slows every call down: the APDUs' share of the traced loop
        // is taken as their share of the untraced one.
        const double share = std::min(1.0, b.apduSeconds * 1000 / traced.loopMs);
        const double beyond = ours * (1 - share);
        state.counters["apdus_per_signature"] = b.apdus / kTracedLoopSignatures;
        state.counters["apdu_share"] = share;
        state.counters["pcsc_other_share"] = b.pcscOtherSeconds * 1000 / traced.loopMs;
        state.counters["frontend_share"] = b.frontEndSeconds * 1000 / traced.loopMs;
        state.counters["beyond_apdu_ms_per_signature"] = beyond;
        // The target: ours beyond the key's own command time, at most twice
        // SoftHSM's whole signature.
        if (softHsm > 0)
            state.counters["beyond_apdu_ratio"] = beyond / softHsm;
    }
}

BENCHMARK(BM_Pkcs11SignOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pkcs11SignSoftHsm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pkcs11SignLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == kSignLoopFlag)
        return signLoopHelper(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    {
        Setup &s = setup();
        // The rig's own module instance: its threads end before it unloads.
        if (s.ready)
            s.rig->module()->C_Finalize(nullptr);
        s.rig.reset();
        s.scratch.reset();
    }
    benchmark::Shutdown();
    return 0;
}
