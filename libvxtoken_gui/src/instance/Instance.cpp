/*
 * Builds and tears down a dialogs instance and guards the state its task threads share with the
 * host. The host-set names sit under nameLock, the last result copy owns its buffers, and
 * main-thread calls go through the link. Teardown order matters: the pool is cleared so the tasks
 * go, the link is detached so late task threads find the instance gone, the result copy is freed,
 * and the engine ends as the members are destroyed.
 */
#include "instance/Instance.h"

#include <stdlib.h>
#include <string.h>

namespace {

// A null text stays null instead of being copied.
char *copyText(const char *text) { return text != nullptr ? strdup(text) : nullptr; }

void freeCopy(VXTokenResult &result)
{
    free(result.message);
    free(result.ticket);
    // The session key is zeroed before its buffer is freed.
    if (result.sessionKey != nullptr)
        explicit_bzero(result.sessionKey, result.sessionKeyLength);
    free(result.sessionKey);
    // Resetting to a zeroed result makes a second call harmless, since free of null does nothing.
    result = VXTokenResult{};
}

}  // namespace

// engine is the first member, so its state exists when link, the last member, is built from it.
vxtoken_gui_instance::vxtoken_gui_instance(VXTokenContext context)
    : context(context), link(std::make_shared<VEXLOR::InstanceLink>(this, engine.state()))
{}

vxtoken_gui_instance::~vxtoken_gui_instance()
{
    // The tasks are deleted while the link still reaches the instance; detaching afterwards cuts
    // off any thread that outlives them.
    pool.clear();
    link->detach();
    freeCopy(lastResult);
    // The engine ends as the last member goes.
}

void vxtoken_gui_instance::storeLastResult(const VXTokenResult &result)
{
    // The whole copy is built before the old one is freed. If malloc fails, the copy has no key
    // and sessionKeyLength stays 0.
    VXTokenResult copy{};
    copy.status = result.status;
    copy.message = copyText(result.message);
    copy.ticket = copyText(result.ticket);
    if (result.sessionKey != nullptr && result.sessionKeyLength > 0) {
        copy.sessionKey = malloc(result.sessionKeyLength);
        if (copy.sessionKey != nullptr) {
            memcpy(copy.sessionKey, result.sessionKey, result.sessionKeyLength);
            copy.sessionKeyLength = result.sessionKeyLength;
        }
    }
    freeCopy(lastResult);
    lastResult = copy;
}

void vxtoken_gui_instance::setRequesterOrigin(const char *origin)
{
    std::lock_guard<std::mutex> guard(nameLock);
    requesterOrigin = origin != nullptr ? origin : "";
}

const char *vxtoken_gui_instance::requesterOriginText()
{
    std::lock_guard<std::mutex> guard(nameLock);
    // The pointer is used after the lock is released, so it stays valid only until the next
    // setRequesterOrigin or the release.
    return requesterOrigin.c_str();
}

std::string vxtoken_gui_instance::requesterOriginCopy()
{
    std::lock_guard<std::mutex> guard(nameLock);
    return requesterOrigin;
}

void vxtoken_gui_instance::async_call(void (*fn)(void *), void *arg) { link->async_call(fn, arg); }

void vxtoken_gui_instance::async_call(std::unique_ptr<VEXLOR::AsyncCallBase> call)
{
    link->async_call(std::move(call));
}

void vxtoken_gui_instance::setApplicationName(const char *name)
{
    std::lock_guard<std::mutex> guard(nameLock);
    // A null name falls back to "Unknown", the same value the member starts with.
    applicationName = name != nullptr ? name : "Unknown";
}

const char *vxtoken_gui_instance::applicationNameText()
{
    std::lock_guard<std::mutex> guard(nameLock);
    return applicationName.c_str();
}

std::string vxtoken_gui_instance::applicationNameCopy()
{
    std::lock_guard<std::mutex> guard(nameLock);
    return applicationName;
}
