#include "TarvoLocalPath.h"

#include "TarvoStoragePath.h"

namespace tarvo_local_path {

// Both kinds of path share their form; they part only where a path has no
// folder: the storage has no working folder, the system has ".".
std::string lastName(const std::string &path) { return tarvo_storage_path::lastName(path); }

std::string parent(const std::string &path)
{
    std::string folder = tarvo_storage_path::parent(path);
    return folder.empty() ? "." : folder;
}

std::string child(const std::string &folder, const std::string &name)
{
    return tarvo_storage_path::child(folder, name);
}

}  // namespace tarvo_local_path
