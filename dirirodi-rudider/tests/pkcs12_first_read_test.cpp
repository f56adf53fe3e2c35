// The process's first PKCS#12 read and the random numbers of other threads:
// Qt's network layer turns TLS off for the whole process when the crypto
// library's random generator fails it once, so a thread asking for random
// numbers while the first file is read must never see a failure. The race
// needs a process where the crypto library is still untouched: this program
// runs itself, one fresh process per attempt.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include <gtest/gtest.h>
#include <halvane/program.h>

#include "key/certificate_storage.h"

using namespace std::chrono_literals;

namespace {

QString p12Fixture(const char *name)
{
    return QString::fromUtf8(P12_FIXTURES) + QLatin1Char('/') + QLatin1String(name);
}

// Run only by the case below, each time in a fresh process.
TEST(DISABLED_Pkcs12FirstReadChild, RandomNumbersStayAvailableDuringTheRead)
{
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    QString name, error;
    // A file that cannot be opened takes the same first steps (log, file
    // system) without touching the crypto library, so the real read below
    // reaches the library's set-up at once.
    ASSERT_FALSE(CryptokiInterface::readP12(p12Fixture("missing.p12"), &key, &cert, &name, nullptr, &error));

    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> checks{0}, failures{0};
    std::thread checker([&] {
        while (!go.load(std::memory_order_acquire)) {}
        while (!stop.load(std::memory_order_acquire)) {
            if (RAND_status() != 1)
                failures.fetch_add(1);
            checks.fetch_add(1);
        }
    });
    go.store(true, std::memory_order_release);
    const bool ok = CryptokiInterface::readP12(p12Fixture("empty.p12"), &key, &cert, &name, nullptr, &error);
    // A few more checks after the read: a generator lost during it stays lost.
    const long seen = checks.load();
    while (checks.load() < seen + 100)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    checker.join();
    EVP_PKEY_free(key);
    X509_free(cert);

    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_EQ(failures.load(), 0) << "of " << checks.load() << " random number checks";
    EXPECT_EQ(RAND_status(), 1);
}

TEST(Pkcs12FirstRead, OtherThreadsKeepTheirRandomNumbers)
{
    // One attempt shows the race in one run of three or fewer (fewer on a
    // busy machine); thirty leave it little chance to hide. The attempts are
    // separate processes, a few at a time, so that a loaded machine does not
    // stretch thirty process starts one after another past the case's limit.
    constexpr int kAttempts = 30;
    constexpr int kAtOnce = 6;
    std::atomic<int> next{0}, failed{0};
    std::mutex firstFailureLock;
    std::string firstFailure;
    std::vector<std::thread> runners;
    for (int i = 0; i < kAtOnce; ++i) {
        runners.emplace_back([&] {
            while (next.fetch_add(1) < kAttempts) {
                halvane::test::RunOptions options;
                options.limit = 120s;
                std::string output;
                const int code = halvane::test::runProgram(
                    {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                     "--gtest_filter=DISABLED_Pkcs12FirstReadChild.RandomNumbersStayAvailableDuringTheRead"},
                    options, &output);
                if (code == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos)
                    continue;
                failed.fetch_add(1);
                std::lock_guard<std::mutex> hold(firstFailureLock);
                if (firstFailure.empty())
                    firstFailure = output;
            }
        });
    }
    for (std::thread &runner : runners)
        runner.join();
    EXPECT_EQ(failed.load(), 0) << "attempts failed of " << kAttempts << "; the first:\n" << firstFailure;
}

}  // namespace
