/*
 * Holds the table of simulated service operations: each has a name, a handler number and the
 * ordered steps the service runs for it. It also converts between steps and their text names.
 * operationFor and operationNamed look operations up by handler number or by name. parseSteps and
 * formatSteps turn a comma-separated step list into steps and back, using the same name table as
 * stepName and stepNamed.
 */
#include "vadidi/operations.h"

#include <array>
#include <utility>

#include "vadidi/messages.h"

namespace vadidi {

namespace {

using S = Step;

// The only mapping between steps and their text names, used in both directions. A step missing
// from this table prints as "?" and can never be parsed.
const std::array<std::pair<Step, std::string_view>, 20> kStepNames{{
    {S::KeyAuth, "key-auth"},
    {S::RequireUser, "require-user"},
    {S::Code, "code"},
    {S::CodeIfSet, "code-if-set"},
    {S::CodeIfTicket, "code-if-ticket"},
    {S::RecoveryCode, "recovery-code"},
    {S::NewCode, "new-code"},
    {S::NewRecoveryCode, "new-recovery-code"},
    {S::RecoverySet, "recovery-set"},
    {S::RecoveryVerify, "recovery-verify"},
    {S::Replace, "replace"},
    {S::Ticket, "ticket"},
    {S::SessionKey, "session-key"},
    {S::Confirm, "confirm"},
    {S::Personalise, "personalise"},
    {S::Blank, "blank"},
    {S::Register, "register"},
    {S::Unregister, "unregister"},
    {S::DeleteCode, "delete-code"},
    {S::UserCommands, "user-commands"},
}};

}  // namespace

const std::vector<Operation> &operations()
{
    // What the simulated service does for each operation. Every operation
    // first authenticates the key; operations that change a code or the key
    // need the access code proven first, so that a new verifier travels under
    // the proof's session key. Only "setpassword" on a user without a code sets
    // a first code, with no proof and the shared new-verifier key.
    static const std::vector<Operation> ops{
        {"auth", handler::kAuth, {S::KeyAuth, S::CodeIfTicket, S::Ticket, S::SessionKey}},
        {"uploadcode", handler::kUploadCode, {S::KeyAuth, S::RequireUser, S::Code, S::NewCode}},
        {"createtoken", handler::kCreateToken, {S::KeyAuth, S::Personalise, S::Register}},
        {"newuser", handler::kNewUser, {S::KeyAuth, S::Register}},
        {"newmaster", handler::kNewMaster, {S::KeyAuth, S::RequireUser, S::Code}},
        {"copytoken", handler::kCopyToken, {S::KeyAuth, S::RequireUser, S::Code, S::Replace}},
        {"mastertoken", handler::kMasterToken, {S::KeyAuth, S::RequireUser, S::Code}},
        {"normaltoken", handler::kNormalToken, {S::KeyAuth, S::RequireUser, S::Code}},
        {"deletecode", handler::kDeleteCode, {S::KeyAuth, S::RequireUser, S::Code, S::Confirm, S::DeleteCode}},
        {"deletetoken", handler::kDeleteToken, {S::KeyAuth, S::CodeIfSet, S::Confirm, S::Blank, S::Unregister}},
        {"setpassword", handler::kSetPassword, {S::KeyAuth, S::RequireUser, S::CodeIfSet, S::NewCode}},
        {"changepassword", handler::kChangePassword, {S::KeyAuth, S::RequireUser, S::Code, S::NewCode}},
        {"resetpassword", handler::kResetPassword, {S::KeyAuth, S::RequireUser, S::RecoveryCode, S::NewCode}},
        {"usercommands", handler::kUserCommands, {S::KeyAuth, S::RequireUser, S::UserCommands}},
        {"upgradecode", handler::kUpgradeCode, {S::KeyAuth, S::RequireUser, S::Code, S::NewCode}},
        {"createmastertoken", handler::kCreateMasterToken, {S::KeyAuth, S::RequireUser, S::Code}},
        {"newkeyset", handler::kNewKeySet, {S::KeyAuth, S::RequireUser, S::Code}},
        {"setuprecovery",
         handler::kSetupRecovery,
         {S::KeyAuth, S::RequireUser, S::Code, S::NewRecoveryCode, S::RecoverySet}},
        {"employrecovery",
         handler::kEmployRecovery,
         {S::KeyAuth, S::RequireUser, S::RecoveryCode, S::RecoveryVerify, S::NewCode}},
        {"addkeyset", handler::kAddKeySet, {S::KeyAuth, S::RequireUser, S::Code}},
    };
    // The table is a function-local static, built once on first use and shared by every caller.
    return ops;
}

// Linear search that returns a copy of the first operation with this handler number.
std::optional<Operation> operationFor(std::int64_t handler)
{
    for (const Operation &op : operations()) {
        if (op.handler == handler)
            return op;
    }
    return std::nullopt;
}

std::optional<Operation> operationNamed(std::string_view name)
{
    for (const Operation &op : operations()) {
        if (op.name == name)
            return op;
    }
    return std::nullopt;
}

// Gives "?" for a step that has no entry in kStepNames.
std::string_view stepName(Step s)
{
    for (const auto &[step, name] : kStepNames) {
        if (step == s)
            return name;
    }
    return "?";
}

std::optional<Step> stepNamed(std::string_view name)
{
    for (const auto &[step, n] : kStepNames) {
        if (n == name)
            return step;
    }
    return std::nullopt;
}

// Empty items are skipped, so "code,,confirm," gives Code then Confirm, and an empty string gives
// an empty list. Any unknown name makes the whole list fail with nullopt, never a partial list.
std::optional<std::vector<Step>> parseSteps(std::string_view list)
{
    std::vector<Step> out;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // When no comma is left, the last item has been taken and the list becomes empty, which
        // ends the loop.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty())
            continue;
        auto s = stepNamed(item);
        if (!s)
            return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

// The reverse of parseSteps: for example, Code then Confirm gives "code,confirm", which parseSteps
// reads back as the same two steps.
std::string formatSteps(const std::vector<Step> &steps)
{
    std::string out;
    for (Step s : steps) {
        if (!out.empty())
            out += ',';
        out += stepName(s);
    }
    return out;
}

}  // namespace vadidi
