/*
 * Gives the page four script methods and a read-only version property. Each method gets the
 * plug-in through a weak pointer and fetches its dialogs instance. It then registers the page's
 * callback in the plug-in's callback registry and starts a library task, passing sCallback with
 * the registered holder as context. When a task reports, sCallback takes the holder back out of
 * the registry and queues the page call. A task that fails to start has its holder taken back at
 * once, so no entry is left waiting. execute differs: it hands an ExecuteTaskArguments object to
 * executeTask as a background job.
 */
#include "vxauthAPI.h"

#include "ExecuteTaskArguments.h"
#include "FB/URI.h"
#include "vxauth.h"
#include "vxtoken_gui.h"

namespace {

constexpr char kVersion[] = "2.4.552";
// A cancelled operation: the page has gone, nobody to tell.
constexpr int kCancelledStatus = 590;

}  // namespace

vxauthAPI::vxauthAPI(const std::shared_ptr<vxauth> &plugin, const FB::BrowserHostPtr &host)
    : m_plugin(plugin), m_host(host)
{
    // Script arguments are the ticket at index 0, the callback at 1 and an optional key type at 2;
    // the method itself returns nothing, and results reach the page only through the callback.
    registerMethod("authenticate", [this](const FB::VariantList &args) -> FB::variant {
        std::string ticket = FB::stringArgument(args, 0);
        FB::JSObjectPtr callback = FB::objectArgument(args, 1);
        authenticate(ticket, callback, FB::optionalStringArgument(args, 2));
        return std::monostate{};
    });
    registerMethod("do_operation", [this](const FB::VariantList &args) -> FB::variant {
        std::string operation = FB::stringArgument(args, 0);
        do_operation(operation, FB::objectArgument(args, 1));
        return std::monostate{};
    });
    registerMethod("on_key_removed", [this](const FB::VariantList &args) -> FB::variant {
        on_key_removed(FB::objectArgument(args, 0));
        return std::monostate{};
    });
    registerMethod("execute", [this](const FB::VariantList &args) -> FB::variant {
        execute(FB::objectArgument(args, 0));
        return std::monostate{};
    });
    registerProperty("version", [this]() -> FB::variant { return get_version(); });
}

vxauthAPI::~vxauthAPI() = default;

std::shared_ptr<vxauth> vxauthAPI::getPlugin()
{
    // The lock fails once the plug-in is gone, which turns a late page call into a script error
    // instead of a null dereference.
    std::shared_ptr<vxauth> plugin = m_plugin.lock();
    if (!plugin)
        throw FB::script_error("The plugin object has been destroyed.");
    return plugin;
}

std::string vxauthAPI::get_version() { return kVersion; }

void vxauthAPI::sCallback(int code, const char *text, void *holder)
{
    auto *h = static_cast<CallbackHolder *>(holder);
    std::shared_ptr<CallbackRegistry> registry = h->registry.lock();
    // owned is null when the registry has gone or take yields nothing for h; when owned is set,
    // the holder is freed on return, even for the cancelled status.
    std::unique_ptr<CallbackHolder> owned = registry ? registry->take(h) : nullptr;
    if (!owned || code == kCancelledStatus)
        return;
    // The page function cannot take a missing text: it gets the empty one.
    owned->callback->InvokeAsync({static_cast<int32_t>(code), std::string(text ? text : "")});
}

void vxauthAPI::authenticate(const std::string &ticket, const FB::JSObjectPtr &callback,
                             const std::optional<std::string> &keyType)
{
    std::shared_ptr<vxauth> plugin = getPlugin();
    vxtoken_gui_instance *instance = plugin->getInstance();
    // Without an instance the call ends silently: nothing is registered and the callback is never
    // invoked.
    if (!instance)
        return;
    // The holder goes in before the task starts, since sCallback looks it up in the registry when
    // the result arrives.
    CallbackHolder *holder = plugin->callbacks()->add(callback);
    if (vxtoken_gui_authenticate(instance, ticket.c_str(), keyType ? keyType->c_str() : nullptr, sCallback, holder) !=
        0)
        plugin->callbacks()->take(holder);  // not started: no result will come
}

void vxauthAPI::do_operation(const std::string &operation, const FB::JSObjectPtr &callback)
{
    std::shared_ptr<vxauth> plugin = getPlugin();
    vxtoken_gui_instance *instance = plugin->getInstance();
    if (!instance)
        return;
    CallbackHolder *holder = plugin->callbacks()->add(callback);
    if (vxtoken_gui_do_operation(instance, operation.c_str(), sCallback, holder) != 0)
        plugin->callbacks()->take(holder);
}

void vxauthAPI::on_key_removed(const FB::JSObjectPtr &callback)
{
    std::shared_ptr<vxauth> plugin = getPlugin();
    vxtoken_gui_instance *instance = plugin->getInstance();
    if (!instance)
        return;
    CallbackHolder *holder = plugin->callbacks()->add(callback);
    if (vxtoken_gui_on_key_removed(instance, sCallback, holder) != 0)
        plugin->callbacks()->take(holder);
}

void vxauthAPI::execute(const FB::JSObjectPtr &params)
{
    std::shared_ptr<vxauth> plugin = getPlugin();
    // Both checks run before the instance is fetched, so malformed params throw even when there is
    // no instance.
    if (!params->HasProperty("callback"))
        throw FB::invalid_arguments("callback must be specified");
    if (!FB::convertToObject(params->GetProperty("callback")))
        throw FB::invalid_arguments("callback must be a function");
    vxtoken_gui_instance *instance = plugin->getInstance();
    if (!instance)
        return;
    auto arguments = std::make_unique<ExecuteTaskArguments>(params, FB::URI::fromString(m_host->getDocumentURL()));
    // On a nonzero return the unique_ptr still owns the arguments and deletes them at scope end.
    if (vxtoken_gui_perform_background(instance, executeTask, arguments.get()) == 0)
        arguments.release();  // the task owns it now
}
