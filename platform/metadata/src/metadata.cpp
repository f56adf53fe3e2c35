/*
 * Finds files by exact name for callers on the main queue. Lookup::start records each request
 * under a mutex, and only the request that finds the list empty posts a drain task to the main
 * queue. That task takes the whole list, and runBatch moves it to the global queue, groups the
 * names by scope and runs findByNames once per scope. A second task on the main queue then calls
 * each completion in the order the lookups were started.
 */
#include "platform/metadata.h"

#include "platform/dispatch.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace halvane::metadata {

std::string homeFolder()
{
    // An empty HOME counts as unset and falls through to the password database.
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

std::unordered_map<std::string, std::vector<std::string>> findByNames(const std::string &root,
                                                                      const std::unordered_set<std::string> &names)
{
    std::unordered_map<std::string, std::vector<std::string>> found;
    if (root.empty() || names.empty())
        return found;
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        DIR *dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        // With root "/" this gives "/etc" rather than "//etc".
        const bool slash = !folder.empty() && folder.back() == '/';
        while (const dirent *entry = ::readdir(dir)) {
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            std::string path = slash ? folder + name : folder + "/" + name;
            // A symbolic link reports DT_LNK, and the DT_UNKNOWN fallback uses lstat, which does
            // not follow links, so no link is ever descended into and a link cycle cannot loop the
            // walk.
            bool descend = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                descend = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            // Exact comparison of the whole name: nothing in it is a pattern.
            if (auto hit = names.find(name); hit != names.end())
                found[*hit].push_back(path);
            if (descend)
                folders.push_back(std::move(path));
        }
        ::closedir(dir);
    }
    // Sorting afterwards makes the order independent of the stack order of the walk and of
    // readdir.
    for (auto &entry : found)
        std::sort(entry.second.begin(), entry.second.end());
    return found;
}

namespace {

struct Pending {
    std::string name;
    std::string scope;
    Completion done;
};

std::mutex pendingMutex;
std::vector<Pending> pending;
std::atomic<uint64_t> walks{0};

void runBatch(std::vector<Pending> batch)
{
    dispatch::async(dispatch::globalQueue(), [batch = std::move(batch)]() mutable {
        // Lookups for the same scope share one set and so one walk; a name asked for twice is
        // searched once.
        std::map<std::string, std::unordered_set<std::string>> byScope;
        for (const auto &lookup : batch)
            byScope[lookup.scope].insert(lookup.name);
        auto results =
            std::make_shared<std::map<std::string, std::unordered_map<std::string, std::vector<std::string>>>>();
        for (const auto &[scope, names] : byScope) {
            ++walks;
            (*results)[scope] = findByNames(scope, names);
        }
        dispatch::async(dispatch::mainQueue(), [batch = std::move(batch), results]() mutable {
            for (auto &lookup : batch) {
                std::vector<std::string> paths;
                auto &byName = (*results)[lookup.scope];
                if (auto hit = byName.find(lookup.name); hit != byName.end())
                    paths = hit->second;
                // A lookup started without a completion is still walked but gets no call.
                if (lookup.done)
                    lookup.done(std::move(paths));
            }
        });
    });
}

}  // namespace

void Lookup::start(const std::string &name, Completion done, const std::string &scope)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        // Only the start that finds the list empty posts a drain; later ones join the batch that
        // this drain will take.
        first = pending.empty();
        // The home folder is resolved here, so the HOME in effect when start is called decides the
        // scope.
        pending.push_back({name, scope.empty() ? homeFolder() : scope, std::move(done)});
    }
    if (!first)
        return;
    dispatch::async(dispatch::mainQueue(), [] {
        std::vector<Pending> batch;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            // Swapping leaves the list empty, so the next start posts a fresh drain and a new
            // walk.
            batch.swap(pending);
        }
        if (!batch.empty())
            runBatch(std::move(batch));
    });
}

uint64_t Lookup::walksStarted() { return walks; }

}  // namespace halvane::metadata
