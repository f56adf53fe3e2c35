// The test's handle on a running server: chosen errors, pause points, the
// history's clock and the request log.
#include "tarvod/server.h"

#include <ctime>

namespace tarvod {

// Rebuilds a path as "/" plus its non-empty components, so "a//b/" and "/a/b" both give "/a/b". An
// empty path or "/" gives the empty string, which refusals and pauses treat as any path.
std::string Control::normal(const std::string &path)
{
    std::string out;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (end > pos)
            out += "/" + path.substr(pos, end - pos);
        pos = end + 1;
    }
    return out;
}

// The path is normalised once here so admit() can compare it with the normalised request path. An
// empty path stays empty and then matches every path.
void Control::refuse(Refusal refusal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refusal.path.empty())
        refusal.path = normal(refusal.path);
    refusals_.push_back(std::move(refusal));
}

void Control::clearRefusals()
{
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.clear();
}

void Control::pauseAt(std::string command, std::string path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.emplace_back(std::move(command), path.empty() ? std::string() : normal(path));
}

// True as soon as at least one request is held in admit(), and false if the limit passes first.
bool Control::waitHeld(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
}

unsigned Control::heldCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

// Clearing the pauses keeps released requests from being held again. Bumping releases_ wakes every
// held request, because each one waits for the count to move past the value it saw.
void Control::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.clear();
    ++releases_;
    changed_.notify_all();
}

// Unlike release(), this leaves shutDown_ set, so admit() holds no request afterwards even if new
// pauses are added.
void Control::shutdown()
{
    std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    pauses_.clear();
    ++releases_;
    changed_.notify_all();
}

void Control::setTime(std::int64_t seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    time_ = seconds;
}

void Control::advance(std::int64_t seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts from the set time, or from the system clock when none is set. Either way the clock
    // stays fixed from here on.
    time_ = time_.value_or(static_cast<std::int64_t>(std::time(nullptr))) + seconds;
}

void Control::useSystemClock()
{
    std::lock_guard<std::mutex> lock(mutex_);
    time_.reset();
}

std::int64_t Control::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return time_ ? *time_ : static_cast<std::int64_t>(std::time(nullptr));
}

std::vector<RequestRecord> Control::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void Control::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// The request is logged first, so a held or refused one still shows in requests(). A held one is
// checked for refusals only after it is released.
std::optional<Refusal> Control::admit(const RequestRecord &request)
{
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    const std::string path = normal(request.path);
    auto matches = [&](const std::string &command, const std::string &at) {
        return command == request.command && (at.empty() || at == path);
    };
    auto paused = [&] {
        for (const auto &[command, at] : pauses_)
            if (matches(command, at))
                return true;
        return false;
    };
    if (!shutDown_ && paused()) {
        ++held_;
        changed_.notify_all();
        const std::uint64_t seen = releases_;
        changed_.wait(lock, [&] { return releases_ != seen; });
        --held_;
    }
    // Refusals are tried in the order they were added, and the first match wins. A times of 0
    // never runs out; a times of 2 answers two matching requests and is then erased.
    for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
        if (!matches(it->request, it->path))
            continue;
        Refusal out = *it;
        if (it->times > 0 && --it->times == 0)
            refusals_.erase(it);
        return out;
    }
    return std::nullopt;
}

}  // namespace tarvod
