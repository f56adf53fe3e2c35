// The tickets the simulated front end authenticated, kept in its state
// folder so that other simulated services (the storage server) can check a
// ticket they issued without talking to the front end.
//
// Layout: STATE/tickets/<sha256>, one file per authenticated ticket, named
// by the lower-case hex SHA-256 of the ticket text exactly as the key held it
// (the text the service issued). The ticket itself is never stored: a
// service that knows the ticket computes its digest and looks for the file.
// Each file is "key value" text (mode 0600, written atomically):
//
//   version 1
//   ticket-sha256 <64 hex digits>      the file's own name
//   transparent-id <decimal>|none      the ticket's transparent id (also the
//                                      transparentID of the front end's
//                                      envelopes for that operation)
//   service <name part>                the ticket's name part, still URL-encoded
//   serial <16 hex digits>             identity of the key that held it
//   issued-sha256 <64 hex>|none        SHA-256 of the new ticket the front end
//                                      wrote to the key; none for '@' tickets
//   code-proven yes|no                 the access code was proven as well
//   time <seconds since 1970>          when the front end authenticated it
//
// A later authentication of the same ticket replaces its file. A service may
// delete a file once it has used the entry (one-time tickets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vadidi/files.h"

namespace vadidi {

// A ticket text read as the token library reads it: the URL-encoded name up
// to the first ':', then ":p:" (any case) when the service wants the access
// code, then up to 8 hexadecimal digits of transparent id; '@' anywhere
// makes it a ticket of the other kind.
struct ParsedTicket {
    std::string encodedName;  // the name part as written (before the first ':')
    std::string name;         // decoded
    bool requiresCode = false;
    std::optional<std::uint32_t> transparentId;
    bool ccw = false;
};
ParsedTicket parseTicket(std::string_view text);

struct TicketEntry {
    std::string ticketSha256;
    std::optional<std::uint32_t> transparentId;
    std::string service;
    std::string serial;
    std::optional<std::string> issuedSha256;
    bool codeProven = false;
    std::int64_t time = 0;
};

class TicketRegistry {
public:
    explicit TicketRegistry(std::string stateDir);

    static std::string digest(std::string_view ticketText) { return sha256Hex(view(ticketText)); }

    bool record(const TicketEntry &entry, std::string *error) const;
    // The entry of this ticket text; nullopt with an empty error when none.
    std::optional<TicketEntry> find(std::string_view ticketText, std::string *error) const;
    // The newest entry with this transparent id.
    std::optional<TicketEntry> findByTransparentId(std::uint32_t id, std::string *error) const;
    std::vector<TicketEntry> list(std::string *error) const;
    bool remove(std::string_view ticketText, std::string *error) const;

    std::string folder() const { return dir_ + "/tickets"; }

private:
    std::optional<TicketEntry> load(const std::string &digest, std::string *error) const;
    std::string dir_;
};

}  // namespace vadidi
