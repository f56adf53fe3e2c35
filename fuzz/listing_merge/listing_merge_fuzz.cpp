// Folder listings from the storage server merged into the storage
// application's tree: a first listing into a fresh folder, then a second
// one into the same folder, as a later read brings it. Whatever the names,
// the folder then holds exactly the acceptable names of the last listing,
// each child is found by its key, and nothing crashes.
//
// Input: entries of [length byte][kind byte][name]; a length byte of 0xff
// starts the second listing. An odd kind byte makes a folder.
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "scratch_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

TarvoTreeNodePtr gVault;

std::vector<std::vector<TarvoDirInfo>> listingsOf(const uint8_t *data, size_t size)
{
    std::vector<std::vector<TarvoDirInfo>> listings(1);
    size_t at = 0;
    while (at < size) {
        const uint8_t length = data[at++];
        if (length == 0xff) {
            if (listings.size() < 2)
                listings.emplace_back();
            continue;
        }
        if (at >= size)
            break;
        const uint8_t kind = data[at++];
        const size_t take = std::min<size_t>(length, size - at);
        std::string name(reinterpret_cast<const char *>(data + at), take);
        at += take;
        listings.back().emplace_back(std::move(name), kind & 1, static_cast<uint64_t>(kind) * 977);
        listings.back().back().timeModified = TarvoDateFromSeconds(1700000000 + kind);
    }
    return listings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Settings and log files of the run go to a scratch folder.
    const std::string &scratch = halvane::fuzz::scratchFolder("fuzz_listing_merge");
    ::setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);
    ::setenv("XDG_STATE_HOME", scratch.c_str(), 1);
    TarvoCore &core = TarvoCore::sharedInstance();
    core.removeAllObjects();
    core.createObjectTable();
    auto root = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Root, "/");
    core.setTarvoRoot(root);
    gVault = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Vault, "V");
    root->addNode(gVault);
    root->fillIndexPath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto listings = listingsOf(data, size);
    auto folder = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Folder, "F");
    if (!gVault->addNode(folder))
        __builtin_trap();
    gVault->fillIndexPath();
    for (const auto &listing : listings)
        (void)TarvoMergeListing(folder, listing);

    std::set<std::string> expected;
    for (const auto &entry : listings.back())
        if (TarvoIsAcceptableStoredName(entry.name))
            expected.insert(entry.name);
    std::set<std::string> held;
    for (const auto &child : folder->childNodes()) {
        const auto object = child->coreObject();
        if (!object || !TarvoIsAcceptableStoredName(object->name()))
            __builtin_trap();
        if (TarvoTreeNode::objectForKey(object->key()) != child)
            __builtin_trap();
        if (child->parentNode() != folder)
            __builtin_trap();
        held.insert(object->name());
    }
    if (held != expected)
        __builtin_trap();

    folder->forceToRemoveAllSubNodes(true);
    gVault->removeNode(folder);
    return 0;
}
