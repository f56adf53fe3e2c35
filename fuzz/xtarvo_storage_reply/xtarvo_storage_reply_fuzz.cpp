// Storage servers' byte streams through the storage back ends that match
// HTTP replies to the requests sent: the "stfe" back end (one pipelined
// connection, replies named by their "vexlor-id" header) and the cloud back
// end (a pool of connections, one request at a time on each).
//
// Input: the first byte picks the back end and the piece size, the second
// how many requests go out (1 to 8); the server's prepared request text for
// the first request follows, its length in the third byte; the rest is what
// the servers send, cut into pieces that each go to one of the open
// connections (a piece of length 0 closes that connection).
//
// Every request must be answered exactly once by the time the back end is
// gone (the front end may also name ids nobody asked for, which the storage
// layer drops; the cloud back end never does), and no answer may carry more
// body than a reply may hold.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_storage_host.h"
#include "storage/storage.h"

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "xtarvo_storage_reply: %s\n", what);
        std::abort();
    }
}

struct World {
    xtarvo_test::FakeStorageHost host;
    std::map<long, int> answers;    // request id -> answers seen
    std::map<long, int> strangers;  // ids nobody asked for
    std::vector<long> asked;
};

void checkReply(World &world, const xtarvo_plugin_reply &reply)
{
    check(reply.data != nullptr || reply.length == 0, "length without data");
    check(reply.length <= 2 * kXtarvoChunkSize, "reply body above the limit");
    // Touch every byte: the body must be readable for the whole call.
    unsigned sum = 0;
    for (unsigned long i = 0; i < reply.length; ++i)
        sum += static_cast<unsigned char>(reply.data[i]);
    (void)sum;
    if (std::find(world.asked.begin(), world.asked.end(), reply.request_id) == world.asked.end())
        world.strangers[reply.request_id]++;
    else
        world.answers[reply.request_id]++;
}

const char kPlainRequest[] = "PUT /part/chunk HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const bool cloud = data[0] & 1;
    const size_t piece = 1 + (data[0] >> 1);
    const int requests = 1 + (data[1] & 7);
    const size_t firstLength = std::min<size_t>(data[2], size - 3);
    const std::string firstRequest(reinterpret_cast<const char *>(data + 3), firstLength);
    const std::string stream(reinterpret_cast<const char *>(data + 3 + firstLength), size - 3 - firstLength);

    World w;
    w.host.onReply = [&w](const xtarvo_plugin_reply &reply) { checkReply(w, reply); };
    xtarvo_plugin &plugin = cloud ? azure_default_plugin : stfe_default_plugin;
    const char *table[][2] = {{"location", "storage.example:443"}, {"", ""}};
    void *handle = nullptr;
    if (w.host.init(plugin, &handle, table) != 0)
        return 0;
    for (int i = 0; i < requests; ++i) {
        const long id = 1000 + i;
        const std::string &text = i == 0 && !firstRequest.empty() ? firstRequest : std::string(kPlainRequest);
        const std::string body = i % 2 ? std::string(100, 'b') : std::string();
        if (plugin.process(handle, id, text.data(), body.data(), text.size(), body.size(), !body.empty()) == 0)
            w.asked.push_back(id);
    }
    // The stream in pieces, each to the connection its first byte names.
    size_t at = 0;
    while (at < stream.size() && !w.host.open.empty()) {
        xtarvo_test::FakeChannel *target = w.host.open[static_cast<unsigned char>(stream[at]) % w.host.open.size()];
        ++at;
        const size_t n = std::min(piece, stream.size() - at);
        if (n == 0 || static_cast<unsigned char>(stream[at - 1]) == 0xff) {
            plugin.process_reply(handle, target, nullptr, 0);
        } else {
            target->acked = target->sent.size();
            for (long id : w.asked)
                (void)plugin.get_progress(handle, id);
            plugin.process_reply(handle, target, stream.data() + at, n);
        }
        at += n;
    }
    plugin.deinit(handle);
    for (long id : w.asked) {
        auto it = w.answers.find(id);
        check(it != w.answers.end(), "a request was never answered");
        if (cloud)
            check(it->second == 1, "a request was answered more than once");
    }
    if (cloud)
        check(w.strangers.empty(), "an answer for a request nobody sent");
    return 0;
}
