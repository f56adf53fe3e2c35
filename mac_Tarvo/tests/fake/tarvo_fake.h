// A test-only stand-in for the storage library: the `tarvo_` functions over
// an in-memory tree of vaults, folders and files, with a history per vault
// kept as the simulated server keeps it, failures injected per call (and
// path), exceptions thrown on request, pause points that hold a call until
// the test lets it go, and a log of the calls made. The application never
// links it.
#ifndef TARVO_FAKE_H
#define TARVO_FAKE_H

#include "tarvo.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvofake {

// What a test injects into a call can throw this.
struct InjectedException : std::runtime_error {
    InjectedException() : std::runtime_error("injected") {}
};

struct Call {
    std::string name;     // the function's name without "tarvo_"
    std::string path;     // its first path argument, "" for none
    uint64_t length = 0;  // a data length, a size or a time-out, by call
};

// Forgets everything: tree, history, key and code, injections, the log.
void reset();

// ---- the key and the server ----
void setTokenPresent(bool present);
// The access code the key expects; the code the password function gave last.
void setAccessCode(const std::string &code);
std::string lastCodeReceived();
// Buffer length the library offers the password function (the real one: 257).
void setPasswordBufferLength(int length);
bool authenticated();
bool connected();
// The connection address last asked for: host, port, address ("" for none).
std::vector<std::string> lastConnect();
int timeoutSet();
// Calls the removal function of the last authentication on a thread of its
// own (the library's watch thread) and waits for it to return.
void removeKey();

// ---- the tree (paths as the storage names them: "/vault/folder/file") ----
void addFolder(const std::string &path, int64_t created = 0, int64_t modified = 0);
void addFile(const std::string &path, const std::string &plaintext, int64_t created = 0, int64_t modified = 0);
bool exists(const std::string &path);
std::optional<std::string> fileData(const std::string &path);
// Every path below "/", sorted.
std::vector<std::string> paths();

// ---- history ----
// The time stamped on new records (seconds since 1970); 0: the real time.
void setNow(int64_t seconds);
void addHistory(const std::string &vault, const tarvo_HistoryRecord &record);
std::vector<tarvo_HistoryRecord> history(const std::string &vault);

// ---- failures, exceptions, pauses, log ----
// The next `times` calls of name (with path, when not empty; a path ending
// in "*" stands for every path that begins with the rest) return code with
// text as the last error, without doing anything.
void failNext(const std::string &name, int code, const std::string &text = "", const std::string &path = "",
              int times = 1);
void throwNext(const std::string &name);
// Holds every later call of name at its start until release(name).
void pauseAt(const std::string &name);
// Waits until a call of name is held; false after the limit (ms).
bool waitUntilPaused(const std::string &name, int limitMs = 10000);
void release(const std::string &name);
// The next block read (of path, when not empty) delivers exactly `bytes`
// bytes: fewer than the file holds (a short reply), or more (filled with
// "x", a reply longer than asked for).
void replyNextRead(size_t bytes, const std::string &path = "");
// Every call logs itself; a store also logs "store.final" with its flag as
// the length, a read "read.offset" with its offset.
std::vector<Call> calls();
size_t callCount(const std::string &name);

}  // namespace tarvofake

#endif
