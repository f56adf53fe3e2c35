// The vendor's administration: entering it with the vendor's key, the
// vendor commands, and creating, listing and changing the vendor's vaults.
#include "connection.h"

extern "C" {
#include "EVaultListEntry.h"
#include "asn_SET_OF.h"
}

#include "reply_encoding.h"
#include "request_decoding.h"

namespace tarvod::engine {

// Confirms the key with confirm, then looks its serial up as a vendor; any other key gets
// adminAuthorizationReqired. On success the serial is kept in adminKey_, which requireAdmin later
// compares against. The reply carries the vendor's name and one entry per vault of that vendor,
// and every reply ends in a call to reply with true.
bool Connection::enterAdmin(long sid, std::optional<long> tid)
{
    std::string serial;
    if (auto failure = confirm(serial))
        return reply(sid, tid, errorReply(*failure), true);
    const auto vendor = vaults().vendorName(serial);
    if (!vendor)
        return reply(sid, tid, errorReply({Code::adminAuthorizationReqired, "Not a vendor"}), true);
    // Set only after both the key check and the vendor lookup succeed, so a failed attempt leaves
    // any earlier admin state as it was.
    adminKey_ = serial;
    shared_.log("[conn %u] sid %08lx vendor administration", id_, sid);
    ReplyBuilder b;
    AdminResult_t &r = b.v1(ReplyTarvoV1_PR_admin).choice.admin;
    setOctets(r.vendor, *vendor);
    for (const VaultListEntry &e : vaults().vendorVaults(serial)) {
        auto *item = alloc<EVaultListEntry_t>();
        setOctets(item->id, e.id);
        setOctets(item->user, e.user);
        // The ticket is an optional field: it is allocated only when the vault has one and
        // otherwise left null, so the entry is encoded without it.
        if (e.ticket) {
            item->ticket = alloc<OCTET_STRING_t>();
            setOctets(*item->ticket, *e.ticket);
        }
        ASN_SET_ADD(&r.evaults.list, item);
    }
    return reply(sid, tid, b.encode(), true);
}

// Does not need enterAdmin first, because it confirms the key itself and passes the serial on.
// create answers with the ticket it gets back, and rename's result goes through finish. Any other
// choice is answered badParameters.
bool Connection::vendorCommand(long sid, std::optional<long> tid, const VendorCommand_t &v)
{
    std::string serial;
    if (auto failure = confirm(serial))
        return reply(sid, tid, errorReply(*failure), true);
    if (v.present == VendorCommand_PR_create) {
        std::string ticket;
        if (auto failure = vaults().createVendor(serial, text(v.choice.create), ticket))
            return reply(sid, tid, errorReply(*failure), true);
        return reply(sid, tid, ticketReply(ticket), true);
    }
    if (v.present == VendorCommand_PR_rename)
        return finish(sid, tid, vaults().renameVendor(serial, text(v.choice.rename)), true);
    return reply(sid, tid, errorReply({Code::badParameters, "Unknown vendor command"}), true);
}

// Has two levels. With confirmed false it only checks that enterAdmin has succeeded on this
// connection, as listVaults needs. With confirmed true it also confirms the key again and refuses
// with permissionDenied when the serial differs from the one admin mode was entered with.
std::optional<Failure> Connection::requireAdmin(bool confirmed)
{
    if (adminKey_.empty())
        return Failure{Code::adminAuthorizationReqired, "Vendor administration required"};
    if (!confirmed)
        return std::nullopt;
    std::string serial;
    if (auto failure = confirm(serial))
        return failure;
    if (serial != adminKey_)
        return Failure{Code::permissionDenied, "The key is not the vendor's"};
    return std::nullopt;
}

// Copies the fields a client may set. frozen comes from whether the optional NULL field is
// present, not from any value it holds.
VaultDescription Connection::descriptionOf(const EVaultDescription_t &d)
{
    VaultDescription out;
    out.id = text(d.id);
    out.user = text(d.user);
    out.limits = {d.limits.count, d.limits.size};
    out.frozen = d.frozen != nullptr;
    // Values in use and the "used" flag are the server's own to know.
    return out;
}

// Needs a freshly confirmed key that matches the vendor's. The vault is created under adminKey_
// with the request's ttl and the connection's now(), and the reply carries the new ticket.
bool Connection::createVault(long sid, std::optional<long> tid, const CreateEvaultCommand_t &c)
{
    if (auto failure = requireAdmin(true))
        return reply(sid, tid, errorReply(*failure), true);
    std::string ticket;
    if (auto failure = vaults().createVault(adminKey_, descriptionOf(c.evault), c.ttl, now(), ticket))
        return reply(sid, tid, errorReply(*failure), true);
    return reply(sid, tid, ticketReply(ticket), true);
}

// Needs admin mode only, with no new key check. An absent id or user filter is passed on as
// nullopt.
bool Connection::listVaults(long sid, std::optional<long> tid, const ListEvaultsParameter_t &p)
{
    if (auto failure = requireAdmin(false))
        return reply(sid, tid, errorReply(*failure), true);
    const std::optional<std::string> id = p.id ? std::optional<std::string>(text(*p.id)) : std::nullopt;
    const std::optional<std::string> user = p.user ? std::optional<std::string>(text(*p.user)) : std::nullopt;
    ReplyBuilder b;
    EVaultsResult_t &r = b.v1(ReplyTarvoV1_PR_evaults).choice.evaults;
    for (const VaultDescription &d : vaults().describe(adminKey_, id, user)) {
        auto *item = alloc<EVaultDescription_t>();
        setOctets(item->id, d.id);
        setOctets(item->user, d.user);
        item->limits.count = d.limits.count;
        item->limits.size = d.limits.size;
        // The values in use are sent only when the description has them. frozen and isused become
        // NULL markers that are present when true and absent when false.
        if (d.used) {
            item->values = alloc<EVaultLimits_t>();
            item->values->count = d.used->count;
            item->values->size = d.used->size;
        }
        if (d.frozen)
            item->frozen = alloc<NULL_t>();
        if (d.isused)
            item->isused = alloc<NULL_t>();
        ASN_SET_ADD(&r.evaults.list, item);
    }
    return reply(sid, tid, b.encode(), true);
}

// Returns the failure instead of replying, so the caller builds the answer. It needs a confirmed
// key that matches the vendor's, like createVault.
std::optional<Failure> Connection::setVault(const SetEvaultCommand_t &c)
{
    if (auto failure = requireAdmin(true))
        return failure;
    return vaults().setVault(adminKey_, text(c.id), descriptionOf(c.evault));
}

}  // namespace tarvod::engine
