// The page's scriptable object: each method starts one task of the plug-in's
// dialogs instance and hands its result to a function of the page.
#ifndef VXAUTH_VXAUTHAPI_H
#define VXAUTH_VXAUTHAPI_H

#include <memory>
#include <optional>
#include <string>

#include "FB/BrowserHost.h"
#include "FB/JSAPI.h"
#include "FB/JSObject.h"

class vxauth;

class vxauthAPI : public FB::JSAPIAuto {
public:
    vxauthAPI(const std::shared_ptr<vxauth> &plugin, const FB::BrowserHostPtr &host);
    ~vxauthAPI() override;

    void authenticate(const std::string &ticket, const FB::JSObjectPtr &callback,
                      const std::optional<std::string> &keyType);
    void do_operation(const std::string &operation, const FB::JSObjectPtr &callback);
    void on_key_removed(const FB::JSObjectPtr &callback);
    void execute(const FB::JSObjectPtr &params);
    std::string get_version();

    // Result function of the dialogs library's tasks; holder is a
    // CallbackHolder of the plug-in's registry.
    static void sCallback(int code, const char *text, void *holder);

private:
    // Throws "The plugin object has been destroyed." once it is gone.
    std::shared_ptr<vxauth> getPlugin();

    std::weak_ptr<vxauth> m_plugin;
    FB::BrowserHostPtr m_host;
};

#endif
