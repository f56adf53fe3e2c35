/*
 * Implements the tarvo_* library calls against an in-memory path tree held in one process-wide
 * State, and exposes tarvofake control functions that let tests seed files and history, script
 * failures, pause calls and inspect the calls made. Each library call takes the state mutex and
 * passes through enter(), which logs it and may hold, throw or return an injected code before the
 * real checks run. Paths are absolute strings kept in a sorted std::map, so a folder's descendants
 * are the keys that begin with its path plus "/". Reported stored sizes round plaintext up to
 * whole 16-byte blocks plus a padding block. Everything set through the control functions persists
 * until reset().
 */
#include "tarvo_fake.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarvofake {
namespace {

// One tree entry, keyed by absolute path in State::tree; folder entries keep data empty and
// created/modified are in seconds.
struct Node {
    bool folder = false;
    std::string data;  // plaintext of a file
    int64_t created = 0;
    int64_t modified = 0;
};

// A scripted failure: the call name to match, a path filter (empty matches any path, a trailing
// "*" matches a prefix), the code to return, the text for lastError, and how many more matches
// fire before the entry is dropped.
struct Injection {
    std::string name, path;
    int code;
    std::string text;
    int times;
};

// Everything the calls and the control functions share, always read and written under mutex; the
// tree starts with the root folder "/".
struct State {
    std::mutex mutex;
    std::condition_variable pausedChanged;
    std::map<std::string, Node> tree{{"/", Node{true, {}, 0, 0}}};
    std::map<std::string, std::vector<tarvo_HistoryRecord>> history;
    std::map<std::string, std::string> open;  // open files: path -> nothing extra
    bool started = false, tokenPresent = true, authenticated = false, connected = false;
    std::string accessCode = "1234", lastCode;
    // Length handed to the password function; askCode caps the length it reports back at the
    // smaller of this and 256.
    int bufferLength = 257;
    int timeout = 10000;
    std::vector<std::string> lastConnect;
    std::optional<std::string> lastError;
    tarvo_password_fn passwordFn = nullptr;
    void *passwordData = nullptr;
    tarvo_removal_fn removalFn = nullptr;
    const void *removalData = nullptr;
    // Zero means nowSeconds uses the system clock; setNow fixes it for repeatable timestamps.
    int64_t now = 0;
    std::vector<Injection> injections;
    std::set<std::string> throwing;
    std::set<std::string> pausing, paused;
    std::vector<Call> calls;
    // One-shot override for the next matching tarvo_read: the byte count to reply with and a path
    // filter, where empty matches any path.
    std::optional<std::pair<size_t, std::string>> nextReadReply;
};

State &state()
{
    // Heap-allocated on first use and never freed, so the state stays valid even during static
    // destruction.
    static State *s = new State;
    return *s;
}

int64_t nowSeconds(State &s)
{
    if (s.now)
        return s.now;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "/v/a" gives "/v", "/v" gives "/" because its last slash is at index 0, and a path with no slash
// also gives "/".
std::string parentOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

// "/vault/..." -> "vault"
std::string vaultOf(const std::string &path)
{
    // For "/v/x" the next slash is at index 2, so substr(1, 1) yields "v"; for "/v" there is none
    // and the rest of the string is taken.
    const size_t end = path.find('/', 1);
    return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// Rounds down to a block of 16 and adds one more block, so a padding block is always counted: 0
// and 15 give 16, 16 and 20 give 32.
uint64_t storedSize(const std::string &plaintext) { return plaintext.size() - plaintext.size() % 16 + 16; }

// Appends to the history of the path's top-level vault; callers pass 0 for auth, 1 for file
// creation, 2 mkdir, 3 reads, 4 store, 5 append, 6 rm and 7 rename.
void record(State &s, const std::string &path, int op, int64_t size)
{
    // "/" and the empty path have no vault name, so nothing is recorded for them.
    if (path.size() < 2)
        return;
    s.history[vaultOf(path)].push_back(tarvo_HistoryRecord{nowSeconds(s), op, path, size});
}

// A pattern ending in "*" matches every path that begins with the rest.
bool matchesPrefix(const std::string &pattern, const std::string &path)
{
    return !pattern.empty() && pattern.back() == '*' &&
        path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
}

// Logs the call, holds it at a pause point, throws or fails it when asked.
// Returns a code to return at once, or nullopt to go on; the lock is held.
std::optional<int> enter(std::unique_lock<std::mutex> &lock, const char *name, const std::string &path = "",
                         uint64_t length = 0)
{
    // Steps run in a fixed order: log, pause, throw, then injected code, so a call is always
    // logged even when it is failed or thrown.
    State &s = state();
    s.calls.push_back(Call{name, path, length});
    // The wait releases the mutex, letting release() and waitUntilPaused() run; the paused set is
    // what waitUntilPaused watches.
    if (s.pausing.count(name)) {
        s.paused.insert(name);
        s.pausedChanged.notify_all();
        s.pausedChanged.wait(lock, [&] { return !s.pausing.count(name); });
        s.paused.erase(name);
    }
    // Erasing makes a throw one-shot: only the next call with that name throws.
    if (s.throwing.erase(name))
        throw InjectedException();
    // The first matching injection in insertion order wins; the iterator is not used after erase
    // because the function returns at once.
    for (auto it = s.injections.begin(); it != s.injections.end(); ++it) {
        if (it->name == name && (it->path.empty() || it->path == path || matchesPrefix(it->path, path))) {
            const int code = it->code;
            s.lastError = it->text.empty() ? std::optional<std::string>("Injected failure") : it->text;
            // A count of 1 fires once; a count of 0 or less also fires once before removal.
            if (--it->times <= 0)
                s.injections.erase(it);
            return code;
        }
    }
    return std::nullopt;
}

int fail(State &s, int code, const char *text)
{
    s.lastError = text;
    return code;
}

// Connection is checked before authentication, so a disconnected session reports TARVO_ENOTCONN
// even when never authenticated.
int needSession(State &s)
{
    if (!s.connected)
        return fail(s, TARVO_ENOTCONN, "Not connected");
    if (!s.authenticated)
        return fail(s, TARVO_EUNAUTHORIZED, "unauthorizedCommand");
    return 0;
}

// "/v/" becomes "/v", while "/" is kept because a lone slash is the root.
std::string trimmedFolder(const std::string &path)
{
    if (path.size() >= 2 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

// Asks the password function as the library does: 0 when the code is right.
int askCode(State &s, std::unique_lock<std::mutex> &lock)
{
    if (!s.passwordFn)
        return fail(s, TARVO_EPASSWORD, "No password");
    // Allocates the buffer length plus 8 bytes of 'Z'; with the default 257 that is 265 bytes, and
    // a zero or negative length still gives 9.
    std::vector<char> buffer(static_cast<size_t>(std::max(s.bufferLength, 1)) + 8, 'Z');
    int length = s.bufferLength;
    tarvo_password_fn fn = s.passwordFn;
    void *data = s.passwordData;
    // The callback runs without the mutex, so it can call back into this library or into the
    // control functions without deadlocking.
    lock.unlock();
    const int given = fn(0, buffer.data(), &length, data);
    lock.lock();
    // A zero return from the password function means no code was given.
    if (!given)
        return fail(s, TARVO_EPASSWORD, "Password is not supplied");
    // A reported length of 300 with bufferLength 257 becomes 256; a negative length becomes 0.
    length = std::clamp(length, 0, std::min(s.bufferLength, 256));
    s.lastCode.assign(buffer.data(), static_cast<size_t>(length));
    // The buffer is zeroed after the code is copied out; lastCode keeps the copy for
    // lastCodeReceived().
    std::fill(buffer.begin(), buffer.end(), 0);
    if (s.lastCode != s.accessCode)
        return fail(s, TARVO_EAUTH402, "Wrong password");
    return 0;
}

}  // namespace

// ---- control ----

void reset()
{
    // Restores the same defaults as State's initializers, with an empty tree except for the root.
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.tree = {{"/", Node{true, {}, 0, 0}}};
    s.history.clear();
    s.open.clear();
    s.started = s.authenticated = s.connected = false;
    s.tokenPresent = true;
    s.accessCode = "1234";
    s.lastCode.clear();
    s.bufferLength = 257;
    s.timeout = 10000;
    s.lastConnect.clear();
    s.lastError.reset();
    s.passwordFn = nullptr;
    s.removalFn = nullptr;
    s.now = 0;
    s.injections.clear();
    s.throwing.clear();
    s.pausing.clear();
    s.calls.clear();
    s.nextReadReply.reset();
}

void setTokenPresent(bool present)
{
    std::lock_guard l(state().mutex);
    state().tokenPresent = present;
}
void setAccessCode(const std::string &code)
{
    std::lock_guard l(state().mutex);
    state().accessCode = code;
}
std::string lastCodeReceived()
{
    std::lock_guard l(state().mutex);
    return state().lastCode;
}
void setPasswordBufferLength(int length)
{
    std::lock_guard l(state().mutex);
    state().bufferLength = length;
}
bool authenticated()
{
    std::lock_guard l(state().mutex);
    return state().authenticated;
}
bool connected()
{
    std::lock_guard l(state().mutex);
    return state().connected;
}
std::vector<std::string> lastConnect()
{
    std::lock_guard l(state().mutex);
    return state().lastConnect;
}
int timeoutSet()
{
    std::lock_guard l(state().mutex);
    return state().timeout;
}
void setNow(int64_t seconds)
{
    std::lock_guard l(state().mutex);
    state().now = seconds;
}

// Clears tokenPresent under the lock, then runs the removal callback from tarvo_auth on another
// thread with no lock held; join() means it has finished before removeKey returns.
void removeKey()
{
    tarvo_removal_fn fn;
    const void *data;
    {
        std::lock_guard l(state().mutex);
        state().tokenPresent = false;
        fn = state().removalFn;
        data = state().removalData;
    }
    if (fn)
        std::thread([fn, data] { fn(data); }).join();
}

// Inserts or overwrites directly, with no parent or session check and no history record.
void addFolder(const std::string &path, int64_t created, int64_t modified)
{
    std::lock_guard l(state().mutex);
    state().tree[path] = Node{true, {}, created, modified};
}

void addFile(const std::string &path, const std::string &plaintext, int64_t created, int64_t modified)
{
    std::lock_guard l(state().mutex);
    state().tree[path] = Node{false, plaintext, created, modified};
}

bool exists(const std::string &path)
{
    std::lock_guard l(state().mutex);
    return state().tree.count(path) > 0;
}

// Returns nullopt both for a missing path and for a folder.
std::optional<std::string> fileData(const std::string &path)
{
    std::lock_guard l(state().mutex);
    const auto it = state().tree.find(path);
    if (it == state().tree.end() || it->second.folder)
        return std::nullopt;
    return it->second.data;
}

// Paths come out in std::map order, with the root left out.
std::vector<std::string> paths()
{
    std::lock_guard l(state().mutex);
    std::vector<std::string> out;
    for (const auto &[p, n] : state().tree)
        if (p != "/")
            out.push_back(p);
    return out;
}

void addHistory(const std::string &vault, const tarvo_HistoryRecord &r)
{
    std::lock_guard l(state().mutex);
    state().history[vault].push_back(r);
}

std::vector<tarvo_HistoryRecord> history(const std::string &vault)
{
    std::lock_guard l(state().mutex);
    // operator[] creates an empty history for an unknown vault and returns it.
    return state().history[vault];
}

void failNext(const std::string &name, int code, const std::string &text, const std::string &path, int times)
{
    std::lock_guard l(state().mutex);
    state().injections.push_back(Injection{name, path, code, text, times});
}

void throwNext(const std::string &name)
{
    std::lock_guard l(state().mutex);
    state().throwing.insert(name);
}

void pauseAt(const std::string &name)
{
    std::lock_guard l(state().mutex);
    state().pausing.insert(name);
}

// Returns false if the named call has not reached its pause point within limitMs.
bool waitUntilPaused(const std::string &name, int limitMs)
{
    std::unique_lock l(state().mutex);
    return state().pausedChanged.wait_for(l, std::chrono::milliseconds(limitMs),
                                          [&] { return state().paused.count(name) > 0; });
}

void release(const std::string &name)
{
    std::lock_guard l(state().mutex);
    state().pausing.erase(name);
    // Wakes the thread held in enter(), which rechecks pausing and goes on.
    state().pausedChanged.notify_all();
}

// Consumed by the next tarvo_read past its session and range checks; getentirefile never uses it.
void replyNextRead(size_t bytes, const std::string &path)
{
    std::lock_guard l(state().mutex);
    state().nextReadReply = std::make_pair(bytes, path);
}

std::vector<Call> calls()
{
    std::lock_guard l(state().mutex);
    return state().calls;
}

size_t callCount(const std::string &name)
{
    std::lock_guard l(state().mutex);
    return static_cast<size_t>(
        std::count_if(state().calls.begin(), state().calls.end(), [&](const Call &c) { return c.name == name; }));
}

}  // namespace tarvofake

using namespace tarvofake;

// ---- the library's functions ----

int tarvo_inittarvo(bool)
{
    std::unique_lock l(state().mutex);
    if (auto rc = enter(l, "inittarvo"))
        return *rc;
    state().connected = false;
    state().started = true;
    return 0;
}

// Not routed through enter(), so it is never logged, paused or failed.
void tarvo_set_password_function(tarvo_password_fn fn, void *userData)
{
    std::unique_lock l(state().mutex);
    state().passwordFn = fn;
    state().passwordData = userData;
}

int tarvo_cleanup(void)
{
    std::unique_lock l(state().mutex);
    // The injected code is discarded, so cleanup always resets the flags and returns 0 unless a
    // throw was scripted.
    enter(l, "cleanup");
    state().connected = state().started = state().authenticated = false;
    return 0;
}

int tarvo_gettokenstatus(void)
{
    std::unique_lock l(state().mutex);
    if (auto rc = enter(l, "gettokenstatus"))
        return *rc;
    return state().tokenPresent ? 1 : 0;
}

// Matches the 16-byte block used by storedSize and by tarvo_store's alignment check.
size_t tarvo_blocksize(void) { return 16; }

int tarvo_connect(const char *host, const char *service, const char *address)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    // Stored before enter(), so even a failed connect shows its arguments; null pointers are kept
    // as empty strings.
    s.lastConnect = {host ? host : "", service ? service : "", address ? address : ""};
    if (auto rc = enter(l, "connect", host ? host : ""))
        return *rc;
    s.connected = true;
    s.lastError.reset();
    return 0;
}

int tarvo_close(void)
{
    std::unique_lock l(state().mutex);
    if (auto rc = enter(l, "close"))
        return *rc;
    if (!state().connected)
        return fail(state(), TARVO_ENOTCONN, "Not connected. Closing is impossible.");
    state().connected = state().authenticated = false;
    return 0;
}

int tarvo_connected(void)
{
    std::unique_lock l(state().mutex);
    if (auto rc = enter(l, "connected"))
        return *rc;
    return state().connected ? 1 : 0;
}

int tarvo_set_timeout(int milliseconds)
{
    std::unique_lock l(state().mutex);
    if (auto rc = enter(l, "set_timeout", "", static_cast<uint64_t>(milliseconds)))
        return *rc;
    state().timeout = milliseconds;
    return 0;
}

const char *tarvo_get_last_error(void)
{
    std::lock_guard l(state().mutex);
    // Points into the stored string, so it stays valid only until lastError is next assigned or
    // reset.
    return state().lastError ? state().lastError->c_str() : nullptr;
}

int tarvo_auth(std::vector<tarvo_DirInfo> *roots, unsigned timeoutMs, tarvo_removal_fn onRemoval,
               const void *removalData, void *)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "auth", "", timeoutMs))
        return *rc;
    // Checks run as connection, token, then code; the removal callback is kept even if the code
    // turns out wrong.
    if (!s.connected)
        return fail(s, TARVO_ENOTCONN, "Not connected");
    if (!s.tokenPresent)
        return fail(s, TARVO_ENOTOKEN, "No VEXLOR token found");
    s.removalFn = onRemoval;
    s.removalData = removalData;
    if (const int rc = askCode(s, l))
        return rc;
    // A second successful auth still fills roots and records history, then returns
    // TARVO_EALREADYAUTH.
    const bool again = s.authenticated;
    s.authenticated = true;
    // Lists every top-level entry, file or folder, named without the leading slash.
    if (roots) {
        roots->clear();
        for (const auto &[path, node] : s.tree) {
            if (path != "/" && parentOf(path) == "/")
                roots->push_back(tarvo_DirInfo{node.folder ? 1 : 0, path.substr(1), 0, 0, 0, 0});
        }
    }
    // Each top-level folder "/v" gets a record with op 0 in its own vault "v".
    for (const auto &[path, node] : s.tree)
        if (path != "/" && parentOf(path) == "/" && node.folder)
            record(s, path, 0, 0);
    if (again)
        return fail(s, TARVO_EALREADYAUTH, "alreadyAuthorized");
    return 0;
}

// Serves both listing calls; name is only the name logged by enter(), and full selects plaintext
// sizes and timestamps instead of stored sizes.
static int listFolder(const std::string &path, std::vector<tarvo_DirInfo> *entries, bool full, const char *name)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    const std::string folder = trimmedFolder(path);
    if (auto rc = enter(l, name, folder))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    const auto it = s.tree.find(folder);
    if (it == s.tree.end())
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    if (!it->second.folder)
        return fail(s, TARVO_EFILETYPE, "wrongFileType");
    // A null entries pointer still runs every check and returns 0.
    if (!entries)
        return 0;
    entries->clear();
    for (const auto &[p, node] : s.tree) {
        // Only direct children match; listing "/" yields the top-level entries because
        // parentOf("/v") is "/".
        if (p == "/" || parentOf(p) != folder)
            continue;
        tarvo_DirInfo e;
        e.type = node.folder ? 1 : 0;
        e.name = p.substr(p.find_last_of('/') + 1);
        // A 20-byte file lists as 32 in the quick form and 20 in the full form.
        e.size = node.folder ? 0 : (full ? node.data.size() : storedSize(node.data));
        if (full) {
            e.created = node.created;
            e.modified = node.modified;
            e.reserved = static_cast<int64_t>(e.size);
        }
        entries->push_back(std::move(e));
    }
    return 0;
}

int tarvo_getdir_quick(const std::string &path, std::vector<tarvo_DirInfo> *entries)
{
    return listFolder(path, entries, false, "getdir_quick");
}

int tarvo_getdir(const std::string &path, std::vector<tarvo_DirInfo> *entries)
{
    return listFolder(path, entries, true, "getdir");
}

int tarvo_getfileinfo(const std::string &path, tarvo_FileInfo *info)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "getfileinfo", path))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    const auto it = s.tree.find(path);
    if (it == s.tree.end())
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    if (info) {
        info->created = it->second.created;
        info->modified = it->second.modified;
        info->size = it->second.folder ? 0 : it->second.data.size();
    }
    return 0;
}

int tarvo_mkdir(const std::string &path)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "mkdir", path))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    // An existing path fails with TARVO_EEXISTS whether it is a file or a folder.
    if (s.tree.count(path))
        return fail(s, TARVO_EEXISTS, "fileExists");
    const auto parent = s.tree.find(parentOf(path));
    if (parent == s.tree.end() || !parent->second.folder)
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    const int64_t t = nowSeconds(s);
    s.tree[path] = Node{true, {}, t, t};
    record(s, path, 2, 0);
    return 0;
}

int tarvo_rm(const std::string &path, bool recursive)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    // The recursive flag is logged as the call's length, 0 or 1.
    if (auto rc = enter(l, "rm", path, recursive))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    const auto it = s.tree.find(path);
    // The root is never removable and is reported as not found.
    if (it == s.tree.end() || path == "/")
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    // The trailing slash stops "/a" from matching "/ab".
    const std::string prefix = path + "/";
    std::vector<std::string> below;
    for (const auto &[p, n] : s.tree)
        if (p.compare(0, prefix.size(), prefix) == 0)
            below.push_back(p);
    if (!below.empty() && !recursive)
        return fail(s, TARVO_ENOTEMPTYDIR, "cannotRemoveDir");
    for (const auto &p : below)
        s.tree.erase(p);
    s.tree.erase(path);
    // Only the removed path itself is recorded, not its descendants.
    record(s, path, 6, 0);
    return 0;
}

int tarvo_rename(const std::string &oldPath, const std::string &newPath)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "rename", oldPath))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    if (!s.tree.count(oldPath))
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    if (s.tree.count(newPath))
        return fail(s, TARVO_EEXISTS, "fileExists");
    // The new parent only has to exist; it is not checked to be a folder.
    if (!s.tree.count(parentOf(newPath)))
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    const std::string prefix = oldPath + "/";
    std::map<std::string, Node> moved;
    for (auto it = s.tree.begin(); it != s.tree.end();) {
        if (it->first == oldPath || it->first.compare(0, prefix.size(), prefix) == 0) {
            // Replaces the old prefix: renaming "/v/a" to "/v/b" moves "/v/a/x" to "/v/b/x".
            moved[newPath + it->first.substr(oldPath.size())] = std::move(it->second);
            it = s.tree.erase(it);
        } else {
            ++it;
        }
    }
    s.tree.merge(moved);
    record(s, newPath, 7, 0);
    return 0;
}

int tarvo_getevaulthistory(const std::string &evault, std::vector<tarvo_HistoryRecord> *records, long from, long to)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "getevaulthistory", evault, static_cast<uint64_t>(from)))
        return *rc;
    s.calls.back().length = static_cast<uint64_t>(from);
    // The upper bound is logged as a separate call, since a Call carries only one length.
    s.calls.push_back(Call{"getevaulthistory.to", evault, static_cast<uint64_t>(to)});
    if (int rc = needSession(s))
        return rc;
    // "/v" and "v" both select vault "v".
    const std::string vault = evault.empty() || evault[0] != '/' ? evault : evault.substr(1);
    if (records) {
        records->clear();
        for (const auto &r : s.history[vault]) {
            // A zero from returns everything whatever to is; a zero to means no upper bound, so
            // from 100 and to 0 keeps times of 100 or later.
            if (from != 0 && (r.time < from || (to != 0 && r.time > to)))
                continue;
            records->push_back(r);
        }
    }
    return 0;
}

int tarvo_cleanupevault(const std::string &evault, unsigned timeoutMs)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "cleanupevault", evault, timeoutMs))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    // Clearing a vault asks for the code again, with the mutex released during the callback.
    if (int rc = askCode(s, l))
        return rc;
    const std::string vault = evault.empty() || evault[0] != '/' ? "/" + evault : evault;
    const std::string prefix = vault + "/";
    // Erases every entry below "/v/" but keeps "/v" itself; no history is recorded.
    for (auto it = s.tree.begin(); it != s.tree.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? s.tree.erase(it) : std::next(it);
    return 0;
}

int tarvo_createfile(const std::string &path, uint8_t *data, size_t len, bool overwrite)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "createfile", path, len))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    // The token is checked after the session, so a removed key after auth gives TARVO_ENOTOKEN
    // here.
    if (!s.tokenPresent)
        return fail(s, TARVO_ENOTOKEN, "Token was removed");
    const auto it = s.tree.find(path);
    // An existing folder gives TARVO_EFILETYPE; an existing file gives TARVO_EEXISTS unless
    // overwrite is set.
    if (it != s.tree.end() && (it->second.folder || !overwrite))
        return fail(s, it->second.folder ? TARVO_EFILETYPE : TARVO_EEXISTS, "fileExists");
    if (!s.tree.count(parentOf(path)))
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    const int64_t t = nowSeconds(s);
    s.tree[path] = Node{false, std::string(reinterpret_cast<const char *>(data), len), t, t};
    record(s, path, 1, static_cast<int64_t>(len));
    return 0;
}

int tarvo_openfile(const std::string &path, tarvo_FileMode mode, bool)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    // The mode is logged as the call's length.
    if (auto rc = enter(l, "openfile", path, static_cast<uint64_t>(mode)))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    if (s.open.count(path))
        return fail(s, TARVO_EALREADYOPEN, "Already opened");
    const auto it = s.tree.find(path);
    // Create mode makes a new empty file or truncates an existing one; other modes only need the
    // path to exist.
    if (mode == TARVO_MODE_CREATE) {
        if (it != s.tree.end() && it->second.folder)
            return fail(s, TARVO_EFILETYPE, "wrongFileType");
        if (!s.tree.count(parentOf(path)))
            return fail(s, TARVO_ENOTFOUND, "fileNotFound");
        const int64_t t = nowSeconds(s);
        s.tree[path] = Node{false, {}, t, t};
        record(s, path, 1, 0);
    } else if (it == s.tree.end()) {
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    }
    s.open[path] = {};
    return 0;
}

int tarvo_closefile(const std::string &path)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "closefile", path))
        return *rc;
    // No session check here, so an open file can be closed after disconnecting.
    if (!s.open.erase(path))
        return fail(s, TARVO_EBADARG, "Not opened");
    return 0;
}

int tarvo_store(const std::string &path, const uint8_t *data, size_t len, bool final)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "store", path, len))
        return *rc;
    // The final flag is logged as its own call entry, after the store call itself.
    s.calls.push_back(Call{"store.final", path, final ? 1u : 0u});
    // Chunks must be whole 16-byte blocks; this is checked before the open check, and no session
    // check is made.
    if (len % 16)
        return fail(s, TARVO_EBLOCKSIZE, "Data size is not multiple of block size.");
    if (!s.open.count(path))
        return fail(s, TARVO_EBADARG, "Not opened");
    s.tree[path].data.append(reinterpret_cast<const char *>(data), len);
    record(s, path, 4, static_cast<int64_t>(len));
    return 0;
}

int tarvo_append(const std::string &path, const uint8_t *data, size_t len)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "append", path, len))
        return *rc;
    // Unlike store, append needs a session but no open file and no block alignment.
    if (int rc = needSession(s))
        return rc;
    const auto it = s.tree.find(path);
    if (it == s.tree.end() || it->second.folder)
        return fail(s, it == s.tree.end() ? TARVO_ENOTFOUND : TARVO_EFILETYPE, "fileNotFound");
    it->second.data.append(reinterpret_cast<const char *>(data), len);
    record(s, path, 5, static_cast<int64_t>(len));
    return 0;
}

int tarvo_getentirefile(const std::string &path, std::string *out)
{
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "getentirefile", path))
        return *rc;
    if (int rc = needSession(s))
        return rc;
    const auto it = s.tree.find(path);
    if (it == s.tree.end())
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    if (it->second.folder)
        return fail(s, TARVO_EFILETYPE, "wrongFileType");
    if (out)
        *out = it->second.data;
    // History records the plaintext length, while the return value is the stored size: a 20-byte
    // file returns 32.
    record(s, path, 3, static_cast<int64_t>(it->second.data.size()));
    return static_cast<int>(storedSize(it->second.data));
}

int tarvo_read(const std::string &path, std::string *out, size_t size, size_t offset)
{
    // Zero size and offset read the whole file, and the call is logged as getentirefile, not read.
    if (size == 0 && offset == 0)
        return tarvo_getentirefile(path, out);
    std::unique_lock l(state().mutex);
    State &s = state();
    if (auto rc = enter(l, "read", path, size))
        return *rc;
    // The offset is logged as a separate call because a Call carries only one length.
    s.calls.push_back(Call{"read.offset", path, offset});
    if (int rc = needSession(s))
        return rc;
    const auto it = s.tree.find(path);
    if (it == s.tree.end())
        return fail(s, TARVO_ENOTFOUND, "fileNotFound");
    const std::string &data = it->second.data;
    // An offset equal to the file size is allowed and reads nothing.
    if (offset > data.size())
        return fail(s, TARVO_ERANGE, "File range error");
    const size_t n = size == 0 ? data.size() - offset : std::min(size, data.size() - offset);
    if (out)
        *out = data.substr(offset, n);
    // The override pads the reply with 'x' or truncates it to the scripted count and returns it
    // rounded up to a block: 20 returns 32 and 0 returns 0.
    if (s.nextReadReply && (s.nextReadReply->second.empty() || s.nextReadReply->second == path)) {
        const size_t want = s.nextReadReply->first;
        s.nextReadReply.reset();
        if (out)
            out->resize(want, 'x');
        record(s, path, 3, static_cast<int64_t>(want));
        return static_cast<int>((want + 15) / 16 * 16);
    }
    record(s, path, 3, static_cast<int64_t>(n));
    // The enciphered blocks the reply would carry: whole blocks over the
    // range, and the padding block when the range reaches the end.
    const size_t firstBlock = offset / 16;
    const size_t end = offset + n;
    // For a 40-byte file, offset 20 and size 10 give blocks 1 to 2, returning 16; offset 20 and
    // size 0 reach the end, so the last block is storedSize 48 / 16 = 3, returning 32.
    const size_t lastBlock = end == data.size() ? storedSize(data) / 16 : (end + 15) / 16;
    return static_cast<int>((lastBlock - firstBlock) * 16);
}
