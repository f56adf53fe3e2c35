// Lookups of local files by name: every entry below a folder whose name
// equals a given name exactly (no pattern, no shell, no index), found by one
// walk of the folder. Lookups started together share one walk that runs on a
// worker; their results come back on the main queue.
#ifndef HALVANE_PLATFORM_METADATA_H
#define HALVANE_PLATFORM_METADATA_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvane::metadata {

// $HOME, else the password database's home folder of the user.
std::string homeFolder();

// The paths below root (root itself excluded) whose last component is one
// of names, by name, each list in ascending path order. Symbolic links are
// listed when their own name matches but never followed; unreadable
// folders are skipped.
std::unordered_map<std::string, std::vector<std::string>> findByNames(const std::string &root,
                                                                      const std::unordered_set<std::string> &names);

using Completion = std::function<void(std::vector<std::string> paths)>;

class Lookup {
public:
    // Looks for name below scope (empty: the home folder). Every lookup
    // started before the main queue next runs joins one batch, which walks
    // each scope once; done runs on the main queue, in the order started.
    static void start(const std::string &name, Completion done, const std::string &scope = {});
    // Walks started so far (for tests and measurements).
    static uint64_t walksStarted();
};

}  // namespace halvane::metadata

#endif
