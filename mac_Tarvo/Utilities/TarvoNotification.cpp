/*
 * Posts named notifications on the default notification center. The key or colour, when given,
 * goes along as user info, and a post with an empty name or no sender is dropped. Observers are
 * added and removed through the same checks. Status texts take a separate path: each is copied
 * into a step on the main queue and posted from there, or posted without object to clear the text.
 */
#include "TarvoNotification.h"

#include "platform/dispatch.h"

namespace dispatch = halvane::dispatch;
namespace notify = halvane::notify;

namespace {

bool postable(const std::string &name, const void *object) { return !name.empty() && object != nullptr; }

// Returns no user info at all when there is no key, instead of an entry without a value.
notify::UserInfo keyInfo(std::optional<int64_t> key)
{
    if (!key)
        return {};
    return {{"key", *key}};
}

void postStatus(const std::string &name, std::optional<TarvoColorString> message)
{
    // Passes a pointer to the lambda's own copy, which lives as long as the post. Absent messages
    // go out as a null object, which clears the text. These posts skip the sender check.
    dispatch::mainQueue()->async([name, message = std::move(message)] {
        notify::Center::defaultCenter().post(name, message ? &*message : nullptr);
    });
}

}  // namespace

void TarvoNotification::postNotification_object_key(const std::string &name, const void *object,
                                                    std::optional<int64_t> key)
{
    if (!postable(name, object))
        return;
    notify::Center::defaultCenter().post(name, object, keyInfo(key));
}

void TarvoNotification::postNotification_object_color(const std::string &name, const void *object,
                                                      const std::string &color)
{
    if (!postable(name, object))
        return;
    notify::UserInfo info;
    if (!color.empty())
        info["color"] = color;
    notify::Center::defaultCenter().post(name, object, std::move(info));
}

void TarvoNotification::postOnMainNotification_object_key(const std::string &name, const void *object,
                                                          std::optional<int64_t> key)
{
    if (!postable(name, object))
        return;
    // On the main thread the post happens at once, so it keeps its order with synchronous posts
    // made there.
    if (dispatch::isMainThread()) {
        notify::Center::defaultCenter().post(name, object, keyInfo(key));
        return;
    }
    dispatch::mainQueue()->async(
        [name, object, key] { notify::Center::defaultCenter().post(name, object, keyInfo(key)); });
}

void TarvoNotification::addObserver(const void *observer, const std::string &name, notify::Handler handler)
{
    if (!observer || name.empty() || !handler)
        return;
    notify::Center::defaultCenter().addObserver(observer, name, nullptr, std::move(handler));
}

void TarvoNotification::removeObserver(const void *observer, const std::string &name)
{
    if (!observer || name.empty())
        return;
    notify::Center::defaultCenter().removeOwner(observer, name);
}

std::optional<int64_t> TarvoNotification::keyForNotification(const notify::Notification &notification)
{
    return notification.value<int64_t>("key");
}

// An empty colour becomes black, just as an absent one does.
TarvoColorString::TarvoColorString(std::optional<std::string> text, std::optional<std::string> colour)
    : color(colour && !colour->empty() ? std::move(*colour) : std::string(TarvoColorBlack)),
      string(text ? std::move(*text) : std::string())
{}

void TarvoColorString::post() const { postStatus(TarvostatusMessage, *this); }

void TarvoColorString::postMessageString(std::optional<std::string> text)
{
    postStatus(TarvostatusMessage, TarvoColorString(std::move(text), TarvoColorBlack));
}

void TarvoColorString::postMessageString_color(std::optional<std::string> text, std::optional<std::string> colour)
{
    postStatus(TarvostatusMessage, TarvoColorString(std::move(text), std::move(colour)));
}

void TarvoColorString::postErrorString(std::optional<std::string> text)
{
    postStatus(TarvostatusMessage, TarvoColorString(std::move(text), TarvoColorRed));
}

void TarvoColorString::postHistoryMessage_color(std::optional<std::string> text, std::optional<std::string> colour)
{
    postStatus(TarvohistoryStatusMessage, TarvoColorString(std::move(text), std::move(colour)));
}

void TarvoColorString::clearMessageString() { postStatus(TarvostatusMessage, std::nullopt); }
