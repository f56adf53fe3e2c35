// The dashboard's certificate list with the key present: one request to the
// certificate store (key status, the module's key count, the public copy of
// the user's container read afresh from the front end, the items built and
// handed back to the GUI thread) beside the bare key commands of the same
// request made directly in the same run (the key status read and the
// module's two calls). Target: the list takes less than 1 s beyond the
// key's own commands.
//
// The simulated key sits in the reader of a private pcscd and the simulated
// front end listens on 443 of a loopback of the benchmark's own (network
// and mount namespaces), so it runs as root. Reported per benchmark: the
// median milliseconds of a pass; the store's also as the median beyond the
// bare commands and the ratio.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <halvane/key_rig.h>
#include <halvane/loopback.h>
#include <halvane/temp_dir.h>

#include "key/certificate_storage.h"
#include "key/tokenstatus.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCode[] = "Bench-2468";
constexpr int kCertificates = 3;

struct Setup {
    // The benchmark's $HOME, removed at the end, after the rig that uses it.
    std::unique_ptr<halvane::test::TempDir> home;
    bool ready = false;
    std::string why;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<halvane::test::KeyRig> rig;
    std::unique_ptr<CryptokiStorage> store;
    std::vector<double> bareMs;
};

template <typename Done> bool spinUntil(Done done, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A self-signed RSA identity made here (the optimised build has no test
// files).
bool addIdentity(CryptokiStorage &store, int n)
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    if (!key || !cert)
        return false;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), n + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    const std::string cn = "Bench " + std::to_string(n);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    bool finished = false, failed = false;
    auto done = QObject::connect(&store, &CryptokiStorage::importFinished, [&] { finished = true; });
    auto error = QObject::connect(&store, &CryptokiStorage::error, [&](QString, int) { failed = true; });
    store.addCertificate(key, cert, kCode, QString::fromStdString(cn));
    spinUntil([&] { return finished; });
    QCoreApplication::processEvents();
    QObject::disconnect(done);
    QObject::disconnect(error);
    return finished && !failed;
}

bool prepare(Setup &s)
{
    s.why = benchsupport::enterPrivateNamespaces();
    if (!s.why.empty())
        return false;
    s.home = std::make_unique<halvane::test::TempDir>("bench-certs", std::nothrow);
    if (!s.home->ok()) {
        s.why = "mkdtemp failed";
        return false;
    }
    setenv("HOME", s.home->path().c_str(), 1);
    setenv("VEXLOR_VADIDI", "localhost", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

    halvane::test::KeyRig::Options options;
    options.accessCode = kCode;
    s.rig = std::make_unique<halvane::test::KeyRig>(options);
    if (auto ready = s.rig->ready(); !ready) {
        s.why = std::string("the simulated key and front end did not start: ") + ready.message();
        return false;
    }
    static int argc = 1;
    static char name[] = "bench_dashboard_certs";
    static char *argv[] = {name, nullptr};
    s.app = std::make_unique<QCoreApplication>(argc, argv);
    s.store = std::make_unique<CryptokiStorage>(nullptr);
    for (int i = 0; i < kCertificates; ++i)
        if (!addIdentity(*s.store, i)) {
            s.why = "the identities could not be imported";
            return false;
        }
    return true;
}

// The benchmark's state, made on first use.
Setup &state()
{
    static Setup s;
    return s;
}

Setup &setup()
{
    Setup &s = state();
    static bool tried = false;
    if (!tried) {
        tried = true;
        s.ready = prepare(s);
    }
    return s;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The key's own commands of one list: the status read, the module's key
// count, and the public copy read afresh.
void BM_BareKeyCommands(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        C_ResetPubInfo();
        const auto start = Clock::now();
        const int status = TokenStatus::getStatusFromToken();
        const CK_ULONG count = C_GetAvailableTokensCount();
        UserContainer *container = nullptr;
        const CK_RV rv = C_GetPublicTokenData(0, &container);
        const double ms = msSince(start);
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
        if (status != 7 || count != 1 || rv != CKR_OK) {
            state.SkipWithError("the key is not listed");
            break;
        }
    }
    s.bareMs.insert(s.bareMs.end(), samples.begin(), samples.end());
    state.counters["p50_ms"] = median(samples);
}

// One request to the store, from the GUI thread's signal to the list.
void BM_StoreList(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.ready) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    int listed = -1;
    auto connection = QObject::connect(s.store.get(), &CryptokiStorage::certificates,
                                       [&](QList<CryptokiStorageItem> items) { listed = items.size(); });
    std::vector<double> samples;
    for (auto _ : state) {
        C_ResetPubInfo();
        listed = -1;
        const auto start = Clock::now();
        emit s.store->getCertificates();
        const bool answered = spinUntil([&] { return listed >= 0; });
        const double ms = msSince(start);
        state.SetIterationTime(ms / 1000);
        samples.push_back(ms);
        if (!answered || listed != kCertificates) {
            state.SkipWithError("the store did not list the certificates");
            break;
        }
    }
    QObject::disconnect(connection);
    const double bare = median(s.bareMs);
    state.counters["p50_ms"] = median(samples);
    state.counters["beyond_key_ms"] = median(samples) - bare;
    state.counters["ratio_to_bare"] = bare > 0 ? median(samples) / bare : 0;
}

}  // namespace

BENCHMARK(BM_BareKeyCommands)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreList)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Taken down here, not by the static's destructor at exit, when Qt's own
    // statics are gone and the application object crashes on its way out:
    // the store and the rig first, then the application, then the home
    // folder they used.
    Setup &s = state();
    s.store.reset();
    s.rig.reset();
    s.app.reset();
    s.home.reset();
    return 0;
}
