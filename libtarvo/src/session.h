// Library-wide state of the storage session: the start flag, the token
// library's context with its event callback, and the application's
// access-code function.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "platform/secret_bytes.h"
#include "tarvo.h"
#include "vxtoken.h"

namespace tarvo {

// One file opened on the server and what this client knows of it.
struct Filecache {
    std::uint64_t size = 0;
    halvane::SecretBytes key;   // the plain 16-byte file key
    halvane::SecretBytes tail;  // plaintext of the last, incomplete block
    std::int64_t sid = 0;
    bool unfinished = false;
    bool forgetOnError = false;
};

// What the removal-watch thread works on. The thread only reads it; the
// library rewrites it only while no watch thread runs.
struct WatchRecord {
    tarvo_removal_fn callback = nullptr;
    const void *userData = nullptr;
    _TokenHandle *key = nullptr;
    std::atomic<bool> stop{false};
};

struct SessionState {
    bool Initialized = false;
    VXTokenContext ctx{};
    _TokenHandle *hToken = nullptr;
    std::thread hWaiter;
    WatchRecord cb_params;
    tarvo_password_fn passw_func = nullptr;
    void *passw_data = nullptr;
    halvane::SecretBytes path_key;
    std::map<std::string, Filecache> OpenedFiles;
    // A watch thread still running at process exit is stopped and joined.
    ~SessionState();
};

SessionState &session();

// A buffer of the access code's size that is wiped when it goes.
struct PasswordBuffer {
    static constexpr int kSize = 257;
    halvane::SecretBytes bytes = halvane::SecretBytes(kSize);
    char *text() { return reinterpret_cast<char *>(bytes.data()); }
};

// Asks the application's function for the access code (kind 0, 257 bytes,
// length 257 on entry). The text is cut at byte 256, and at the length the
// function set when that is shorter. Returns the function's answer; 0
// without a function.
int askPassword(PasswordBuffer &buffer);

// Stops and joins the removal-watch thread when one is known.
void stopWatch();

}  // namespace tarvo

// The token library's event callback of the library's context.
int tarvo_vxtokenCallback(VXTokenContext ctx, VXTokenEvent_t event);

// The ticket authentication: the key chosen (opened from token, or found in
// a reader), a service ticket from the server transferred through it to the
// front end, the path key derived. tidOut receives the transparent ID of the
// ticket reply. keepToken keeps the key of an earlier authentication.
int tarvo_vexlor_auth(unsigned timeoutMs, tarvo_removal_fn onRemoval, const void *removalData, void *token,
                      long *tidOut, bool keepToken);
// The watch thread's body.
void tarvo_wait_for_removal(tarvo::WatchRecord *cb_params);
