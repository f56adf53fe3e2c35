// A key object of the library over the simulated key held in the test
// process: the library's own APDU protocol runs against the simulator's
// command engine, with no transport in between. It records every APDU it
// sends and counts the card transactions the library opens and closes.
#ifndef VXTOKEN_TESTS_KEYSIM_TOKEN_H
#define VXTOKEN_TESTS_KEYSIM_TOKEN_H

#include <stddef.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TokenDevice.h"
#include "keysim/in_process_key.h"

namespace tokentest {

// What a PC/SC transmit answers when the card is gone, and when the reply
// does not fit the buffer.
constexpr int kNoSmartcard = static_cast<int>(0x8010000Cu);
constexpr int kInsufficientBuffer = static_cast<int>(0x80100008u);

class KeysimToken : public vxtoken::TokenDevice {
public:
    // destroyed, when given, counts this object's deletion. A key object the
    // library owns is deleted whenever the library lets it go, which may be
    // after whoever counts has gone (a context released at the end of a
    // scope): the shared form keeps the counter alive as long as the object.
    // The plain pointer is for a counter that outlives every object it counts.
    explicit KeysimToken(std::shared_ptr<keysim::InProcessKey> key, std::atomic<int> *destroyed = nullptr)
        : key_(std::move(key)), destroyed_(std::shared_ptr<void>(), destroyed)
    {}
    KeysimToken(std::shared_ptr<keysim::InProcessKey> key, std::shared_ptr<std::atomic<int>> destroyed)
        : key_(std::move(key)), destroyed_(std::move(destroyed))
    {}
    ~KeysimToken() override
    {
        if (destroyed_)
            ++*destroyed_;
    }

    int connect(const TokenInfo *info) override
    {
        connected = true;
        connectedToNull = info == nullptr;
        if (!key_->present())
            return -1;
        keysim::Bytes answer = key_->atr();
        atr.assign(answer.begin(), answer.end());
        return 0;
    }
    int isValid() override
    {
        ++validityChecks;
        return key_->present() ? 1 : 0;
    }
    int waitForRemoval(unsigned milliseconds) override
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (key_->present()) {
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
    int send_impl(const void *apdu, size_t length, void *reply, size_t *replyLength) override
    {
        auto *bytes = static_cast<const unsigned char *>(apdu);
        sent.emplace_back(bytes, bytes + length);
        keysim::Bytes answer = key_->transmit(keysim::ByteView(bytes, length));
        if (answer.empty())
            return kNoSmartcard;
        if (answer.size() > *replyLength)
            return kInsufficientBuffer;
        memcpy(reply, answer.data(), answer.size());
        *replyLength = answer.size();
        return 0;
    }
    vxtoken::TokenRemoval *getTokenRemovalObj() override { return nullptr; }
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

    keysim::InProcessKey &key() { return *key_; }
    // The APDUs sent whose instruction byte is ins.
    std::vector<std::vector<unsigned char>> sentWithIns(unsigned char ins) const
    {
        std::vector<std::vector<unsigned char>> found;
        for (const auto &apdu : sent) {
            if (apdu.size() >= 2 && apdu[1] == ins)
                found.push_back(apdu);
        }
        return found;
    }

    std::vector<std::vector<unsigned char>> sent;
    bool connected = false;
    bool connectedToNull = false;
    int cardStarts = 0;
    int cardEnds = 0;
    bool lastEndReset = false;
    // How often the library asked whether the key is there.
    std::atomic<int> validityChecks{0};

private:
    std::shared_ptr<keysim::InProcessKey> key_;
    std::shared_ptr<std::atomic<int>> destroyed_;
};

// A simulated key with the given configuration, personalised unless blank.
inline std::shared_ptr<keysim::InProcessKey> makeKey(keysim::EngineConfig config = {}, bool blank = false)
{
    keysim::NewCardOptions card;
    card.blank = blank;
    return std::make_shared<keysim::InProcessKey>(std::move(config), card);
}

// Answers of the key application's SELECT, by mode.
inline keysim::EngineConfig withMode(keysim::AppMode mode)
{
    keysim::EngineConfig config;
    config.mode = mode;
    return config;
}

}  // namespace tokentest

#endif
