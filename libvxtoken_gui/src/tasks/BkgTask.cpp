#include "tasks/BkgTask.h"

#include "instance/Instance.h"

#include <mutex>
#include <unordered_set>

namespace VEXLOR {

namespace {

// Every task object that exists, so that the event handler never treats
// foreign user data as a task.
std::mutex registryLock;
std::unordered_set<const BkgTask *> &registry()
{
    static std::unordered_set<const BkgTask *> tasks;
    return tasks;
}

std::shared_ptr<InstanceLink> linkOf(vxtoken_gui_instance *instance)
{
    if (instance != nullptr)
        return instance->link;
    // A task without instance delivers nothing: its calls go to an engine
    // that never delivers.
    auto ended = std::make_shared<AsyncCallEngine::State>();
    ended->active.store(false);
    auto link = std::make_shared<InstanceLink>(nullptr, ended);
    return link;
}

}  // namespace

BkgTask::BkgTask(vxtoken_gui_instance *instance)
    : owner(instance), instanceLink(linkOf(instance)), ctx(instance != nullptr ? instance->context : deadContext)
{
    holdsContext = instance != nullptr && vxtoken_addRef(ctx) == 0;
    std::lock_guard<std::mutex> guard(registryLock);
    registry().insert(this);
}

BkgTask::~BkgTask()
{
    {
        std::lock_guard<std::mutex> guard(registryLock);
        registry().erase(this);
    }
    stop(kStopTimeoutMs);
    if (holdsContext)
        vxtoken_releaseContext(ctx);
}

void BkgTask::cancel() { answer.set(-1); }

std::string BkgTask::applicationName()
{
    std::string name = "Unknown";
    instanceLink->with([&](vxtoken_gui_instance *instance) { name = instance->applicationNameCopy(); });
    return name;
}

std::string BkgTask::requesterOrigin()
{
    std::string origin;
    instanceLink->with([&](vxtoken_gui_instance *instance) { origin = instance->requesterOriginCopy(); });
    return origin;
}

std::shared_ptr<BkgTask> BkgTask::liveTask(void *data)
{
    if (data == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(registryLock);
    // While the pointer is registered its destructor has not begun (it waits
    // for this lock), so the object may be examined; a task whose last
    // owner is already gone yields no reference.
    auto *task = static_cast<BkgTask *>(data);
    if (registry().count(task) == 0)
        return nullptr;
    return std::static_pointer_cast<BkgTask>(task->weak_from_this().lock());
}

void BkgTask::storeLastResult(const VXTokenResult &result)
{
    instanceLink->with([&](vxtoken_gui_instance *instance) { instance->storeLastResult(result); });
}

}  // namespace VEXLOR
