// Replies on their way out, with the deviations a test switched on (a stray
// reply first, the reply in small pieces, held back, of the wrong version,
// of an unknown alternative, an oversized envelope, bytes that are no
// envelope), counted per connection so a deviation can hit one reply only.
#pragma once

#include <cstddef>
#include <optional>

#include "server_shared.h"
#include "tarvod/storage.h"
#include "transport.h"

namespace tarvod::engine {

class ReplySender {
public:
    ReplySender(Server::Shared &shared, Transport &transport, unsigned connection)
        : shared_(shared), transport_(transport), connection_(connection)
    {}

    // Sends a reply under sid/tid, with the deviations switched on.
    bool reply(long sid, std::optional<long> tid, Bytes payload, bool versionOne);

    // Answers a read with the file bytes in buffer behind `room` free bytes:
    // the reply's and the envelope's framing are encoded into that room and
    // the whole is sent from where the data was read. With a deviation
    // switched on for this reply, the data takes the usual way instead.
    bool sendFile(long sid, std::optional<long> tid, Bytes &buffer, size_t room);

private:
    bool active(Fault f) const;
    // Whether a switched-on deviation applies to the reply numbered n.
    bool deviates(unsigned n) const;
    bool writeBytes(const Bytes &wire);

    Server::Shared &shared_;
    Transport &transport_;
    unsigned connection_;
    unsigned replies_ = 0;
};

}  // namespace tarvod::engine
