// The simulated key inside the test process: no transport, the engine
// behind a one-call interface that a test can wrap as the library's token
// device.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "keysim/engine.h"

namespace keysim {

class ApduChannel {
public:
    virtual ~ApduChannel() = default;
    // One APDU exchange: the reply with its status word. An empty reply means
    // there is no key to answer (removed), as a failed transmit would.
    virtual Bytes transmit(ByteView apdu) = 0;
};

class InProcessKey final : public ApduChannel {
public:
    // A fresh card held in memory.
    explicit InProcessKey(EngineConfig config = {}, const NewCardOptions &card = {});
    // A card in a state folder, as the program keeps it.
    static std::unique_ptr<InProcessKey> open(const std::string &dir, EngineConfig config, const NewCardOptions &card,
                                              std::string *error);

    // Waits out a confirmation delay before it returns, as the real key does.
    Bytes transmit(ByteView apdu) override;

    bool present() const { return present_; }
    void remove() { present_ = false; }
    // Putting the key back powers it up afresh.
    void insert();
    Bytes atr() const { return engine_->atr(); }
    Engine &engine() { return *engine_; }

private:
    explicit InProcessKey(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
    std::unique_ptr<Engine> engine_;
    std::atomic<bool> present_{true};
};

}  // namespace keysim
