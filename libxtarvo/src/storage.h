// The table of storage types the library knows. The back ends themselves
// (their plug-in records) are filled in by the storage layer.
#pragma once

#include <vector>

struct xtarvo_plugin;

struct xtarvo_storage_info {
    const char *name;
    const char *type;
    const char *description;
    const char *const (*config)[2];
    int flag;
    xtarvo_plugin *plugin;
};

// Registers the built-in types (stfe, azure, ams3) once; 0.
int _xtarvo_load_builtin_plugins();
// Closes every initialised storage; 0.
int xtarvo_deinit_all_storages();
const std::vector<xtarvo_storage_info *> &xtarvo_storage_types();
