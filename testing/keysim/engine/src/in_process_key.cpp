/*
 * Wraps an Engine for use in the host's own process, adding card presence and actually waiting out
 * the confirmation delay the engine only reports.
 */
#include "keysim/in_process_key.h"

#include <thread>

namespace keysim {

InProcessKey::InProcessKey(EngineConfig config, const NewCardOptions &card)
    : engine_(std::make_unique<Engine>(std::move(config), newCard(card)))
{}

std::unique_ptr<InProcessKey> InProcessKey::open(const std::string &dir, EngineConfig config,
                                                 const NewCardOptions &card, std::string *error)
{
    auto engine = Engine::open(dir, std::move(config), card, error);
    if (!engine)
        return nullptr;
    return std::unique_ptr<InProcessKey>(new InProcessKey(std::move(engine)));
}

// Sleeps outside the engine lock, then checks presence again, so a key removed during confirmation
// answers nothing.
Bytes InProcessKey::transmit(ByteView apdu)
{
    if (!present_)
        return {};
    Response r = engine_->transmit(apdu);
    if (r.delay.count() > 0)
        std::this_thread::sleep_for(r.delay);
    if (!present_)
        return {};
    return r.bytes();
}

// Inserting resets the session first, like a power-up, before the key counts as present.
void InProcessKey::insert()
{
    engine_->reset();
    present_ = true;
}

}  // namespace keysim
