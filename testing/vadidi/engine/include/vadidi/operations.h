// The operations the simulated front end serves: their names, handler
// numbers and the steps the simulated service runs for each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vadidi {

enum class Step {
    KeyAuth,          // identity, ticket and mutual authentication with the key's applet
    RequireUser,      // the key's user must be enrolled (else 404)
    Code,             // prove the access code (SRP under handler 10)
    CodeIfSet,        // prove it when the user has one
    CodeIfTicket,     // prove it when the ticket asks for it (":p:")
    RecoveryCode,     // prove the recovery code (SRP against its verifier)
    NewCode,          // new access-code verifier (under the proof's key)
    NewRecoveryCode,  // new recovery-code verifier
    RecoverySet,      // recovery key derived by the client, stored on the key
    RecoveryVerify,   // recovery key derived by the client, checked by the key
    Replace,          // identity moved to another key (replaceToken)
    Ticket,           // new ticket written to the key, ticket registered
    SessionKey,       // session key under handler 20
    Confirm,          // confirmation on the key (keys with a display only)
    Personalise,      // the key becomes personalised
    Blank,            // the key is blanked
    Register,         // the key's user is enrolled (without a code)
    Unregister,       // the key's user and records are removed
    DeleteCode,       // the user's access code is removed
    UserCommands,     // user-data records until the client closes
};

struct Operation {
    std::string name;
    std::int64_t handler;
    std::vector<Step> steps;
};

// The operation of a handler number, or nullopt for handlers that start no
// operation (0, 10, 11, 12, 20 and unknown numbers).
std::optional<Operation> operationFor(std::int64_t handler);
std::optional<Operation> operationNamed(std::string_view name);
const std::vector<Operation> &operations();

std::string_view stepName(Step s);
std::optional<Step> stepNamed(std::string_view name);
// "key-auth,code,new-code" -> steps; nullopt on an unknown name.
std::optional<std::vector<Step>> parseSteps(std::string_view list);
std::string formatSteps(const std::vector<Step> &steps);

}  // namespace vadidi
