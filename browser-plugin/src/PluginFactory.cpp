// The plug-in library's factory: every embedding of the MIME type gets a new
// vxauth object.
#include <memory>

#include "FB/PluginCore.h"
#include "vxauth.h"

namespace {

class PluginFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string &) override { return std::make_shared<vxauth>(); }
    void globalPluginInitialize() override { vxauth::StaticInitialize(); }
    void globalPluginDeinitialize() override { vxauth::StaticDeinitialize(); }
    std::string getPluginName() override { return "Vexlor Browser Plugin"; }
    std::string getPluginDescription() override
    {
        return "Vexlor Browser Plugin software enables you to be authenticated by sites and services when you use "
               "your Tessivo.";
    }
    std::string getMIMEDescription() override
    {
        return "application/x-vxauth::Vexlor Browser Plugin software enables you to be authenticated by sites and "
               "services when you use your Tessivo.;";
    }
};

}  // namespace

std::shared_ptr<FB::FactoryBase> getFactoryInstance()
{
    // Made at the first request (the initialisation of a local static is
    // safe against concurrent first use) and kept until the library goes.
    static const std::shared_ptr<FB::FactoryBase> factory = std::make_shared<PluginFactory>();
    return factory;
}
