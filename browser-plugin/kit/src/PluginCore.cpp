/*
 * Default behaviour of the plug-in base: events go unhandled, the ready and shutdown hooks do
 * nothing, and the root scripting object is made on first request through createJSAPI and then
 * reused.
 */
#include "FB/PluginCore.h"

namespace FB {

PluginEventSource::~PluginEventSource() = default;
PluginEvent::~PluginEvent() = default;
FactoryBase::~FactoryBase() = default;
void FactoryBase::globalPluginInitialize() {}
void FactoryBase::globalPluginDeinitialize() {}

PluginCore::PluginCore() = default;
PluginCore::~PluginCore() = default;

bool PluginCore::HandleEvent(PluginEvent *, PluginEventSource *) { return false; }

void PluginCore::onPluginReady() {}
void PluginCore::shutdown() {}

bool PluginCore::isWindowless() { return false; }

JSAPIPtr PluginCore::getRootJSAPI()
{
    if (!m_root)
        m_root = createJSAPI();
    return m_root;
}

// setReady is reached from both npSetWindow and npGetValue; the flag makes onPluginReady run only
// on the first call.
void PluginCore::setReady()
{
    if (ready_)
        return;
    ready_ = true;
    onPluginReady();
}

}  // namespace FB
