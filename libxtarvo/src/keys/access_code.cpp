// The login of a client without windows: the key's authentication of the
// service ticket runs on a thread of the library's own instead of through
// the dialogs, and the access code comes from the client's function.
//
// The key is the first one found in a smart-card reader. The client's
// function is called once per authentication with the name of the service
// the ticket names: handing the code in is the client's confirmation of
// that session, as the confirmation dialog would have been. The library's
// copy of the code is wiped as soon as the key's authentication has it.
#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frame/log.h"
#include "protocol/basic_session.h"
#include "protocol/session.h"
#include "vxtoken.h"
#include "wire/frontend.h"
#include "xtarvo.h"

namespace {

namespace frontEndStatus = halvane::wire::frontend::status;

// How long the search for a key in a reader may take.
constexpr long kKeySearchMs = 5000;

struct CodeFunction {
    xtarvo_access_code_fn fn = nullptr;
    void *userData = nullptr;
};

std::mutex functionLock;
CodeFunction codeFunction;

// One authentication under way; the token library hands it back to the
// event callback as the context's user data.
struct Authentication {
    CodeFunction function;
    std::array<char, XTARVO_ACCESS_CODE_SIZE> code{};
    bool asked = false;
    bool given = false;
    bool handedIn = false;

    ~Authentication() { wipe(); }
    void wipe() { explicit_bzero(code.data(), code.size()); }

    // Asks the client once; false when it declines.
    bool ask(const char *service)
    {
        if (asked)
            return given;
        asked = true;
        const int answer = function.fn(function.userData, service ? service : "", code.data(), code.size());
        code.back() = '\0';
        given = answer == 0;
        if (!given)
            wipe();
        return given;
    }
};

// Picks the first key in a reader whose key application answers.
int selectKey(VXTokenContext ctx)
{
    void *search = vxtoken_initSearchWithFlags(VXTOKEN_SEARCH_PCSC | VXTOKEN_SEARCH_APP_CHECK);
    if (search == nullptr)
        return 0;
    const TokenInfo *info = vxtoken_findNextToken(search, kKeySearchMs);
    const int chosen = info != nullptr && vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info) == 0 ? 1 : 0;
    vxtoken_destroySearch(search);
    if (!chosen)
        XTLOG(XLOG_WARNING, "No key found in a reader.");
    return chosen;
}

int onTokenEvent(VXTokenContext ctx, VXTokenEvent_t event)
{
    auto *auth = reinterpret_cast<Authentication *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_USER_DATA));
    if (auth == nullptr)
        return 0;
    const char *service = reinterpret_cast<const char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_SERVICE_NAME));
    switch (event) {
    case VXTOKEN_EVENT_SELECT_TOKEN:
        return selectKey(ctx);
    case VXTOKEN_EVENT_CONFIRM_SESSION:
        return auth->ask(service) ? 1 : 0;
    case VXTOKEN_EVENT_ENTER_PASSWORD: {
        // The code is handed in once: a second request after a refused
        // code is declined rather than answered with the same code again.
        if (auth->handedIn || !auth->ask(service))
            return 0;
        auth->handedIn = true;
        const int set = vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, auth->code.data());
        auth->wipe();
        return set == 0 ? 1 : 0;
    }
    default:
        // New codes, recovery codes and error reports need a person.
        return 0;
    }
}

// An authentication the client's request asked for, waiting for its turn.
struct Job {
    std::unique_ptr<Authentication> auth;
    std::string ticket;
    void (*callback)(int status, const char *text, void *userData);
    void *userData;
};

void authenticate(Job job)
{
    const VXTokenContext ctx = xtarvo_state().ctx;
    // The library ended while this one waited: no key is asked any more.
    if (ctx.data == nullptr || vxtoken_addRef(ctx) != 0) {
        job.auth.reset();
        job.callback(frontEndStatus::kCancelledByHost, "The library was closed", job.userData);
        return;
    }
    const auto previous = reinterpret_cast<VXTokenContextCallback>(vxtoken_getParam(ctx, VXTOKEN_PARAM_CALLBACK));
    vxtoken_setContextCallback(ctx, onTokenEvent);
    VXTokenResult result = vxtoken_transferTicket(ctx, job.ticket.c_str(), job.auth.get());
    vxtoken_setParam(ctx, VXTOKEN_PARAM_USER_DATA, nullptr);
    vxtoken_setContextCallback(ctx, previous);
    vxtoken_releaseContext(ctx);
    job.auth.reset();
    const char *text = result.status == frontEndStatus::kOk ? result.ticket : result.message;
    job.callback(result.status, text ? text : "", job.userData);
    vxtoken_freeResult(result);
}

// The authentications share the library's one token context and its event
// callback, so they run one after another on a thread of the library's
// own. A start only queues its job: it never waits for the one before,
// which may wait for the user as long as the user takes, and a start may
// come from the agent thread, whose every session would stall meanwhile.
class Worker {
public:
    ~Worker()
    {
        std::thread last;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The library is unloaded: what waits is not started any more.
            queue_.clear();
            last = std::move(thread_);
        }
        if (last.joinable())
            last.join();
    }

    int enqueue(Job job)
    {
        std::lock_guard<std::mutex> guard(lock_);
        try {
            queue_.push_back(std::move(job));
        } catch (const std::exception &) {
            return XTARVO_E_INTERNAL;
        }
        if (running_)
            return 0;
        // A thread before this one has left its loop already (running_ was
        // cleared under the lock as its last step): only its return is left.
        if (thread_.joinable())
            thread_.join();
        try {
            thread_ = std::thread(&Worker::run, this);
        } catch (const std::exception &) {
            queue_.pop_back();
            return XTARVO_E_INTERNAL;
        }
        running_ = true;
        return 0;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(lock_);
        while (!queue_.empty()) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            authenticate(std::move(job));
            guard.lock();
        }
        running_ = false;
    }

    std::mutex lock_;
    std::deque<Job> queue_;
    std::thread thread_;
    bool running_ = false;
};
Worker worker;

int startAuthentication(vxtoken_gui_instance *, const char *ticket, const char *,
                        void (*callback)(int status, const char *text, void *userData), void *userData)
{
    auto auth = std::make_unique<Authentication>();
    {
        std::lock_guard<std::mutex> guard(functionLock);
        auth->function = codeFunction;
    }
    if (auth->function.fn == nullptr || ticket == nullptr || callback == nullptr || xtarvo_state().ctx.data == nullptr)
        return XTARVO_E_STATE;
    return worker.enqueue(Job{std::move(auth), std::string(ticket), callback, userData});
}

}  // namespace

extern "C" XTARVO_EXPORT int xtarvo_set_access_code_function(xtarvo_access_code_fn fn, void *userData)
{
    {
        std::lock_guard<std::mutex> guard(functionLock);
        codeFunction = {fn, fn ? userData : nullptr};
    }
    xtarvo_set_authenticator(fn ? startAuthentication : nullptr);
    return 0;
}
