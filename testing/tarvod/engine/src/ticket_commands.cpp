// Tickets: issuing one, the login that presents it, and the confirmation
// with the key that the vault and vendor commands ask for.
#include "connection.h"

#include <cstdio>

#include <halvane/random_id.h>

#include "vadidi/ticket_registry.h"

#include "reply_encoding.h"
#include "request_decoding.h"

namespace tarvod::engine {

namespace {

std::string hex8(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

}  // namespace

bool Connection::issueTicket(long sid)
{
    // A ticket is also issued after the login: the calls that change
    // vaults and vendors confirm with the key on a fresh one.
    // The ticket names the service, asks for the access code and carries
    // the transparent ID under which it is answered and later presented.
    const std::uint32_t ticketTid = halvane::test::randomId31();
    ticket_ = "Tarvo%20Storage:p:" + hex8(ticketTid) + ":" + halvane::test::randomHex(16);
    ticketTid_ = ticketTid;
    shared_.log("[conn %u] sid %08lx ticket issued (%s...)", id_, sid,
                vadidi::TicketRegistry::digest(ticket_).substr(0, 12).c_str());
    return reply(sid, static_cast<long>(ticketTid), ticketReply(ticket_), true);
}

bool Connection::authenticate(long sid, std::optional<long> tid)
{
    if (authorised_ && !shared_.options.open)
        return reply(sid, tid, errorReply({Code::alreadyAuthorized, "Already authorized"}), true);
    if (ticket_.empty() || !tid || *tid != static_cast<long>(ticketTid_)) {
        shared_.log("[conn %u] sid %08lx auth without the ticket's transparent id", id_, sid);
        return reply(sid, tid, errorReply({Code::badTarvoTicket, "No ticket was issued for this request"}), true);
    }
    std::string user = "default";
    if (!shared_.options.registryDir.empty()) {
        vadidi::TicketRegistry registry(shared_.options.registryDir);
        std::string error;
        const auto entry = registry.find(ticket_, &error);
        if (!entry || !entry->codeProven) {
            shared_.log("[conn %u] sid %08lx ticket not authenticated%s%s", id_, sid, error.empty() ? "" : ": ",
                        error.c_str());
            return reply(sid, tid, errorReply({Code::badTicket, "The ticket was not authenticated"}), true);
        }
        // One use per ticket.
        registry.remove(ticket_, &error);
        user = entry->serial;
    }
    ticket_.clear();
    authorise(user);
    vaults().login(user, now());
    shared_.log("[conn %u] sid %08lx authorised user %s", id_, sid, user.c_str());
    std::vector<Entry> roots;
    if (auto failure = storage_->list("/", roots))
        return reply(sid, tid, errorReply(*failure), true);
    return reply(sid, tid, directoryReply(roots), true);
}

std::optional<Failure> Connection::confirm(std::string &serial)
{
    if (ticket_.empty())
        return Failure{Code::badTarvoTicket, "No ticket was issued for this request"};
    const std::string ticket = ticket_;
    ticket_.clear();
    serial = "default";
    if (shared_.options.registryDir.empty())
        return std::nullopt;
    vadidi::TicketRegistry registry(shared_.options.registryDir);
    std::string error;
    const auto entry = registry.find(ticket, &error);
    if (!entry || !entry->codeProven)
        return Failure{Code::badTicket, "The ticket was not authenticated"};
    registry.remove(ticket, &error);
    serial = entry->serial;
    return std::nullopt;
}

std::optional<Failure> Connection::confirmUser()
{
    std::string serial;
    if (auto failure = confirm(serial))
        return failure;
    if (serial != user_)
        return Failure{Code::permissionDenied, "The key is not this user's"};
    return std::nullopt;
}

}  // namespace tarvod::engine
