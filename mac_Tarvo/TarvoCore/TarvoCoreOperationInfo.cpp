/*
 * Keeps one process-wide list of progress actions, at most one per object key, which a clock tick
 * walks to push each in-process object's connection progress on by its increment. Each tick caps
 * progress at 100 and posts "msg (43.7%)" to the status line in blue. Adding or correcting an
 * action sets the progress at once and posts a file-view refresh. A tick drops actions whose
 * object is gone or no longer in process. Operation records get a start time and a group ID, which
 * is the whole seconds from kGroupEpoch to that time.
 */
#include "TarvoCoreOperationInfo.h"

#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Seconds between 1 January 1970 and 7 March 2014, 07:35:38 UTC.
constexpr double kGroupEpoch = 978307200.0 + 415870538.0;

std::vector<TarvoCoreTimeAction> &actions()
{
    // A function-local static, created on first use and kept for the rest of the program; it has
    // no lock of its own.
    static std::vector<TarvoCoreTimeAction> list;
    return list;
}

double nowSeconds()
{
    // Seconds since the system clock's epoch, with the fraction kept.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const int actionsAddress = 0;  // the sender of the refresh posts

// "Uploading file: /a ... (43.7%)" in blue.
void postProgressMessage(const std::string &msg, double percent)
{
    TarvoColorString::postMessageString_color(msg + " (" + TarvoCoreTimeAction::progressText(percent) + ")",
                                              TarvoColorBlue);
}

}  // namespace

std::string TarvoCoreTimeAction::progressText(double percent)
{
    char text[32];
    // One decimal place, so 43.66 gives "43.7%"; snprintf cuts any longer text to fit the 32
    // bytes.
    std::snprintf(text, sizeof text, "%.1f%%", percent);
    return text;
}

std::shared_ptr<TarvoCoreOperationInfo>
TarvoCoreOperationInfo::createWithString_sender(std::string msg, std::shared_ptr<TarvoCoreOperationsCallBacks> sender)
{
    auto info = std::make_shared<TarvoCoreOperationInfo>();
    info->startedTime = nowSeconds();
    info->msg = std::move(msg);
    info->sender = std::move(sender);
    info->groupID = groupIDForTime(info->startedTime);
    return info;
}

std::string TarvoCoreOperationInfo::groupIDForTime(double secondsSince1970)
{
    char text[32];
    // Rounded to whole seconds, so a time 12.6 s after kGroupEpoch gives "13", and earlier times
    // give negative IDs.
    std::snprintf(text, sizeof text, "%.0f", secondsSince1970 - kGroupEpoch);
    return text;
}

void TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(std::optional<TarvoObjectKey> key,
                                                                   std::optional<std::string> msg, double progress,
                                                                   double increment)
{
    // Written as !(increment > 0) so that a NaN increment is rejected as well.
    if (!key || !(increment > 0))
        return;
    const bool logging = TarvoCore::sharedInstance().timeActionLog();
    TarvoCoreTimeAction *action = nullptr;
    // Because adding pushes only when no match is found, the list holds one entry per key.
    for (auto &a : actions())
        if (a.objectKey == static_cast<int64_t>(*key))
            action = &a;
    const bool existed = action != nullptr;
    if (!action) {
        // The entry starts with no message and a zero increment, and both are overwritten just
        // below.
        actions().push_back(TarvoCoreTimeAction{static_cast<int64_t>(*key), std::nullopt, 0});
        action = &actions().back();
        if (logging)
            TLogTest("TimeAction:new: rate=%.1f%%  progress=%.1f%%", increment, progress);
    }
    action->progressIncrement = increment;
    action->msg = std::move(msg);
    // A key without an object still keeps its action, but no progress is set. The next tick drops
    // that action.
    if (const auto object = TarvoCoreObject::objectForKey(*key)) {
        object->connectionProgress = progress;
        // The status line tells the progress the transfer has now, as the
        // network drawer shows it from the same value, not the one of the
        // last clock tick.
        if (action->msg && !action->msg->empty())
            postProgressMessage(*action->msg, progress);
    }
    if (existed && logging)
        TLogTest("TimeAction:correct: rate=%.1f%%  progress=%.1f%%", increment, progress);
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, &actionsAddress, std::nullopt);
}

void TarvoCoreTimeAction::removeActionForKey(std::optional<TarvoObjectKey> key)
{
    if (!key)
        return;
    auto &list = actions();
    // The first match is looked up only for the log line; erase_if then removes every entry with
    // the key.
    const auto first = std::find_if(list.begin(), list.end(),
                                    [&](const auto &a) { return a.objectKey == static_cast<int64_t>(*key); });
    if (first == list.end())
        return;
    if (TarvoCore::sharedInstance().timeActionLog()) {
        const auto object = TarvoCoreObject::objectForKey(*key);
        TLogTest("TimeAction:remove: rate=%.1f%%  progress=%.1f%%", first->progressIncrement,
                 object ? object->connectionProgress : 0.0);
    }
    std::erase_if(list, [&](const auto &a) { return a.objectKey == static_cast<int64_t>(*key); });
}

bool TarvoCoreTimeAction::applyActions()
{
    bool applied = false;
    const bool logging = TarvoCore::sharedInstance().timeActionLog();
    std::vector<int64_t> finished;
    for (const auto &action : actions()) {
        const auto object = TarvoCoreObject::objectForKey(static_cast<TarvoObjectKey>(action.objectKey));
        // Keys are collected and erased after the loop, because erasing inside the range-for would
        // invalidate its iterators.
        if (!object || !object->isInProcess()) {
            finished.push_back(action.objectKey);
            continue;
        }
        if (logging)
            TLogTest("TimeAction:apply: rate=%.1f%%  progress=%.1f%%", action.progressIncrement,
                     object->connectionProgress);
        // For example, 97.5 plus an increment of 5 gives 100, not 102.5.
        object->connectionProgress = std::min(100.0, object->connectionProgress + action.progressIncrement);
        applied = true;
        if (action.msg && !action.msg->empty())
            postProgressMessage(*action.msg, object->connectionProgress);
    }
    std::erase_if(actions(), [&](const auto &a) {
        return std::find(finished.begin(), finished.end(), a.objectKey) != finished.end();
    });
    // False when the list was empty or every action was dropped.
    return applied;
}

void TarvoCoreTimeAction::removeAllActions() { actions().clear(); }

size_t TarvoCoreTimeAction::count() { return actions().size(); }
