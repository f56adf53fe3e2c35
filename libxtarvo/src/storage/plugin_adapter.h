// The C entry points of a built-in storage back end, written once. A back
// end class provides:
//   Backend(const xtarvo_host_services &, std::string host, std::string port, void *storage)
//   bool start()                      -- first connection; false without a channel
//   int process(long id, const char *request, const char *body, unsigned long requestLength,
//               unsigned long bodyLength)
//   int consume_reply(void *channel, const char *data, unsigned long length)
//   float get_progress(long id)
//   void cancel(long id)
#pragma once

#include <new>
#include <string>

#include "storage/storage.h"

template <class Backend> struct StoragePluginAdapter {
    static int init(void **handle, xtarvo_storage_connect_fn connect, xtarvo_storage_disconnect_fn disconnect,
                    xtarvo_storage_put_data_fn put_data, xtarvo_storage_have_reply_fn have_reply,
                    xtarvo_storage_counters_fn counters, xtarvo_config_table config, void *storage)
    {
        if (handle == nullptr || config == nullptr)
            return XTARVO_E_PARAMS;
        const char *location = xtarvo_config_value(config, "location");
        if (location == nullptr)
            return XTARVO_E_PARAMS;
        std::string host, port;
        xtarvo_storage_split_location(location, host, port);
        auto *backend = new (std::nothrow)
            Backend(xtarvo_host_services{connect, disconnect, put_data, have_reply, counters}, host, port, storage);
        if (backend == nullptr)
            return XTARVO_E_INTERNAL;
        if (!backend->start()) {
            delete backend;
            *handle = nullptr;
            return XTARVO_E_STORAGE_CHANNEL;
        }
        *handle = backend;
        return 0;
    }

    static int process(void *handle, long requestId, const char *request, const char *body, unsigned long requestLength,
                       unsigned long bodyLength, bool)
    {
        if (handle == nullptr)
            return XTARVO_E_PARAMS;
        return static_cast<Backend *>(handle)->process(requestId, request, body, requestLength, bodyLength);
    }

    static int process_reply(void *handle, void *channel, const char *data, unsigned long length)
    {
        if (handle == nullptr)
            return XTARVO_E_PARAMS;
        static_cast<Backend *>(handle)->consume_reply(channel, data, length);
        return 0;
    }

    static int deinit(void *handle)
    {
        if (handle == nullptr)
            return XTARVO_E_PARAMS;
        delete static_cast<Backend *>(handle);
        return 0;
    }

    static float get_progress(void *handle, long requestId)
    {
        return handle ? static_cast<Backend *>(handle)->get_progress(requestId) : 0.0f;
    }

    static void cancel(void *handle, long requestId)
    {
        if (handle)
            static_cast<Backend *>(handle)->cancel(requestId);
    }

    // Constant, so that the tables are filled before any code runs.
    static constexpr xtarvo_plugin plugin()
    {
        return {init, process, process_reply, deinit, get_progress, "builtin", kXtarvoChunkSize, cancel};
    }
};
