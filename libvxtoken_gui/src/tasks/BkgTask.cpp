#include "tasks/BkgTask.h"

#include "instance/Instance.h"

namespace VEXLOR {

namespace {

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

} // namespace

BkgTask::BkgTask(vxtoken_gui_instance *instance)
    : owner(instance), instanceLink(linkOf(instance)), ctx(instance != nullptr ? instance->context : deadContext)
{
    holdsContext = instance != nullptr && vxtoken_addRef(ctx) == 0;
}

BkgTask::~BkgTask()
{
    stop(kStopTimeoutMs);
    if (holdsContext)
        vxtoken_releaseContext(ctx);
}

void BkgTask::cancel()
{
    answer.set(-1);
}

std::string BkgTask::applicationName()
{
    std::string name = "Unknown";
    instanceLink->with([&](vxtoken_gui_instance *instance) { name = instance->applicationNameCopy(); });
    return name;
}

void BkgTask::storeLastResult(const VXTokenResult &result)
{
    instanceLink->with([&](vxtoken_gui_instance *instance) { instance->lastResult = result; });
}

} // namespace VEXLOR
