#include "vxauth.h"

#include <string>

#include "FB/URI.h"
#include "vxauthAPI.h"

namespace VEXLOR {

void *getBrowserWindow(FB::PluginWindow *window) { return window ? window->getWindowRef() : nullptr; }

}  // namespace VEXLOR

void vxauth::StaticInitialize() {}
void vxauth::StaticDeinitialize() {}

vxauth::vxauth() = default;

vxauth::~vxauth()
{
    // A browser that never shut the plug-in down still gets its tasks stopped.
    if (instance)
        vxtoken_gui_release_instance(instance);
    registry->clear();
}

bool vxauth::HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source)
{
    auto *window = dynamic_cast<FB::PluginWindow *>(source);
    if (!window)
        return false;
    if (auto *attached = dynamic_cast<FB::AttachedEvent *>(event))
        return onWindowAttached(attached, window);
    if (auto *detached = dynamic_cast<FB::DetachedEvent *>(event))
        return onWindowDetached(detached, window);
    return false;
}

bool vxauth::onWindowAttached(FB::AttachedEvent *, FB::PluginWindow *pluginWindow)
{
    window = VEXLOR::getBrowserWindow(pluginWindow);
    if (instance)
        vxtoken_gui_set_data(instance, VXTOKEN_GUI_PARENT_WINDOW, window, 0);
    return true;
}

bool vxauth::onWindowDetached(FB::DetachedEvent *, FB::PluginWindow *)
{
    window = nullptr;
    if (instance)
        vxtoken_gui_set_data(instance, VXTOKEN_GUI_PARENT_WINDOW, nullptr, 0);
    return true;
}

void vxauth::onPluginReady()
{
    instance = vxtoken_gui_create_instance();
    if (!instance)
        return;
    vxtoken_gui_set_data(instance, VXTOKEN_GUI_PARENT_WINDOW, window, 0);
    // The confirmation dialog names the page that asks, as the browser
    // reports its location, so a page cannot pass itself off as another
    // service through the ticket it hands in.
    try {
        const std::string origin = FB::URI::fromString(m_host->getDocumentURL()).origin();
        vxtoken_gui_set_data(instance, VXTOKEN_GUI_REQUESTER_ORIGIN, origin.c_str(), 0);
    } catch (const FB::script_error &) {
        // The page is already going away.
    }
}

void vxauth::shutdown()
{
    // Cancels the running operation and stops every task; results of this
    // instance are no longer delivered from here on.
    vxtoken_gui_release_instance(instance);
    instance = nullptr;
    registry->clear();
}

FB::JSAPIPtr vxauth::createJSAPI()
{
    return std::make_shared<vxauthAPI>(std::static_pointer_cast<vxauth>(shared_from_this()), m_host);
}

bool vxauth::isWindowless() { return false; }
