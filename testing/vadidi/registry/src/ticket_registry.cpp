/*
 * Reads ticket texts into their parts and keeps one key/value file per authenticated ticket in the
 * state folder's tickets sub-folder, named by the SHA-256 of the text. Finding by text recomputes
 * that digest. Finding by transparent id loads every file through list, so its cost grows with the
 * number of tickets. Writes use writeAtomic without a folder lock, so the last write for a digest
 * wins.
 */
#include "vadidi/ticket_registry.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <platform/hex.h>

namespace vadidi {

namespace {

using halvane::hex::digitValue;

// "a%41b" gives "aAb". "a%4" gives "a" followed by byte 4. "a%zz" stops at the '%' and gives "a".
// A '+' is kept as it is.
std::string urlDecode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Up to two hex digits make the byte; a '%' without any ends the name,
        // as the library reads it.
        int value = 0, digits = 0;
        while (digits < 2 && i + 1 + digits < s.size() && digitValue(s[i + 1 + digits]) >= 0) {
            value = value << 4 | digitValue(s[i + 1 + digits]);
            ++digits;
        }
        if (digits == 0)
            break;
        out.push_back(static_cast<char>(value));
        i += static_cast<std::size_t>(digits);
    }
    return out;
}

// Requiring exactly n hex digits keeps '/' and '.' out of a digest used as a file name.
bool isHexDigits(std::string_view s, std::size_t n)
{
    return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return digitValue(c) >= 0; });
}

}  // namespace

// "mail%20box:P:1a2bxyz" gives encoded name "mail%20box", name "mail box", requiresCode true and
// id 0x1a2b. Digits stop at the first non-hex character or after 8, so a ninth digit is dropped.
// Without a ':' there is neither flag nor id. Any '@' sets ccw, even one after the name.
ParsedTicket parseTicket(std::string_view text)
{
    ParsedTicket t;
    t.ccw = text.find('@') != std::string_view::npos;
    auto colon = text.find(':');
    t.encodedName = std::string(text.substr(0, colon));
    t.name = urlDecode(t.encodedName);
    if (colon == std::string_view::npos)
        return t;
    std::string_view rest = text.substr(colon);
    // A ":p" not followed by ':' is read as the start of the id, so "n:p1" has no id because 'p'
    // is not hex.
    if (rest.size() >= 3 && (rest[1] == 'p' || rest[1] == 'P') && rest[2] == ':') {
        t.requiresCode = true;
        rest = rest.substr(3);
    } else {
        rest = rest.substr(1);
    }
    std::uint32_t id = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 8 && digitValue(rest[digits]) >= 0) {
        id = id << 4 | static_cast<std::uint32_t>(digitValue(rest[digits]));
        ++digits;
    }
    if (digits > 0)
        t.transparentId = id;
    return t;
}

TicketRegistry::TicketRegistry(std::string stateDir) : dir_(std::move(stateDir)) {}

// The digest is checked so it can serve as a file name, and the folder is created when needed. The
// field order is fixed because index 3, the service, is the one the check below clears.
bool TicketRegistry::record(const TicketEntry &e, std::string *error) const
{
    if (!isHexDigits(e.ticketSha256, 64)) {
        if (error)
            *error = "bad ticket digest";
        return false;
    }
    if (!files::ensureDir(folder(), error))
        return false;
    files::Fields f{
        {"version", "1"},
        {"ticket-sha256", e.ticketSha256},
        {"transparent-id", e.transparentId ? std::to_string(*e.transparentId) : "none"},
        {"service", e.service},
        {"serial", e.serial},
        {"issued-sha256", e.issuedSha256.value_or("none")},
        {"code-proven", e.codeProven ? "yes" : "no"},
        {"time", std::to_string(e.time)},
    };
    // A name part with a line break would split the record; the library never
    // sends one, and such a ticket is stored without its name.
    if (e.service.find_first_of("\r\n") != std::string::npos)
        f[3].second.clear();
    std::string text = files::formatFields(f);
    return files::writeAtomic(folder() + "/" + e.ticketSha256, view(text), error);
}

// An invalid digest counts as not found, with an empty error. The file must carry version 1 and
// its own digest. An id that is not plain decimal within 32 bits is dropped. "none" or an empty
// issued digest becomes nullopt, and a time without leading digits stays 0.
std::optional<TicketEntry> TicketRegistry::load(const std::string &digest, std::string *error) const
{
    if (!isHexDigits(digest, 64)) {
        if (error)
            error->clear();
        return std::nullopt;
    }
    auto bytes = files::readAll(folder() + "/" + digest, 64 * 1024, error);
    if (!bytes)
        return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    auto fields = files::parseFields(text, error);
    if (!fields)
        return std::nullopt;
    auto get = [&](std::string_view k) { return files::field(*fields, k).value_or(""); };
    if (get("version") != "1" || get("ticket-sha256") != digest) {
        if (error)
            *error = "ticket record " + digest + " is not readable";
        return std::nullopt;
    }
    TicketEntry e;
    e.ticketSha256 = digest;
    std::string tid = get("transparent-id");
    if (tid != "none") {
        std::uint32_t v = 0;
        auto [p, ec] = std::from_chars(tid.data(), tid.data() + tid.size(), v);
        if (ec == std::errc() && p == tid.data() + tid.size())
            e.transparentId = v;
    }
    e.service = get("service");
    e.serial = get("serial");
    std::string issued = get("issued-sha256");
    if (issued != "none" && !issued.empty())
        e.issuedSha256 = issued;
    e.codeProven = get("code-proven") == "yes";
    std::string t = get("time");
    std::from_chars(t.data(), t.data() + t.size(), e.time);
    return e;
}

std::optional<TicketEntry> TicketRegistry::find(std::string_view ticketText, std::string *error) const
{
    return load(digest(ticketText), error);
}

// With equal times, the >= lets the later entry in list's sorted digest order win. Errors of
// single files are not passed on.
std::optional<TicketEntry> TicketRegistry::findByTransparentId(std::uint32_t id, std::string *error) const
{
    std::optional<TicketEntry> best;
    for (const TicketEntry &e : list(error)) {
        if (e.transparentId == id && (!best || e.time >= best->time))
            best = e;
    }
    return best;
}

// Files that fail to load, including names that are not 64 hex digits, are skipped with their
// errors discarded, so *error stays empty.
std::vector<TicketEntry> TicketRegistry::list(std::string *error) const
{
    std::vector<TicketEntry> out;
    if (error)
        error->clear();
    for (const std::string &name : files::listFiles(folder())) {
        std::string why;
        if (auto e = load(name, &why))
            out.push_back(*e);
    }
    return out;
}

// A ticket with no file is removed without error.
bool TicketRegistry::remove(std::string_view ticketText, std::string *error) const
{
    return files::removeFile(folder() + "/" + digest(ticketText), error);
}

}  // namespace vadidi
