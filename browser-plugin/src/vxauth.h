// The plug-in object of one page embedding: the browser window it sits in and
// the dialogs instance that runs the page's requests.
#ifndef VXAUTH_VXAUTH_H
#define VXAUTH_VXAUTH_H

#include <memory>

#include "CallbackHolder.h"
#include "FB/PluginCore.h"
#include "vxtoken_gui.h"

namespace VEXLOR {
// The native reference of the plug-in's browser window; null for none.
void *getBrowserWindow(FB::PluginWindow *window);
}  // namespace VEXLOR

class vxauth : public FB::PluginCore {
public:
    static void StaticInitialize();
    static void StaticDeinitialize();

    vxauth();
    ~vxauth() override;

    bool HandleEvent(FB::PluginEvent *event, FB::PluginEventSource *source) override;
    void onPluginReady() override;
    void shutdown() override;
    FB::JSAPIPtr createJSAPI() override;
    bool isWindowless() override;

    bool onWindowAttached(FB::AttachedEvent *event, FB::PluginWindow *window);
    bool onWindowDetached(FB::DetachedEvent *event, FB::PluginWindow *window);

    // Null before ready and after shutdown: no task starts then.
    vxtoken_gui_instance *getInstance() const { return instance; }
    // Holders of the page callbacks of running tasks.
    const std::shared_ptr<CallbackRegistry> &callbacks() const { return registry; }

private:
    void *window = nullptr;
    vxtoken_gui_instance *instance = nullptr;
    std::shared_ptr<CallbackRegistry> registry = std::make_shared<CallbackRegistry>();
};

#endif
