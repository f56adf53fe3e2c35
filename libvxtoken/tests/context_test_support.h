// Test helpers for contexts, keys and the factor factory: a scripted key
// object that counts its destruction, a scoped replacement of how key objects
// are made, and a forked child with its own HOME for settings-dependent cases.
#ifndef VXTOKEN_TESTS_CONTEXT_TEST_SUPPORT_H
#define VXTOKEN_TESTS_CONTEXT_TEST_SUPPORT_H

#include <halvane/isolated.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TokenDevice.h"

namespace ctxtest {

struct TokenTracker {
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
};

class FakeToken : public vxtoken::TokenDevice {
public:
    explicit FakeToken(TokenTracker *tracker = nullptr, int valid = 1) : tracker_(tracker), valid(valid)
    {
        if (tracker_)
            ++tracker_->made;
    }
    ~FakeToken() override
    {
        if (tracker_)
            ++tracker_->destroyed;
    }

    int init(vxtoken::VadiDISession *, void *, unsigned long *length) override
    {
        *length = 0;
        return 0;
    }
    int handleMessage(const void *, unsigned long, void *, unsigned long *replyLength) override
    {
        *replyLength = 0;
        return 0;
    }
    int connect(const TokenInfo *info) override
    {
        connectedTo = info ? std::string(info->name ? info->name : "") : std::string("<null>");
        return connectResult;
    }
    int isValid() override { return valid; }
    int waitForRemoval(unsigned) override { return 0; }
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        auto *bytes = static_cast<const unsigned char *>(apdu);
        sent.emplace_back(bytes, bytes + length);
        if (sendResult != 0)
            return sendResult;
        std::vector<unsigned char> answer = answerFor ? answerFor(sent.back()) : std::vector<unsigned char>{0x90, 0x00};
        if (answer.size() > *replyLength)
            return -1;
        std::copy(answer.begin(), answer.end(), static_cast<unsigned char *>(reply));
        *replyLength = answer.size();
        return 0;
    }
    vxtoken::TokenRemoval *getTokenRemovalObj() override { return nullptr; }
    // What the real init does first: remember the session served.
    void attachSession(vxtoken::VadiDISession *served) { session = served; }
    int setHCard(const void *hCard) override
    {
        lastHCard = *static_cast<const int *>(hCard);
        return hCardResult;
    }
    int _startTransaction() override
    {
        ++cardStarts;
        return 0;
    }
    int _endTransaction(bool reset) override
    {
        ++cardEnds;
        lastEndReset = reset;
        return 0;
    }

    TokenTracker *tracker_;
    int valid;
    int connectResult = 0;
    int sendResult = 0;
    int hCardResult = 0;
    int lastHCard = 0;
    int cardStarts = 0;
    int cardEnds = 0;
    bool lastEndReset = false;
    std::string connectedTo;
    std::vector<std::vector<unsigned char>> sent;
    std::function<std::vector<unsigned char>(const std::vector<unsigned char> &)> answerFor;
};

// Replaces how the library makes key objects while in scope.
class ScopedTokenMaker {
public:
    explicit ScopedTokenMaker(vxtoken::TokenDevice::TokenMaker maker)
        : previous_(vxtoken::TokenDevice::setTokenMaker(std::move(maker)))
    {}
    ~ScopedTokenMaker() { vxtoken::TokenDevice::setTokenMaker(std::move(previous_)); }

private:
    vxtoken::TokenDevice::TokenMaker previous_;
};

// Runs body in a forked child whose HOME is a fresh directory (the settings
// file lives there), and expects the child to pass and leak nothing.
inline void runWithOwnHome(const std::function<void(const std::string &home)> &body)
{
    halvane::test::IsolationOptions options;
    options.privateNetwork = false;
    options.homeFolder = true;
    options.leakCheck = true;
    halvane::test::runIsolated(options, body);
}

// An "OK" SELECT answer, and a key without the key application.
inline std::vector<unsigned char> selectOk(const std::vector<unsigned char> &) { return {0x90, 0x00}; }
inline std::vector<unsigned char> noApplication(const std::vector<unsigned char> &) { return {0x6A, 0x82}; }

}  // namespace ctxtest

#endif
