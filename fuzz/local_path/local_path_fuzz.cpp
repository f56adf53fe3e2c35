// Stored names (from the storage server) turned into local places for a
// download: the name rule, the joined path, and the descriptor walk that
// makes folders and files below a chosen folder. The chosen folder holds a
// symbolic link to a folder outside it; whatever the names, nothing may
// appear outside the chosen folder, a refused name makes nothing, and the
// path of an accepted place is the folder and the names joined.
//
// Input: names separated by a 0x01 byte; each name after the first lies
// inside the one before. The last name's first byte picks file or folder.
#include "TarvoCoreOparations.h"
#include "TarvoLocalFolder.h"
#include "scratch_folder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string gChosen;
std::string gOutside;
std::shared_ptr<const TarvoLocalFolder> gFolder;

bool isEmptyFolder(const std::string &path)
{
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    bool empty = true;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            empty = false;
    }
    ::closedir(dir);
    return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const std::string &scratch = halvane::fuzz::scratchFolder("fuzz_local_path");
    gChosen = scratch + "/chosen";
    gOutside = scratch + "/outside";
    if (::mkdir(gChosen.c_str(), 0700) != 0 || ::mkdir(gOutside.c_str(), 0700) != 0 ||
        ::symlink(gOutside.c_str(), (gChosen + "/link").c_str()) != 0 ||
        ::symlink(gOutside.c_str(), (gChosen + "/link2").c_str()) != 0)
        std::abort();
    gFolder = TarvoLocalFolder::open(gChosen);
    if (!gFolder || TarvoLocalFolder::open(gChosen + "/link"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> names(1);
    for (size_t i = 0; i < size && names.size() <= 16; ++i) {
        if (data[i] == 0x01)
            names.emplace_back();
        else
            names.back() += static_cast<char>(data[i]);
    }
    // The descriptor walk takes exactly the acceptable names.
    const bool acceptable = TarvoIsAcceptableStoredName(names.front());
    if (acceptable != TarvoLocalTarget::in(gFolder, names.front()).has_value())
        __builtin_trap();

    auto target = TarvoLocalTarget::in(gFolder, names.front());
    std::string expectedPath = gChosen + "/" + names.front();
    bool refused = !target;
    for (size_t i = 1; target && i < names.size(); ++i) {
        if (target->makeFolder() == TarvoLocalMade::Refused) {
            refused = true;
            break;
        }
        target = target->child(names[i]);
        expectedPath += "/" + names[i];
        refused = !target;
    }
    if (target && !refused) {
        if (target->path() != expectedPath)
            __builtin_trap();
        const bool file = !names.back().empty() && (names.back()[0] & 1);
        const auto made = file ? target->makeEmptyFile() : target->makeFolder();
        const auto kind = target->kind();
        if (made != TarvoLocalMade::Refused && kind != (file ? TarvoLocalKind::File : TarvoLocalKind::Folder))
            __builtin_trap();
        // A place reached through the link is never made.
        if (made != TarvoLocalMade::Refused && (names.front() == "link" || names.front() == "link2"))
            __builtin_trap();
    }
    if (!isEmptyFolder(gOutside))
        __builtin_trap();
    // What the input made goes, links stay.
    if (const auto first = TarvoLocalTarget::in(gFolder, names.front());
        first && names.front() != "link" && names.front() != "link2")
        first->removeAll();
    if (!isEmptyFolder(gOutside) || TarvoLocalTarget::in(gFolder, "link")->kind() != TarvoLocalKind::Other)
        __builtin_trap();
    return 0;
}
