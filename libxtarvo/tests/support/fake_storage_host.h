// Fake host services for a storage back end: connections that keep what is
// put on them and say how much of it has left, and a sink for the replies.
// The back end's callbacks carry no pointer to the host, so one host is
// current at a time: the last one made.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace xtarvo_test {

struct FakeChannel {
    std::string host, port;
    bool tls = false;
    std::string sent;         // everything put on this channel
    unsigned long acked = 0;  // bytes the fake says have left
};

struct FakeStorageHost {
    std::vector<FakeChannel *> open;
    std::vector<std::unique_ptr<FakeChannel>> all;
    int refuseConnectsAfter = -1;  // connects left before they fail; -1: never fail
    std::function<void(const xtarvo_plugin_reply &)> onReply;

    FakeStorageHost() { current() = this; }
    ~FakeStorageHost()
    {
        if (current() == this)
            current() = nullptr;
    }
    FakeStorageHost(const FakeStorageHost &) = delete;
    FakeStorageHost &operator=(const FakeStorageHost &) = delete;

    // The back end's init with these services.
    int init(xtarvo_plugin &plugin, void **handle, xtarvo_config_table table)
    {
        return plugin.init(handle, connect, disconnect, put, reply, counters, table, nullptr);
    }

    static FakeStorageHost *&current()
    {
        static FakeStorageHost *host = nullptr;
        return host;
    }

    static void *connect(const char *host, const char *port, bool, bool tls, void *)
    {
        FakeStorageHost &h = *current();
        if (h.refuseConnectsAfter == 0)
            return nullptr;
        if (h.refuseConnectsAfter > 0)
            --h.refuseConnectsAfter;
        auto c = std::make_unique<FakeChannel>();
        c->host = host;
        c->port = port;
        c->tls = tls;
        h.open.push_back(c.get());
        h.all.push_back(std::move(c));
        return h.open.back();
    }

    static void disconnect(void *channel)
    {
        auto &open = current()->open;
        open.erase(std::remove(open.begin(), open.end(), static_cast<FakeChannel *>(channel)), open.end());
    }

    static int put(void *channel, const char *data, unsigned long length, long, void *)
    {
        if (channel == nullptr)
            return -26;
        static_cast<FakeChannel *>(channel)->sent.append(data, length);
        return 0;
    }

    static void reply(xtarvo_plugin_reply *reply, void *)
    {
        if (reply == nullptr) {
            std::fprintf(stderr, "a storage back end answered without a reply record\n");
            std::abort();
        }
        FakeStorageHost &h = *current();
        if (h.onReply)
            h.onReply(*reply);
    }

    static int counters(void *channel, unsigned long *sent, unsigned long *queued)
    {
        auto *c = static_cast<FakeChannel *>(channel);
        if (c == nullptr)
            return -1;
        if (sent)
            *sent = c->acked;
        if (queued)
            *queued = c->sent.size() - c->acked;
        return 0;
    }
};

}  // namespace xtarvo_test
