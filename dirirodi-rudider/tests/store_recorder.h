// Test helper: the certificate store's signals as text, in the order they
// arrived.
#ifndef DASHBOARD_TEST_STORE_RECORDER_H
#define DASHBOARD_TEST_STORE_RECORDER_H

#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>

#include "key/certificate_storage.h"
#include "qt_wait.h"

namespace dashboard::test {

// Records each signal of a CryptokiStorage as one line of text, in arrival order, for example
// "certificates 2", "cannot 3 1", "error 0 text" or "importFinished". The lambdas capture this and
// have no context object, so the recorder must stay alive for as long as the store can emit.
struct StoreRecorder {
    std::vector<std::string> events;
    QList<CryptokiStorageItem> items;

    explicit StoreRecorder(CryptokiStorage &store)
    {
        QObject::connect(&store, &CryptokiStorage::certificates, [this](QList<CryptokiStorageItem> list) {
            // Only the latest list is kept; each new one replaces the last.
            items = list;
            events.push_back("certificates " + std::to_string(list.size()));
        });
        QObject::connect(&store, &CryptokiStorage::cannotGetCertificates, [this](int code, int status) {
            events.push_back("cannot " + std::to_string(code) + " " + std::to_string(status));
        });
        QObject::connect(&store, &CryptokiStorage::error, [this](QString message, int index) {
            events.push_back("error " + std::to_string(index) + " " + message.toStdString());
        });
        QObject::connect(&store, &CryptokiStorage::importFinished, [this] { events.push_back("importFinished"); });
    }

    bool waitForEvents(size_t n, int limitMs = 60000)
    {
        return waitFor([&] { return events.size() >= n; }, limitMs);
    }

    // The events of the next request: waits until one starting with `last`
    // has come.
    std::vector<std::string> until(const std::string &last, int limitMs = 60000)
    {
        // Clearing first drops events left from earlier requests, so the wait sees only what
        // arrives after this call. On timeout the partial list is returned and nothing fails here.
        events.clear();
        // A prefix match, so "cannot" matches "cannot 3 1" whatever the codes are.
        waitFor([&] { return !events.empty() && events.back().rfind(last, 0) == 0; }, limitMs);
        return events;
    }
};

}  // namespace dashboard::test

#endif
