// Terminal messages of the network callback mode: the first message
// announces the ticket (`starting`), the final one carries the outcome
// (`starting` and `final` for status 200, otherwise `error` with code and
// text, and `final`). Each is one DER `TerminalRequest` inside one envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/frontend.h"

struct vexlor_action_t;
struct vexlorns_session;

struct TerminalOutcome {
    bool final = false;                                 // the last message of the operation
    int status = halvane::wire::frontend::status::kOk;  // used only when final
    std::string text;                                   // the result text, used only for a failed final
};

// The DER bytes of the message for ticket and outcome; nothing when it
// cannot be encoded.
std::optional<std::vector<std::uint8_t>> encodeTerminalRequest(const std::string &ticket,
                                                               const TerminalOutcome &outcome);
// Sends one message on the session; the session layer's code (0 on success).
int sendTerminalRequest(vexlorns_session *session, const std::string &ticket, const TerminalOutcome &outcome);

// The TLS session of mode 2: 0 when made; closing frees it.
int openTransport(vexlor_action_t *action);
void closeTransport(vexlor_action_t *action);
