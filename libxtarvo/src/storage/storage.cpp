/*
 * Keeps the registry of storage types and the storages initialised from them, each keyed by type
 * "@" location, and routes storage requests between sessions and plug-ins. A session calls
 * xtarvo_storage_make_request, which records a PendingRequest under a fresh random id and then
 * hands the prepared request to the plug-in's process. The plug-in answers through
 * xtarvo_storage_have_reply, which removes the entry before it calls the session's callback. A
 * timeout (checkDeadlines) or a teardown (xtarvo_deinit_all_storages) removes an entry the same
 * way, so each entry is answered at most once. The domain, CA file and timeout settings sit behind
 * one mutex; the other tables are function-local statics used without a lock.
 */
#include "storage/storage.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "agent/storage_channel.h"
#include "agent/agent.h"
#include "frame/log.h"
#include "protocol/session.h"

namespace {

// Its first pair already has an empty name, so the table holds no entries; each built-in type's
// table therefore carries nothing but the location that xtarvo_init_storage adds.
const char *const kEmptyConfig[][2] = {{"", ""}};

// The all-null last entry ends the array; _xtarvo_load_builtin_plugins stops at it by its null
// type.
xtarvo_storage_info builtin_storages[] = {
    {"Vexlor Storage", "stfe", "Cloud storage on Vexlor servers", kEmptyConfig, 1, &stfe_default_plugin},
    {"MS Azure Storage Services", "azure", "Cloud storage on MS Azure servers", kEmptyConfig, 1, &azure_default_plugin},
    {"Amazon S3 Storage Services", "ams3", "Cloud storage on Amazon servers", kEmptyConfig, 1, &azure_default_plugin},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};
// builtin_global_init hands out the address of this pointer, not the array itself.
xtarvo_storage_info *builtin_pugins_info = builtin_storages;

using Clock = std::chrono::steady_clock;

// One outstanding request: whom to answer, which storage it went to (so a timeout or a teardown
// can cancel it at that plug-in), and the steady-clock time after which checkDeadlines fails it.
struct PendingRequest {
    xtarvo_storage_callback callback;
    xtarvo_session *session;
    xtarvo_storage *storage;
    Clock::time_point deadline;
};

// Built on first use, which avoids any dependence on the order in which statics of different files
// are initialised.
std::vector<xtarvo_storage_info *> &typesList()
{
    static std::vector<xtarvo_storage_info *> list;
    return list;
}

std::vector<xtarvo_storage *> &storageList()
{
    static std::vector<xtarvo_storage *> list;
    return list;
}

// Pending requests by id. They are not guarded by the settings mutex.
std::map<long, PendingRequest> &requests()
{
    static std::map<long, PendingRequest> map;
    return map;
}

// Settings shared with the caller's threads.
struct StorageSettings {
    // Guards the three fields below, since the setters may run on any client thread while requests
    // read them.
    std::mutex lock;
    std::vector<std::string> domains;
    std::string caFile;
    // Read once per request, so a change affects only requests sent after it.
    unsigned timeoutMs = kXtarvoDefaultStorageTimeoutMs;
};

StorageSettings &settings()
{
    static StorageSettings s;
    return s;
}

// Owns the array that xtarvo_get_storage_types last returned. The next call replaces and frees it,
// so a caller's pointer stays valid only until then.
std::unique_ptr<xtarvo_storage_type[]> &externalTypes()
{
    static std::unique_ptr<xtarvo_storage_type[]> list;
    return list;
}

// Whether checkDeadlines is registered as an idle handler, so that watchDeadlines adds or removes
// it only once.
bool deadlineWatchOn = false;

// Casts through unsigned char because std::tolower on a negative char value is undefined.
std::string lowerCase(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes entry by value so it outlives its erased map slot. The reply lives on this frame, and its
// length is 0 when text is null.
void deliver(long id, PendingRequest entry, int code, const char *text)
{
    xtarvo_plugin_reply reply{code, id, text, text ? std::strlen(text) : 0};
    if (entry.callback)
        entry.callback(entry.session, &reply);
}

// Fails the requests whose deadline has passed with -8; the plug-in forgets
// them, so a reply that comes after all is dropped.
void checkDeadlines(void *)
{
    auto &map = requests();
    if (map.empty())
        return;
    const auto now = Clock::now();
    // Expired entries are copied out first, so the map is not changed while it is being walked,
    // and callbacks run only after the walk.
    std::vector<std::pair<long, PendingRequest>> expired;
    for (const auto &[id, entry] : map)
        if (entry.deadline <= now)
            expired.emplace_back(id, entry);
    for (auto &[id, entry] : expired) {
        // Erased before cancel and delivery, so a reply the plug-in still sends finds no entry and
        // is dropped in xtarvo_storage_have_reply.
        map.erase(id);
        XTLOG(XLOG_WARNING, "Storage request %08x timed out", static_cast<unsigned>(id));
        if (entry.storage && entry.storage->plugin->cancel)
            entry.storage->plugin->cancel(entry.storage->handle, id);
        deliver(id, entry, XTARVO_E_TIMEOUT, "Storage request timed out");
    }
}

void watchDeadlines(bool on)
{
    if (on == deadlineWatchOn)
        return;
    deadlineWatchOn = on;
    if (on)
        vexlora_add_idle_handler(checkDeadlines, nullptr);
    else
        vexlora_remove_idle_handler(checkDeadlines, nullptr);
}

// Allows at most five digits with a value in 1..65535. For example, "08080" passes as 8080, while
// "0" and "65536" are refused. Signs and blanks, which strtol alone would accept, fail the digit
// loop, and the length cap keeps strtol far from overflow.
bool validPort(const std::string &port)
{
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

}  // namespace

// ------------------------------------------------------------------ types

int _xtarvo_load_builtin_plugins()
{
    auto &list = typesList();
    // Fills the list only once; a second call finds it non-empty and returns.
    if (!list.empty())
        return 0;
    for (xtarvo_storage_info *info = builtin_storages; info->type != nullptr; ++info)
        list.push_back(info);
    return 0;
}

int builtin_global_init(void **out)
{
    // XTARVO_E_PARAMS when out is null; otherwise 0.
    if (out == nullptr)
        return XTARVO_E_PARAMS;
    *out = &builtin_pugins_info;
    return 0;
}

const std::vector<xtarvo_storage_info *> &xtarvo_storage_types() { return typesList(); }

const std::vector<xtarvo_storage *> &xtarvo_storages() { return storageList(); }

extern "C" XTARVO_EXPORT const xtarvo_storage_type *xtarvo_get_storage_types(void)
{
    const auto &types = typesList();
    // Holds one element more than there are types: index types.size() gets a value-initialised
    // entry whose fields are all null or zero, and that entry ends the array.
    auto array = std::make_unique<xtarvo_storage_type[]>(types.size() + 1);
    for (size_t i = 0; i < types.size(); ++i) {
        const xtarvo_storage_info *t = types[i];
        // A type without a plug-in gets a null plug-in name.
        array[i] =
            xtarvo_storage_type{t->name, t->description, t->plugin ? t->plugin->name : nullptr, t->config, t->flag, t};
    }
    array[types.size()] = xtarvo_storage_type{};
    externalTypes() = std::move(array);
    return externalTypes().get();
}

extern "C" XTARVO_EXPORT int xtarvo_load_plugin(const char *) { return 0; }

extern "C" XTARVO_EXPORT int xtarvo_load_all_plugins(const char *) { return 0; }

// --------------------------------------------------------------- settings

extern "C" XTARVO_EXPORT int xtarvo_set_storage_domains(const char *domains)
{
    if (domains == nullptr)
        return XTARVO_E_PARAMS;
    std::vector<std::string> list;
    std::string text = domains, word;
    // Walks one step past the end and treats that step as a comma, so the last word is flushed.
    // Commas, blanks and tabs all separate words, empty words are dropped and leading dots
    // stripped: ".Example.org, ,b.org" gives "example.org" and "b.org".
    for (size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            while (!word.empty() && word.front() == '.')
                word.erase(word.begin());
            if (!word.empty())
                list.push_back(lowerCase(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    StorageSettings &s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    // The new list replaces the old one whole, so an empty or blank string clears it.
    s.domains = std::move(list);
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_set_storage_ca_file(const char *pemFile)
{
    StorageSettings &s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    // A null path stores an empty string.
    s.caFile = pemFile ? pemFile : "";
    return 0;
}

extern "C" XTARVO_EXPORT int xtarvo_set_storage_timeout(unsigned milliseconds)
{
    // Zero is refused with XTARVO_E_PARAMS, and the old timeout stays in place.
    if (milliseconds == 0)
        return XTARVO_E_PARAMS;
    StorageSettings &s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.timeoutMs = milliseconds;
    return 0;
}

std::string xtarvo_storage_ca_file()
{
    StorageSettings &s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    // Returns a copy taken under the lock, so the caller may use it after another thread has
    // changed the setting.
    return s.caFile;
}

namespace {

bool isAddressLiteral(const std::string &name)
{
    return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

// The host is the domain itself or a name under it. An address literal
// stands only for itself: a name under it is a DNS name like any other.
bool inDomain(const std::string &host, const std::string &domain)
{
    if (host == domain)
        return true;
    return !isAddressLiteral(domain) && host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool xtarvo_storage_endpoint_allowed(const std::string &hostIn, const std::string &port)
{
    if (!validPort(port) || hostIn.empty())
        return false;
    // Characters such as '@', '/', '_' or ':' refuse the host before any comparison is made.
    for (char c : hostIn)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            return false;
    const std::string host = lowerCase(hostIn);
    // The server the library is connected to, whose name its certificate
    // proved, is trusted for storage by default: a client that sets nothing
    // stores through its own server's storage front end. The domains a
    // client sets are trusted besides it.
    const XtarvoState &state = xtarvo_state();
    const std::string server = lowerCase(state.host);
    // The server counts only when peer verification is on and its name is known. Both sides are
    // lower-cased, so the match ignores case.
    if (state.verifyPeer && !server.empty() && inDomain(host, server))
        return true;
    StorageSettings &s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const std::string &d : s.domains)
        if (inDomain(host, d))
            return true;
    return false;
}

void xtarvo_storage_split_location(const std::string &location, std::string &host, std::string &port)
{
    // Splits at the first colon. The port is not checked here, so "h:" gives an empty port, which
    // validPort later refuses.
    size_t colon = location.find(':');
    if (colon == std::string::npos) {
        host = location;
        port = "443";
    } else {
        host = location.substr(0, colon);
        port = location.substr(colon + 1);
    }
}

const char *xtarvo_config_value(xtarvo_config_table table, const char *name)
{
    const char *found = nullptr;
    if (table == nullptr)
        return nullptr;
    // Stops at the first pair whose name is null or empty, so pairs after it are never seen.
    for (size_t i = 0; table[i][0] != nullptr && table[i][0][0] != '\0'; ++i)
        if (std::strcmp(table[i][0], name) == 0)
            found = table[i][1];
    return found;
}

// --------------------------------------------------------------- storages

int xtarvo_init_storage(const std::string &type, const std::string &location)
{
    XTLOG(XLOG_INFO, "Initializing storage %s at %s", type.c_str(), location.c_str());
    const std::string key = type + "@" + location;
    auto &list = storageList();
    // An already initialised key returns 0 without touching the plug-in, so a location named twice
    // is set up once.
    for (xtarvo_storage *s : list) {
        if (key == s->key) {
            XTLOG(XLOG_INFO, "Storage already initialized");
            return 0;
        }
    }
    xtarvo_storage_info *info = nullptr;
    for (xtarvo_storage_info *t : typesList())
        if (type == t->type)
            info = t;
    if (info == nullptr || info->plugin == nullptr) {
        XTLOG(XLOG_WARNING, "Storage type %s is not supported", type.c_str());
        return XTARVO_E_STORAGE_TYPE;
    }
    std::string host, port;
    xtarvo_storage_split_location(location, host, port);
    // Checked before any allocation, so a location outside the allowed domains never reaches a
    // plug-in.
    if (!xtarvo_storage_endpoint_allowed(host, port)) {
        XTLOG(XLOG_WARNING, "Storage location %s is outside the configured storage domains", location.c_str());
        return XTARVO_E_PARAMS;
    }

    // Zeroed, so handle stays null until init sets it. The block and key come from calloc and
    // strdup, and both are released with free.
    auto *storage = static_cast<xtarvo_storage *>(std::calloc(1, sizeof(xtarvo_storage)));
    if (storage == nullptr)
        return XTARVO_E_INTERNAL;
    storage->plugin = info->plugin;
    storage->key = strdup(key.c_str());
    // The type's table with the location set.
    std::vector<std::array<const char *, 2>> table;
    for (size_t i = 0; info->config && info->config[i][0] && info->config[i][0][0]; ++i)
        if (std::strcmp(info->config[i][0], "location") != 0)
            table.push_back({info->config[i][0], info->config[i][1]});
    table.push_back({"location", location.c_str()});
    table.push_back({"", ""});
    // The reinterpret_cast below reads the vector's contiguous pairs as a C table, which needs
    // both layouts to have the same size.
    static_assert(sizeof(std::array<const char *, 2>) == sizeof(const char *[2]));
    int rc = info->plugin->init(&storage->handle, xtarvo_storage_connect, xtarvo_storage_disconnect,
                                xtarvo_storage_put_data, xtarvo_storage_have_reply, xtarvo_storage_get_channel_counters,
                                reinterpret_cast<xtarvo_config_table>(table.data()), storage);
    // Only a successful init lists the storage and starts the deadline watch; on failure, key and
    // block are released here.
    if (rc == 0) {
        list.push_back(storage);
        watchDeadlines(true);
    } else {
        std::free(storage->key);
        std::free(storage);
    }
    XTLOG(XLOG_INFO, "Storage initialized with result code %d", rc);
    return rc;
}

void xtarvo_init_server_storages(const xtarvo_options &serverOptions)
{
    auto option = [&](const std::string &name) -> const char * {
        // Linear search that skips options with a null name; the first match wins.
        for (uint64_t i = 0; i < serverOptions.count; ++i)
            if (serverOptions.options[i].name && name == serverOptions.options[i].name)
                return serverOptions.options[i].value;
        return nullptr;
    };
    const char *types = option("supported storage");
    if (types == nullptr)
        return;
    auto split = [](const std::string &text, char separator) {
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            size_t end = text.find(separator, start);
            std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (piece.empty())
                break;  // an empty piece ends the list
            pieces.push_back(piece);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return pieces;
    };
    // A type listed here without its "<type> locations" option is skipped.
    for (const std::string &type : split(types, ' ')) {
        const char *locations = option(type + " locations");
        if (locations == nullptr)
            continue;
        for (const std::string &location : split(locations, ','))
            xtarvo_init_storage(type, location);
    }
}

int xtarvo_deinit_all_storages()
{
    XTLOG(XLOG_INFO, "Deinitializing all storages");
    auto &list = storageList();
    std::vector<xtarvo_storage *> closing;
    // The list is swapped out first, so storageList is already empty while plug-ins tear down and
    // callbacks run.
    closing.swap(list);
    for (xtarvo_storage *s : closing) {
        // deinit runs before the scan, so replies the plug-in sends during teardown reach their
        // callbacks normally; only the requests left afterwards are aborted.
        s->plugin->deinit(s->handle);
        // Requests the plug-in did not answer in its teardown.
        auto &map = requests();
        for (auto it = map.begin(); it != map.end();) {
            if (it->second.storage == s) {
                PendingRequest entry = it->second;
                long id = it->first;
                // Erased before deliver, so the callback sees a map without this entry.
                it = map.erase(it);
                deliver(id, entry, XTARVO_E_ABORTED, nullptr);
            } else {
                ++it;
            }
        }
        std::free(s->key);
        std::free(s);
    }
    // No storage remains, so the deadline watch stops; watchDeadlines ignores a repeated call.
    watchDeadlines(false);
    return 0;
}

xtarvo_storage *xtarvo_get_storage_for_part(const xtarvo_part_info_t &part)
{
    if (part.storage == nullptr || part.location == nullptr)
        return nullptr;
    // Builds the same type "@" location key as xtarvo_init_storage; a part without a storage or
    // location has no storage.
    const std::string key = std::string(part.storage) + "@" + part.location;
    for (xtarvo_storage *s : storageList())
        if (key == s->key)
            return s;
    return nullptr;
}

// --------------------------------------------------------------- requests

int xtarvo_storage_make_request(xtarvo_storage *storage, xtarvo_storage_callback callback, xtarvo_session *session,
                                const char *request, unsigned long requestLength, const char *body,
                                unsigned long bodyLength, long &requestId)
{
    // A null body is allowed only with a zero length.
    if (storage == nullptr || request == nullptr || (body == nullptr && bodyLength != 0))
        return XTARVO_E_PARAMS;
    auto &map = requests();
    long id = 0;
    // Ids come from GnuTLS's nonce generator and are redrawn until they are non-zero and unused,
    // so 0 stays free to mean "no request". The log prints only their low 32 bits.
    do {
        uint64_t r = 0;
        if (gnutls_rnd(GNUTLS_RND_NONCE, &r, sizeof r) != 0)
            return XTARVO_E_INTERNAL;
        id = static_cast<long>(r);
    } while (id == 0 || map.count(id) != 0);
    unsigned timeoutMs;
    {
        StorageSettings &s = settings();
        std::lock_guard<std::mutex> guard(s.lock);
        timeoutMs = s.timeoutMs;
    }
    // Recorded before process, so a reply the plug-in delivers through have_reply during the call
    // finds its entry. If process fails, the entry is removed and the callback is never called.
    map[id] = PendingRequest{callback, session, storage, Clock::now() + std::chrono::milliseconds(timeoutMs)};
    XTLOG(XLOG_DEBUG, "Sending storage request with id %08x", static_cast<unsigned>(id));
    int rc = storage->plugin->process(storage->handle, id, request, body, requestLength, bodyLength, bodyLength != 0);
    if (rc != 0) {
        map.erase(id);
        return rc;
    }
    // requestId is written only on success.
    requestId = id;
    return 0;
}

float xtarvo_storage_get_progress(xtarvo_storage *storage, long requestId)
{
    // Returns 0 when the plug-in has no progress hook.
    if (storage == nullptr || storage->plugin->get_progress == nullptr)
        return 0;
    return storage->plugin->get_progress(storage->handle, requestId);
}

size_t xtarvo_storage_pending_count() { return requests().size(); }

// ----------------------------------------------------------- host services

void *xtarvo_storage_connect(const char *host, const char *port, bool, bool tls, void *storage)
{
    if (host == nullptr || port == nullptr)
        return nullptr;
    // The third parameter is ignored. A channel that fails to connect is destroyed by the
    // unique_ptr and null is returned; otherwise the plug-in owns it until
    // xtarvo_storage_disconnect deletes it.
    auto channel = std::make_unique<Xtarvo_StorageChannel>(static_cast<xtarvo_storage *>(storage), host, port, tls);
    if (!channel->connected())
        return nullptr;
    return channel.release();
}

void xtarvo_storage_disconnect(void *channel) { delete static_cast<Xtarvo_StorageChannel *>(channel); }

int xtarvo_storage_put_data(void *channel, const char *data, unsigned long length, long, void *)
{
    // The request id and the last argument are ignored; bytes go to the channel in the order they
    // are put.
    if (channel == nullptr)
        return XTARVO_E_STORAGE_CHANNEL;
    return static_cast<Xtarvo_StorageChannel *>(channel)->sendMessage(data, length);
}

void xtarvo_storage_have_reply(xtarvo_plugin_reply *reply, void *)
{
    if (reply == nullptr)
        return;
    XTLOG(XLOG_DEBUG, "Have plugin reply %ld %d", static_cast<long>(reply->length), reply->code);
    if (reply->code != 0) {
        // An error document may be as long as a chunk: its start tells what
        // went wrong, and nothing in it may break the log's lines.
        XTLOG(XLOG_WARNING, "Plugin error: \n%s",
              xtarvo_log_text(reply->data, reply->data ? reply->length : 0).c_str());
    }
    auto &map = requests();
    // The entry is copied and erased before the callback runs. A reply whose id already timed out,
    // was aborted or was answered is therefore logged and dropped, and the callback may start new
    // requests.
    auto it = map.find(reply->request_id);
    if (it == map.end()) {
        XTLOG(XLOG_ERROR, "Unknown id %08x in stfe reply", static_cast<unsigned>(reply->request_id));
        return;
    }
    PendingRequest entry = it->second;
    map.erase(it);
    if (entry.callback)
        entry.callback(entry.session, reply);
}

int xtarvo_storage_get_channel_counters(void *channel, unsigned long *sent, unsigned long *queued)
{
    // Returns -1 only when there is no channel or neither counter is wanted; either sent or queued
    // may be null on its own.
    if (channel == nullptr || (sent == nullptr && queued == nullptr))
        return -1;
    return static_cast<Xtarvo_StorageChannel *>(channel)->get_channel_counters(sent, queued);
}
