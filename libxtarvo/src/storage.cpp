/*
 * Keeps the storage types the library knows: a static table that ends in an all-null entry, and a
 * vector of pointers into it that is created on first use. _xtarvo_load_builtin_plugins fills the
 * vector and xtarvo_storage_types returns it, so the list stays empty until the loader has run.
 */
#include "storage.h"

#include "log.h"

namespace {

const char *const kEmptyConfig[][2] = {{"", ""}};

xtarvo_storage_info builtin_storages[] = {
    {"Vexlor Storage", "stfe", "Cloud storage on Vexlor servers", kEmptyConfig, 1, nullptr},
    {"MS Azure Storage Services", "azure", "Cloud storage on MS Azure servers", kEmptyConfig, 1, nullptr},
    {"Amazon S3 Storage Services", "ams3", "Cloud storage on Amazon servers", kEmptyConfig, 1, nullptr},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

std::vector<xtarvo_storage_info *> &typesList()
{
    static std::vector<xtarvo_storage_info *> list;
    return list;
}

} // namespace

int _xtarvo_load_builtin_plugins()
{
    auto &list = typesList();
    // A second call finds the list already filled and adds nothing, so no entry is ever listed
    // twice.
    if (!list.empty())
        return 0;
    for (xtarvo_storage_info *info = builtin_storages; info->type != nullptr; ++info)
        list.push_back(info);
    return 0;
}

int xtarvo_deinit_all_storages()
{
    XTLOG(XLOG_INFO, "Deinitializing all storages");
    return 0;
}

const std::vector<xtarvo_storage_info *> &xtarvo_storage_types()
{
    return typesList();
}
