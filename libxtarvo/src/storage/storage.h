// The storage layer: the table of storage types with their plug-in records,
// the storages initialised at login (keyed by type "@" location), the
// sending of one prepared storage request under a random request id and
// the routing of its reply, and the host services every plug-in is given.
// Everything but the type table runs on the agent thread.
#pragma once

#include <string>
#include <vector>

#include "xtarvo.h"

struct xtarvo_plugin_reply {
    int code;  // 0 success, else a negative library code
    long request_id;
    const char *data;  // reply body or error text; valid during the call only
    unsigned long length;
};

// Pairs of name and value, ending with a pair whose name is empty.
using xtarvo_config_table = const char *const (*)[2];

// Host services handed to a plug-in's init.
using xtarvo_storage_connect_fn = void *(*)(const char *host, const char *port, bool unused, bool tls, void *storage);
using xtarvo_storage_disconnect_fn = void (*)(void *channel);
// 0 when the bytes were queued, -17 when the channel cannot take them.
using xtarvo_storage_put_data_fn = int (*)(void *channel, const char *data, unsigned long length, long requestId,
                                           void *ignored);
using xtarvo_storage_have_reply_fn = void (*)(xtarvo_plugin_reply *reply, void *ignored);
using xtarvo_storage_counters_fn = int (*)(void *channel, unsigned long *sent, unsigned long *queued);

struct xtarvo_host_services {
    xtarvo_storage_connect_fn connect;
    xtarvo_storage_disconnect_fn disconnect;
    xtarvo_storage_put_data_fn put_data;
    xtarvo_storage_have_reply_fn have_reply;
    xtarvo_storage_counters_fn get_channel_counters;
};

struct xtarvo_plugin {
    int (*init)(void **handle, xtarvo_storage_connect_fn, xtarvo_storage_disconnect_fn, xtarvo_storage_put_data_fn,
                xtarvo_storage_have_reply_fn, xtarvo_storage_counters_fn, xtarvo_config_table config, void *storage);
    int (*process)(void *handle, long requestId, const char *request, const char *body, unsigned long requestLength,
                   unsigned long bodyLength, bool hasBody);
    int (*process_reply)(void *handle, void *channel, const char *data, unsigned long length);
    int (*deinit)(void *handle);
    float (*get_progress)(void *handle, long requestId);
    const char *name;
    unsigned long chunk_size;
    // Forgets a request whose deadline passed, without answering it; a
    // reply that still comes for it is then dropped.
    void (*cancel)(void *handle, long requestId);
};

struct xtarvo_storage_info {
    const char *name;
    const char *type;
    const char *description;
    xtarvo_config_table config;
    int flag;
    xtarvo_plugin *plugin;
};

struct xtarvo_storage {
    xtarvo_plugin *plugin;
    char *key;
    void *handle;
};

using xtarvo_storage_callback = void (*)(xtarvo_session *session, xtarvo_plugin_reply *reply);

inline constexpr unsigned long kXtarvoChunkSize = 0x400000;
inline constexpr unsigned kXtarvoDefaultStorageTimeoutMs = 120000;

extern xtarvo_plugin stfe_default_plugin;
extern xtarvo_plugin azure_default_plugin;

// Registers the built-in types (stfe, azure, ams3) once; 0.
int _xtarvo_load_builtin_plugins();
int builtin_global_init(void **out);
int xtarvo_init_storage(const std::string &type, const std::string &location);
// The storages the server's options name ("supported storage": types
// separated by blanks; "<type> locations": locations separated by commas),
// each initialised once; results are only logged.
void xtarvo_init_server_storages(const xtarvo_options &serverOptions);
// Closes every initialised storage; 0.
int xtarvo_deinit_all_storages();
const std::vector<xtarvo_storage_info *> &xtarvo_storage_types();
const std::vector<xtarvo_storage *> &xtarvo_storages();
xtarvo_storage *xtarvo_get_storage_for_part(const xtarvo_part_info_t &part);
int xtarvo_storage_make_request(xtarvo_storage *storage, xtarvo_storage_callback callback, xtarvo_session *session,
                                const char *request, unsigned long requestLength, const char *body,
                                unsigned long bodyLength, long &requestId);
float xtarvo_storage_get_progress(xtarvo_storage *storage, long requestId);
size_t xtarvo_storage_pending_count();

// The host services themselves (also usable by tests that drive a plug-in).
void *xtarvo_storage_connect(const char *host, const char *port, bool unused, bool tls, void *storage);
void xtarvo_storage_disconnect(void *channel);
int xtarvo_storage_put_data(void *channel, const char *data, unsigned long length, long requestId, void *ignored);
void xtarvo_storage_have_reply(xtarvo_plugin_reply *reply, void *ignored);
int xtarvo_storage_get_channel_counters(void *channel, unsigned long *sent, unsigned long *queued);

// Whether host and port may be used for a storage: the port must be a
// number and the host lie under the name of the server given to
// xtarvo_init (when its certificate is checked) or in one of the storage
// domains the client set.
bool xtarvo_storage_endpoint_allowed(const std::string &host, const std::string &port);
// Splits a location into host and port (443 when it names none).
void xtarvo_storage_split_location(const std::string &location, std::string &host, std::string &port);
// The value of the last pair named `name` in a table, or nullptr.
const char *xtarvo_config_value(xtarvo_config_table table, const char *name);
