#include "instance/Instance.h"

vxtoken_gui_instance::vxtoken_gui_instance(VXTokenContext context)
    : context(context), link(std::make_shared<VEXLOR::InstanceLink>(this, engine.state()))
{
}

vxtoken_gui_instance::~vxtoken_gui_instance()
{
    pool.clear();
    link->detach();
    // The engine ends as the last member goes.
}

void vxtoken_gui_instance::async_call(void (*fn)(void *), void *arg)
{
    link->async_call(fn, arg);
}

void vxtoken_gui_instance::async_call(std::unique_ptr<VEXLOR::AsyncCallBase> call)
{
    link->async_call(std::move(call));
}

void vxtoken_gui_instance::setApplicationName(const char *name)
{
    std::lock_guard<std::mutex> guard(nameLock);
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
