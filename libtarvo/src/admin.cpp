// Vendor administration: the vendor's own login with its list of vaults,
// creating and renaming a vendor, creating vaults and reading and changing
// their descriptions.
#include <string.h>
#include <time.h>

#include <stdlib.h>

#include "request.h"
#include "session.h"

extern "C" {
#include "EVaultDescription.h"
#include "EVaultListEntry.h"
}

using namespace tarvo;

namespace {

// The description sent for info: values in use are the server's to tell,
// never sent.
bool describe(EVaultDescription_t &d, const tarvo_eVaultAdminInfo &info)
{
    // Returns false only when a text cannot be set or a member cannot be made, and every caller
    // reports any false as out of memory. The limits are copied unchecked, so a limit of 0 goes
    // out as 0.
    if (!setText(d.id, info.id) || !setText(d.user, info.user))
        return false;
    d.limits.count = info.limitCount;
    d.limits.size = info.limitSize;
    // The frozen and isused flags travel as optional NULL-typed members whose presence alone means
    // true. A false flag leaves the member absent. A member<NULL_t>() result of null fails the
    // whole description.
    if (info.frozen && !(d.frozen = member<NULL_t>()))
        return false;
    if (info.isused && !(d.isused = member<NULL_t>()))
        return false;
    return true;
}

// Undoes describe for a server reply. It copies names and limits, takes the amounts in use from
// the optional values member and turns the presence of frozen and isused into booleans.
void readDescription(const EVaultDescription_t &d, tarvo_eVaultAdminInfo &info)
{
    info.user = textOf(d.user);
    info.id = textOf(d.id);
    info.limitCount = d.limits.count;
    info.limitSize = d.limits.size;
    // A description without values reads as nothing in use: usedCount 0 and usedSize 0.
    info.usedCount = d.values ? d.values->count : 0;
    info.usedSize = d.values ? d.values->size : 0;
    info.frozen = d.frozen != nullptr;
    info.isused = d.isused != nullptr;
}

// A command whose expected answer is a ticket, stored in *ticket when given.
int expectTicket(RequestV1 &request, std::string *ticket)
{
    // Any nonzero code from askV1 goes back to the caller unchanged. The ticket pointer may be
    // null when only success matters.
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_ticket))
        return rc;
    if (ticket)
        *ticket = textOf(answer.value.choice.ticket.ticket);
    return TARVO_OK;
}

}  // namespace

// Authenticates without keeping the key, so a key opened earlier is closed and searched for again.
// It then sends the admin command. Both outputs are optional.
TARVO_EXPORT int tarvo_adminauth(std::string *vendor, std::vector<tarvo_eVaultID> *evaults, unsigned timeoutMs,
                                 tarvo_removal_fn onRemoval, const void *removalData)
{
    // Only a negative result stops here.
    if (int rc = tarvo_vexlor_auth(timeoutMs, onRemoval, removalData, nullptr, nullptr, false); rc < 0)
        return rc;
    RequestV1 request(RequestTarvoV1_PR_admin);
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_admin))
        return rc;
    const AdminResult_t &r = answer.value.choice.admin;
    if (vendor)
        *vendor = textOf(r.vendor);
    if (evaults) {
        // The vaults are gathered in a local vector and swapped in, so *evaults is replaced only
        // once the whole list is built. An entry without a ticket gets an empty string.
        std::vector<tarvo_eVaultID> list;
        for (int i = 0; i < r.evaults.list.count; ++i) {
            const EVaultListEntry_t *e = r.evaults.list.array[i];
            list.push_back({textOf(e->id), textOf(e->user), e->ticket ? textOf(*e->ticket) : std::string()});
        }
        evaults->swap(list);
    }
    return TARVO_OK;
}

// Needs only a connection, not tarvo_vexlor_auth. It fetches a ticket itself and passes it through
// the token library with the key the context already holds. Then it sends vendor create. timeoutMs
// is ignored.
TARVO_EXPORT int tarvo_createvendor(std::string *ticket, const std::string &name, unsigned /*timeoutMs*/)
{
    if (int rc = requireConnection())
        return rc;
    SessionState &s = session();
    // Seeds the C random generator from the clock before the ticket exchange, the same step
    // tarvo_vexlor_auth takes.
    srand(static_cast<unsigned>(time(nullptr)));
    RequestV1 ticketRequest(RequestTarvoV1_PR_ticket);
    AnswerV1 ticketAnswer;
    if (int rc = exchangeV1(ticketRequest, ticketAnswer))
        return rc;
    // The ticket reply is checked by hand. An error reply becomes serverRefusal, and any other
    // kind of reply becomes TARVO_EGENERAL.
    if (ticketAnswer.value.present == ReplyTarvoV1_PR_error)
        return serverRefusal(ticketAnswer.value.choice.error);
    if (ticketAnswer.value.present != ReplyTarvoV1_PR_ticket)
        return TARVO_EGENERAL;
    {
        // The key is used as the context holds it; the token library asks
        // for the access code through the library's event callback.
        std::string serviceTicket = textOf(ticketAnswer.value.choice.ticket.ticket);
        FrontEndResult result;
        result.value = vxtoken_transferTicket(s.ctx, serviceTicket.c_str(), s.passw_data);
        // The local copy of the service ticket is wiped before any return. The enclosing block
        // ends its lifetime.
        explicit_bzero(serviceTicket.data(), serviceTicket.size());
        if (result.value.status != halvane::wire::frontend::status::kOk)
            return frontEndFailure(result.value);
    }
    RequestV1 request(RequestTarvoV1_PR_vendor);
    request.value.choice.vendor.present = VendorCommand_PR_create;
    if (!setText(request.value.choice.vendor.choice.create, name))
        return outOfMemory();
    return expectTicket(request, ticket);
}

// Authenticates keeping the current key, so an open key and its removal watch stay in place. The
// rename then needs a plain OK.
TARVO_EXPORT int tarvo_renamevendor(const std::string &name, unsigned timeoutMs)
{
    if (int rc = tarvo_vexlor_auth(timeoutMs, nullptr, nullptr, nullptr, nullptr, true); rc < 0)
        return rc;
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_vendor);
    request.value.choice.vendor.present = VendorCommand_PR_rename;
    if (!setText(request.value.choice.vendor.choice.rename, name))
        return outOfMemory();
    return expectOk(request);
}

TARVO_EXPORT int tarvo_createevault(const tarvo_eVaultAdminInfo &info, long ttl, std::string *ticket,
                                    unsigned timeoutMs)
{
    if (int rc = tarvo_vexlor_auth(timeoutMs, nullptr, nullptr, nullptr, nullptr, true); rc < 0)
        return rc;
    if (int rc = requireConnection())
        return rc;
    // Checked after authentication, so the key step has already run. For example, ttl 0 gives
    // TARVO_EBADARG with "ttl range error".
    if (ttl < 1) {
        tarvo_set_error("ttl range error");
        return TARVO_EBADARG;
    }
    RequestV1 request(RequestTarvoV1_PR_createevault);
    request.value.choice.createevault.ttl = ttl;
    if (!describe(request.value.choice.createevault.evault, info))
        return outOfMemory();
    return expectTicket(request, ticket);
}

// Lists vaults filtered by id alone. The reply must hold exactly one entry, so zero or two entries
// give invalidReply. With info null, the call only confirms that the vault exists.
TARVO_EXPORT int tarvo_getevaultinfoA(tarvo_eVaultAdminInfo *info, const std::string &id)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_getevaults);
    ListEvaultsParameter_t &param = request.value.choice.getevaults.param;
    // The id filter is an optional member: it is made first, then filled.
    if (!(param.id = member<OCTET_STRING_t>()) || !setText(*param.id, id))
        return outOfMemory();
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_evaults))
        return rc;
    const auto &list = answer.value.choice.evaults.evaults.list;
    if (list.count != 1)
        return invalidReply();
    if (info)
        readDescription(*list.array[0], *info);
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_getevaultsinfoA(std::vector<tarvo_eVaultAdminInfo> *infos, const std::string &user)
{
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_getevaults);
    ListEvaultsParameter_t &param = request.value.choice.getevaults.param;
    // An empty user leaves the user filter absent.
    if (!user.empty() && (!(param.user = member<OCTET_STRING_t>()) || !setText(*param.user, user)))
        return outOfMemory();
    AnswerV1 answer;
    if (int rc = askV1(request, answer, ReplyTarvoV1_PR_evaults))
        return rc;
    if (infos) {
        const auto &list = answer.value.choice.evaults.evaults.list;
        // The result is sized to the reply's count, filled in place and swapped in, so *infos is
        // replaced as a whole.
        std::vector<tarvo_eVaultAdminInfo> found(static_cast<size_t>(list.count));
        for (int i = 0; i < list.count; ++i)
            readDescription(*list.array[i], found[static_cast<size_t>(i)]);
        infos->swap(found);
    }
    return TARVO_OK;
}

TARVO_EXPORT int tarvo_setevaultinfoA(const std::string &id, const tarvo_eVaultAdminInfo &info, unsigned timeoutMs)
{
    if (int rc = tarvo_vexlor_auth(timeoutMs, nullptr, nullptr, nullptr, nullptr, true); rc < 0)
        return rc;
    if (int rc = requireConnection())
        return rc;
    RequestV1 request(RequestTarvoV1_PR_setevault);
    // The vault to change is the one named by id; info.id may give it a new
    // id. Without an id the description's own names the vault.
    if (!setText(request.value.choice.setevault.id, id.empty() ? info.id : id) ||
        !describe(request.value.choice.setevault.evault, info))
        return outOfMemory();
    return expectOk(request);
}
