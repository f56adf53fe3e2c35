// The login's replies from the Xtarvo server: one reply (DER of
// `ReplyTarvoV3`) handed to a login that asked for the server's options,
// as the agent's reply path hands it. The options name the ticket's
// lifetime ("auth ttl"), the service whose ticket the key authenticates
// ("sp name") and whether a fresh code is asked ("passcode"); with them
// the login starts the authentication, which here answers at once with a
// ticket, and goes on as far as it can without a Tessivo key and a
// connection. A vault list reply goes the same way.
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keys/login.h"
#include "protocol/paths.h"
#include "xtarvo_fuzz_rig.h"

extern "C" {
#include "Option.h"
#include "OptionsResult.h"
#include "ReplyTarvoV3.h"
}

using namespace xtarvo_fuzz;

namespace {

std::string authenticated;  // the text the last authentication was asked for
int authentications = 0;

// The dialogs' authentication, answered at once with a ticket.
int authenticateNow(vxtoken_gui_instance *, const char *ticket, const char *,
                    void (*callback)(int status, const char *text, void *userData), void *userData)
{
    check(ticket != nullptr, "an authentication without a service name");
    authenticated = ticket;
    ++authentications;
    callback(200, "XtarvoShop:ticket", userData);
    return 0;
}

bool named(const Option_t &option, const char *name)
{
    return static_cast<size_t>(option.name.size) == std::strlen(name) &&
        std::memcmp(option.name.buf, name, option.name.size) == 0;
}

// What the options reply says, read independently: the last of each name.
struct Said {
    const Option_t *ttl = nullptr;
    const Option_t *spname = nullptr;
    const Option_t *passcode = nullptr;
};

Said said(const ReplyTarvoV3_t &reply)
{
    Said s;
    const auto &list = reply.choice.options.opts.list;
    for (int i = 0; i < list.count; ++i) {
        if (named(*list.array[i], "auth ttl"))
            s.ttl = list.array[i];
        else if (named(*list.array[i], "sp name"))
            s.spname = list.array[i];
        else if (named(*list.array[i], "passcode"))
            s.passcode = list.array[i];
    }
    return s;
}

void resetLoginState()
{
    XtarvoBasicSession::have_options = false;
    XtarvoBasicSession::ticket_expires = 0;
    XtarvoBasicSession::ticket_ttl = 0;
    std::free(Xtarvo_Auth::spname);
    Xtarvo_Auth::spname = nullptr;
    Xtarvo_Auth::passcode = false;
    xtarvo_login_reset();
    authenticated.clear();
    authentications = 0;
}

void walk(int code, void *result, size_t size)
{
    check(code == XTARVO_OK_LOGIN, "a login reported with another code");
    check(size == sizeof(xtarvo_auth_result_t), "a login result of another size");
    auto *r = static_cast<xtarvo_auth_result_t *>(result);
    for (size_t i = 0; i < r->vault_count; ++i) {
        check(r->vaults[i] != nullptr, "a vault without its path");
        const char *name = xtarvo_path_get_name(r->vaults[i]);
        check(name && xtarvo_plain_name(name), "a vault name that is not a plain name");
        touchText(xtarvo_path_get_fullpath(r->vaults[i]));
        xtarvo_path_free(r->vaults[i]);  // the caller's
    }
}

void prepare()
{
    prepareLibrary(ReplyRig::onComplete);
    xtarvo_set_authenticator(authenticateNow);
}

int fuzzOne(ReplyTarvoV3_t *reply)
{
    resetLoginState();
    xtarvo_state().authorized = 0;
    ReplyRig &rig = ReplyRig::instance();
    rig.reset(walk);
    xtarvo_session *s = nullptr;
    auto *login = ReplyRig::started(new Xtarvo_Auth(&s, nullptr, nullptr, false));
    login->options_sid = 1;
    rig.deliver(login, *reply, ReplyTarvoV3_PR_NOTHING, 1);
    check(rig.reports.size() <= 1, "a login completed more than once");

    if (reply->present == ReplyTarvoV3_PR_options) {
        const Said s = said(*reply);
        check(XtarvoBasicSession::have_options, "options read but not kept");
        if (s.spname == nullptr) {
            check(authentications == 0, "an authentication without a service name");
            check(rig.reports.size() == 1 && rig.reports[0].code == XTARVO_E_INTERNAL,
                  "options without a service name did not fail the login");
        } else {
            // The service is the option's text (up to a NUL, as a C text),
            // with ":p" when a fresh code is asked.
            const std::string spname(reinterpret_cast<const char *>(s.spname->value.buf),
                                     strnlen(reinterpret_cast<const char *>(s.spname->value.buf),
                                             static_cast<size_t>(s.spname->value.size)));
            check(authentications == 1, "the options did not start one authentication");
            check(authenticated == spname || authenticated == spname + ":p", "authenticated another service");
            check(Xtarvo_Auth::passcode == (authenticated == spname + ":p"), "the code asked against the option");
            // The ticket is reused only within the lifetime the server set.
            timeval now{};
            gettimeofday(&now, nullptr);
            if (XtarvoBasicSession::ticket_ttl <= 0)
                check(XtarvoBasicSession::ticket_expires <= now.tv_sec, "a ticket kept without a lifetime");
        }
        if (s.ttl == nullptr)
            check(XtarvoBasicSession::ticket_ttl == 0, "a lifetime without its option");
    }
    ReplyRig::finish(s);
    resetLoginState();
    return 0;
}

}  // namespace

XTARVO_FUZZ_TARGET(ReplyTarvoV3_t, asn_DEF_ReplyTarvoV3, prepare(), fuzzOne)
