/*
 * Wraps each storage library function in a method that catches exceptions, turns the return code
 * into a TarvoCoreOperationStatus, logs failures and hands back a code or converted data. Most
 * storage calls go through callPattern, which counts the call, clears the core's time stamps,
 * lights and dims the send or receive rate field through main-queue notifications, and adds the
 * call's bytes and time to that direction's rate on success. The library's directory and history
 * lists are converted into the application's types, and its operation codes into history codes.
 * Two C callbacks serve the library: one supplies the password from the core, the other runs the
 * key-removed handler. That handler and a clock override for tests share one mutex, since library
 * callbacks and tests can reach them from any thread.
 */
#include "TarvoLib.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoHistoryOp.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include "tarvo.h"

#include <atomic>
#include <cxxabi.h>
#include <exception>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

// Chooses both the notification field posted and the rate accumulator that gets the bytes.
enum class RateField { Receive, Send };

// Guards keyRemovedHandler and nowOverride, which tests and library callbacks may touch from
// different threads.
std::mutex hooksMutex;
std::function<void()> keyRemovedHandler;
// When set, replaces the system clock for the history query's open-end check.
std::optional<TarvoDate> nowOverride;

TarvoDate now()
{
    std::lock_guard lock(hooksMutex);
    return nowOverride ? *nowOverride : std::chrono::system_clock::now();
}

// The type name of the exception being handled.
std::string currentExceptionName()
{
    // No type means no exception is being handled.
    std::type_info *type = abi::__cxa_current_exception_type();
    if (!type)
        return "unknown";
    int status = 0;
    // The demangled name is malloc'ed and freed below; when demangling fails the mangled name is
    // used instead.
    char *demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

// The type name of the exception being handled, with its what() when it is
// a standard exception.
std::string currentExceptionText()
{
    std::string text = currentExceptionName();
    // Rethrows the active exception only to see whether it is a std::exception, so this must be
    // called from inside a catch handler; any other type contributes only its name.
    try {
        throw;
    } catch (const std::exception &e) {
        text += ": ";
        text += e.what();
    } catch (...) {}
    return text;
}

void postRate(RateField field, const char *color)
{
    const char *name = field == RateField::Receive ? TarvorecvRateFieldColor : TarvosendRateFieldColor;
    // The library bridge is posted as the notification's object.
    TarvoLib *bridge = TarvoCore::sharedInstance().tarvoLib();
    // Queued on the main queue, so a storage call never waits for a window.
    halvane::dispatch::mainQueue()->async(
        [name, bridge, color] { TarvoNotification::postNotification_object_color(name, bridge, color); });
}

// The steps every storage call runs around its library call: the time-stamp
// list emptied, the rate field lit, the status made, exceptions captured,
// the rate field dimmed, and the call's bytes and time added to the rate of
// its direction.
std::atomic<uint64_t> gStorageCalls{0};

template <typename Call>
TarvoCoreOperationStatus callPattern(RateField field, const std::string &callText, Call &&call, int64_t bytesSent = 0)
{
    // Relaxed order is enough, as the counter is only a tally read by storageCallCount.
    gStorageCalls.fetch_add(1, std::memory_order_relaxed);
    TarvoCore &core = TarvoCore::sharedInstance();
    core.clearTimeStampsArray();
    postRate(field, TarvoColorSelectedTextBackground);
    TarvoCoreOperationStatus status(true);
    const auto start = std::chrono::steady_clock::now();
    int64_t bytesReceived = 0;
    try {
        // The call gets bytesReceived by reference so that a read can report how many bytes it
        // brought.
        status.checkCode_withErrorMessage(call(bytesReceived), callText);
    } catch (...) {
        // Any exception becomes a failed status carrying the exception text and TARVO_EGENERAL.
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    // Measured with the steady clock over the whole call, exception path included.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Rates grow only on success with a positive count: a send uses the bytesSent given up front,
    // a receive the count the call reported. For example, a 4096-byte append taking 0.5 seconds
    // adds 4096 bytes over 0.5 seconds to the send rate.
    if (status.status) {
        if (field == RateField::Send && bytesSent > 0)
            core.lastSendRate().addBytes_addTime(bytesSent, seconds);
        else if (field == RateField::Receive && bytesReceived > 0)
            core.lastRecvRate().addBytes_addTime(bytesReceived, seconds);
    }
    // The field is dimmed again on every path, failure included, as no path leaves the function
    // early.
    postRate(field, TarvoColorControlHighlight);
    return status;
}

// A failed status is logged and gives TARVO_EGENERAL ("-1 on failure").
int32_t normalised(const TarvoCoreOperationStatus &status)
{
    // Success gives 0 even when the library returned a positive count; callers that need the count
    // do not use this.
    if (status.status)
        return 0;
    TLogError("%s", status.errorString.c_str());
    // The library's own failure code is replaced here, so callers only ever see TARVO_EGENERAL.
    return TARVO_EGENERAL;
}

void logFailure(const TarvoCoreOperationStatus &status)
{
    if (!status.status)
        TLogError("%s", status.errorString.c_str());
}

}  // namespace

// Library operations outside this list map to kOpUnknown; kOpEmptyLogin is never produced here.
int32_t TarvoHistoryCodeForLibraryOperation(int32_t operation)
{
    using namespace halvane::history;
    switch (operation) {
    case TARVO_HISTORY_LOGIN:
        return kOpLogin;
    case TARVO_HISTORY_CREATE:
        return kOpCreate;
    case TARVO_HISTORY_MKDIR:
        return kOpMkdir;
    case TARVO_HISTORY_READ:
        return kOpRead;
    case TARVO_HISTORY_WRITE:
        return kOpWrite;
    case TARVO_HISTORY_APPEND:
        return kOpAppend;
    case TARVO_HISTORY_RM:
        return kOpDelete;
    case TARVO_HISTORY_MOVE:
        return kOpMove;
    default:
        return kOpUnknown;
    }
}

void TarvoSetKeyRemovedHandler(std::function<void()> handler)
{
    std::lock_guard lock(hooksMutex);
    keyRemovedHandler = std::move(handler);
}

void TarvoLib::setNowForTesting(std::optional<TarvoDate> when)
{
    std::lock_guard lock(hooksMutex);
    nowOverride = when;
}

// Appends to array without clearing it; after an exception the entries already converted stay in
// the array.
bool convert_dirList(const std::vector<tarvo_DirInfo> *list, std::vector<TarvoDirInfo> *array, bool withTimes)
{
    if (!list || !array)
        return false;
    try {
        for (const tarvo_DirInfo &entry : *list) {
            TarvoDirInfo info(entry.name, entry.type, entry.size);
            // 0 and 1 stand for no time: both dates stay unset then.
            if (withTimes && entry.created >= 2 && entry.modified >= 2) {
                info.timeCreated = TarvoDateFromSeconds(entry.created);
                info.timeModified = TarvoDateFromSeconds(entry.modified);
            }
            array->push_back(std::move(info));
        }
    } catch (...) {
        TLogError("tarvo_dirList internal exception: %s", currentExceptionText().c_str());
        return false;
    }
    return true;
}

namespace {

// Record numbers start at 0 for each conversion, whatever the array already holds.
template <typename List> bool convertHistoryRecords(List &list, std::vector<TarvoHistoryEntry> *array)
{
    try {
        array->reserve(array->size() + list.size());
        uint32_t index = 0;
        for (auto &r : list) {
            TarvoHistoryEntry record;
            record.record = index++;
            // Elements of a const list have their paths copied; otherwise the paths are moved out,
            // which leaves the caller's list with empty paths.
            if constexpr (std::is_const_v<std::remove_reference_t<decltype(r)>>)
                record.path = r.path;
            else
                record.path = std::move(r.path);
            record.operation = TarvoHistoryCodeForLibraryOperation(r.operation);
            record.date = TarvoDateFromSeconds(r.time);
            record.size = static_cast<uint64_t>(r.size);
            array->push_back(std::move(record));
        }
    } catch (...) {
        TLogError("btarvo_getevaulthistory internal exception: %s", currentExceptionText().c_str());
        return false;
    }
    return true;
}

}  // namespace

bool convert_eHistoryRecords(const std::vector<tarvo_HistoryRecord> *list, std::vector<TarvoHistoryEntry> *array)
{
    if (!list || !array)
        return false;
    return convertHistoryRecords(*list, array);
}

bool convert_eHistoryRecords(std::vector<tarvo_HistoryRecord> &&list, std::vector<TarvoHistoryEntry> *array)
{
    if (!array)
        return false;
    return convertHistoryRecords(list, array);
}

// The library's password callback: only kind 0 is served. At most *length - 1 bytes are written
// plus a NUL, *length then holds the bytes written, and it answers 1 when a code was supplied,
// else 0.
extern "C" int libtarvo_password_function(int kind, char *buffer, int *length, void *)
{
    try {
        if (!buffer || !length || *length < 1) {
            TLogWarnSync("Bad string pointers");
            return 0;
        }
        // Emptied first, so every 0 answer leaves an empty string in the buffer.
        buffer[0] = '\0';
        if (kind != 0) {
            TLogWarnSync("Need auth type password");
            return 0;
        }
        int supplied = 0;
        const int room = *length - 1;
        TarvoCore::sharedInstance().withPassword([&](const char *code) {
            if (!code)
                return;
            size_t n = std::strlen(code);
            // Example: room 5, with a two-byte character at indices 4 and 5. code[5] is a
            // continuation byte, so n drops to 4 and only the four bytes before that character are
            // copied.
            if (n > static_cast<size_t>(room)) {
                n = static_cast<size_t>(room);
                // Never end inside a character: back up over continuation bytes.
                while (n > 0 && (static_cast<unsigned char>(code[n]) & 0xC0) == 0x80)
                    --n;
            }
            std::memcpy(buffer, code, n);
            buffer[n] = '\0';
            *length = static_cast<int>(n);
            supplied = 1;
        });
        // The code itself is never logged, whatever "logPassword" says.
        return supplied;
    } catch (...) {
        TLogError("tarvo_password_function internal exception: %s", currentExceptionText().c_str());
        return 0;
    }
}

// The handler is copied under the lock and called outside it, so the handler may itself install a
// new handler without deadlocking.
extern "C" void libtarvo_TokenCb_function(const void *)
{
    try {
        TLibLogTest("tarvo_TokenCb_function");
        std::function<void()> handler;
        {
            std::lock_guard lock(hooksMutex);
            handler = keyRemovedHandler;
        }
        if (handler)
            handler();
    } catch (...) {
        TLogError("tarvo_TokenCb_function internal exception: %s", currentExceptionText().c_str());
    }
}

TarvoLib::TarvoLib()
{
    // Only the value's low byte decides whether full listings are read again entry by entry.
    correctFullGetDir_ =
        (TarvoConfig::sharedInstance().intForKey("libtarvo retrieve full directory information") & 0xff) != 0;
}

bool TarvoLib::libtarvo_inittarvo()
{
    TarvoConfig &config = TarvoConfig::sharedInstance();
    // The auth timeout is read only here, so libtarvo_auth uses 0 until initialisation has run.
    authTimeout_ = static_cast<uint32_t>(config.intForKey("libtarvo Auth Timeout"));
    TarvoCore::sharedInstance().setLibtarvo_logLevel(config.intForKey("libtarvo log level"));
    TarvoCoreOperationStatus status(true);
    try {
        status.checkStatus_withErrorMessage(tarvo_inittarvo(true), "tarvo_inittarvo failed");
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    // Runs also after a failed start; the status keeps the last failure.
    try {
        TarvoCoreOperationStatus timeout(true);
        // A failed timeout call replaces the status's code and text with its own.
        if (!timeout.checkStatus_withErrorMessage(tarvo_set_timeout(config.intForKey("libtarvo Socket Timeout")),
                                                  "tarvo_set_timeout failed")) {
            status.status = false;
            status.code = timeout.code;
            status.errorString = timeout.errorString;
        }
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    if (status.status) {
        TLogNotice("Initialized");
        return true;
    }
    TLogError("%s", status.errorString.c_str());
    return false;
}

void TarvoLib::libtarvo_cleanup()
{
    try {
        // The connection is closed only when the core reports one.
        if (TarvoCore::sharedInstance().connected())
            tarvo_close();
        tarvo_cleanup();
    } catch (...) {
        // The end goes on regardless.
    }
    TLogNotice("tarvo_cleanup");
}

bool TarvoLib::libtarvo_connect()
{
    TarvoCore::sharedInstance().clearTimeStampsArray();
    TarvoCoreOperationStatus status(true);
    TarvoConfig &config = TarvoConfig::sharedInstance();
    // Missing keys become empty strings; an empty IP address is passed to the library as null.
    const std::string host = config.stringForKey("serviceProviderHost").value_or("");
    const std::string port = config.stringForKey("serviceProviderPort").value_or("");
    const std::string address = config.stringForKey("serviceProviderIP").value_or("");
    try {
        const int rc = address.empty() ? tarvo_connect(host.c_str(), port.c_str(), nullptr)
                                       : tarvo_connect(host.c_str(), port.c_str(), address.c_str());
        status.checkCode_withErrorMessage(rc, "libtarvo_connect failed");
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    if (!status.status) {
        TLogError("%s", status.errorString.c_str());
        return false;
    }
    TLogDebug("Connected");
    return true;
}

bool TarvoLib::libtarvo_connected()
{
    TarvoCoreOperationStatus status(true);
    int rc = 0;
    try {
        rc = status.checkCode_withErrorMessage(tarvo_connected(), "libtarvo_connected failed");
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    logFailure(status);
    // True only when the call succeeds and returns a positive value; errors and 0 both read as
    // false.
    return status.status && rc > 0;
}

bool TarvoLib::libtarvo_gettokenstatus()
{
    TarvoCoreOperationStatus status(true);
    int rc = 0;
    try {
        rc = status.checkCode_withErrorMessage(tarvo_gettokenstatus(), "libtarvo_gettokenstatus failed");
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    logFailure(status);
    // Same rule as libtarvo_connected: a positive return on success means yes.
    return status.status && rc > 0;
}

std::optional<std::string> TarvoLib::libtarvo_get_last_error()
{
    try {
        // The library's text is copied; null or an exception gives none.
        const char *text = tarvo_get_last_error();
        if (!text)
            return std::nullopt;
        return std::string(text);
    } catch (...) {
        return std::nullopt;
    }
}

uint32_t TarvoLib::libtarvo_blocksize()
{
    try {
        // An exception gives 0.
        return static_cast<uint32_t>(tarvo_blocksize());
    } catch (...) {
        return 0;
    }
}

int32_t TarvoLib::libtarvo_auth(const char *password, std::vector<TarvoDirInfo> *vaultsDirInfo)
{
    TarvoCore::sharedInstance().clearTimeStampsArray();
    // An empty or null password fails with TARVO_EAUTH402 before the library is called.
    if (!password || !*password)
        return TARVO_EAUTH402;
    TLogDebug("async pasword check started");
    TarvoCoreOperationStatus status(true);
    std::vector<tarvo_DirInfo> entries;
    try {
        // The password argument is only checked for being non-empty; the library obtains the code
        // through libtarvo_password_function, which reads it from the core.
        tarvo_set_password_function(libtarvo_password_function, nullptr);
        int rc = tarvo_auth(&entries, authTimeout_, libtarvo_TokenCb_function, nullptr, nullptr);
        if (rc == TARVO_EALREADYAUTH)
            rc = 0;  // already authorised counts as success
        status.checkCode_withErrorMessage(rc, "tarvo_auth failed");
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    if (!status.status) {
        TLogError("%s", status.errorString.c_str());
        // A failure whose code is 0 becomes TARVO_EGENERAL, so a failed auth never answers 0.
        if (status.code == 0)
            status.code = TARVO_EGENERAL;
    }
    int32_t result = status.code;
    // Vaults are converted only on success, and a failed conversion turns that success into
    // TARVO_EGENERAL.
    if (vaultsDirInfo && result == 0 && !convert_dirList(&entries, vaultsDirInfo, false))
        result = TARVO_EGENERAL;
    TLogDebug("async pasword check ended authStatus=%d", result);
    return result;
}

int32_t TarvoLib::libtarvo_getdir(const std::optional<std::string> &path, bool full,
                                  std::vector<TarvoDirInfo> *toDirInfo)
{
    // With no path the root folder is listed.
    const std::string folder = path.value_or("/");
    // Every listing the user sees is the version-2 one: its entries carry
    // the file's own size (the plaintext size, not the stored one with its
    // padding) and the server's times. The quick listing has neither, and
    // its objects would show the stored size and the time of the listing.
    std::vector<tarvo_DirInfo> entries;
    // The lambda reports no bytes, so a listing adds nothing to the receive rate.
    const auto status = callPattern(RateField::Receive, "tarvo_getdir failed",
                                    [&](int64_t &) { return tarvo_getdir(folder, &entries); });
    if (!status.status) {
        TLogError("%s", status.errorString.c_str());
        // The library's failure code is kept, with 0 mapped to TARVO_EGENERAL.
        return status.code == 0 ? TARVO_EGENERAL : status.code;
    }
    if (!toDirInfo)
        return 0;
    if (!convert_dirList(&entries, toDirInfo, true))
        return TARVO_EGENERAL;
    // The extra pass runs only when the caller asks for it and the configuration allows it.
    if (!full || !correctFullGetDir_)
        return 0;
    // Times and size read again entry by entry, over everything now in the
    // array.
    for (TarvoDirInfo &info : *toDirInfo) {
        tarvo_FileInfo fileInfo;
        // One file-info call per entry; a failed one leaves that entry with its listing values.
        if (libtarvo_getfileinfo_forPath(folder + "/" + info.name, &fileInfo) == 0)
            info.setTime(fileInfo.created, fileInfo.modified, fileInfo.size);
    }
    return 0;
}

uint64_t TarvoLib::storageCallCount() { return gStorageCalls.load(std::memory_order_relaxed); }

int32_t TarvoLib::libtarvo_getfileinfo_forPath(const std::string &path, tarvo_FileInfo *withFileInfo)
{
    return normalised(callPattern(RateField::Receive, "tarvo_getfileinfo failed",
                                  [&](int64_t &) { return tarvo_getfileinfo(path, withFileInfo); }));
}

int32_t TarvoLib::libtarvo_rename(const std::string &path, const std::string &to)
{
    return normalised(
        callPattern(RateField::Send, "tarvo_rename failed", [&](int64_t &) { return tarvo_rename(path, to); }));
}

int32_t TarvoLib::libtarvo_rm(const std::string &path, bool recursive)
{
    return normalised(
        callPattern(RateField::Send, "tarvo_rm failed", [&](int64_t &) { return tarvo_rm(path, recursive); }));
}

int32_t TarvoLib::libtarvo_mkdir(const std::string &path)
{
    return normalised(callPattern(RateField::Send, "tarvo_mkdir failed", [&](int64_t &) { return tarvo_mkdir(path); }));
}

namespace {

// The file information of a path just written, into info (when given).
int32_t infoAfterWrite(const std::string &path, tarvo_FileInfo *info)
{
    // Without an info pointer nothing is asked and the answer is 0.
    if (!info)
        return 0;
    // Counted as a storage call, but it runs outside callPattern: no rate field, time stamps or
    // rate bytes.
    gStorageCalls.fetch_add(1, std::memory_order_relaxed);
    TarvoCoreOperationStatus status(true);
    try {
        status.checkCode_withErrorMessage(tarvo_getfileinfo(path, info), "tarvo_getfileinfo failed");
    } catch (...) {
        status.tarvoException(currentExceptionText());
        status.code = TARVO_EGENERAL;
    }
    return normalised(status);
}

}  // namespace

int32_t TarvoLib::libtarvo_createfile(const std::string &path, const TarvoData &data, tarvo_FileInfo *withFileInfo)
{
    TarvoData copy = data;  // the library takes a writable buffer
    const auto status = callPattern(
        RateField::Send, "tarvo_createfile failed",
        [&](int64_t &) { return tarvo_createfile(path, copy.data(), copy.size(), true); },
        static_cast<int64_t>(data.size()));
    // A failed create stops here, without asking for the file's information.
    if (const int32_t rc = normalised(status); rc != 0)
        return rc;
    return infoAfterWrite(path, withFileInfo);
}

int32_t TarvoLib::libtarvo_readfile(const std::string &path, uint64_t offset, TarvoData *data, uint64_t *placed)
{
    std::string out;
    return libtarvo_readfile(path, offset, data, placed, out);
}

// The size of data is the number of bytes asked for; out is the caller's scratch string, so
// repeated reads can reuse its storage.
int32_t TarvoLib::libtarvo_readfile(const std::string &path, uint64_t offset, TarvoData *data, uint64_t *placed,
                                    std::string &out)
{
    if (placed)
        *placed = 0;
    if (!data)
        return TARVO_EGENERAL;
    out.clear();
    const auto status = callPattern(RateField::Receive, "tarvo_read failed", [&](int64_t &received) {
        const int rc = tarvo_read(path, &out, data->size(), static_cast<size_t>(offset));
        // A negative return counts as no bytes received.
        received = rc > 0 ? rc : 0;
        return rc;
    });
    // On success the result is the library's own return, a byte count; a failure whose code is 0
    // becomes TARVO_EGENERAL.
    const int32_t result = status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
    if (result >= 0) {
        // Never more than the reply holds; a longer reply lengthens the object.
        const size_t n = std::min(static_cast<size_t>(result), out.size());
        if (n > data->size())
            data->resize(n);
        std::memcpy(data->data(), out.data(), n);
        if (placed)
            *placed = n;
    }
    return result;
}

int32_t TarvoLib::libtarvo_getentirefile(const std::string &path, std::optional<TarvoData> *data)
{
    if (!data)
        return TARVO_EGENERAL;
    // data is reset first and filled only when the result is positive, so an empty file answers 0
    // with no data.
    data->reset();
    std::string out;
    const auto status = callPattern(RateField::Receive, "tarvo_getentirefile failed", [&](int64_t &received) {
        const int rc = tarvo_getentirefile(path, &out);
        received = rc > 0 ? rc : 0;
        return rc;
    });
    const int32_t result = status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
    if (result > 0)
        *data = TarvoData(out.begin(), out.end());
    return result;
}

// Opened in create mode; libtarvo_openfileForReading differs only in opening in normal mode.
int32_t TarvoLib::libtarvo_openfile(const std::string &path)
{
    const auto status = callPattern(RateField::Receive, "tarvo_openfile failed",
                                    [&](int64_t &) { return tarvo_openfile(path, TARVO_MODE_CREATE, true); });
    return status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
}

int32_t TarvoLib::libtarvo_openfileForReading(const std::string &path)
{
    const auto status = callPattern(RateField::Receive, "tarvo_openfile failed",
                                    [&](int64_t &) { return tarvo_openfile(path, TARVO_MODE_NORMAL, true); });
    return status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
}

int32_t TarvoLib::libtarvo_closefile(const std::string &path, tarvo_FileInfo *withFileInfo)
{
    const auto status =
        callPattern(RateField::Receive, "tarvo_closefile failed", [&](int64_t &) { return tarvo_closefile(path); });
    const int32_t rc = status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
    // A failed close returns its code without asking for the file's information.
    if (rc != 0)
        return rc;
    return infoAfterWrite(path, withFileInfo);
}

int32_t TarvoLib::libtarvo_append(const std::string &path, const TarvoData &data)
{
    const auto status = callPattern(
        RateField::Send, "tarvo_append failed", [&](int64_t &) { return tarvo_append(path, data.data(), data.size()); },
        static_cast<int64_t>(data.size()));
    return status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
}

int32_t TarvoLib::libtarvo_store(const std::string &path, const TarvoData &data, bool final)
{
    const auto status = callPattern(
        RateField::Send, "libtarvo_store failed",
        [&](int64_t &) { return tarvo_store(path, data.data(), data.size(), final); },
        static_cast<int64_t>(data.size()));
    return status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
}

int32_t TarvoLib::libtarvo_getevaulthistory(const std::string &vault, std::optional<TarvoDate> from,
                                            std::optional<TarvoDate> to,
                                            std::optional<std::vector<TarvoHistoryEntry>> *records)
{
    if (!records)
        return TARVO_EGENERAL;
    records->reset();
    // Without a start date both bounds are sent as 0, so an end date given alone is ignored.
    long fromSeconds = 0, toSeconds = 0;
    if (from) {
        fromSeconds = static_cast<long>(TarvoSecondsFromDate(*from));
        if (to) {
            // Example: an end 30 minutes ahead gives 1800, inside the hour, so 0 is sent; an end
            // two hours back gives -7200, so its own seconds are sent.
            const auto distance = std::chrono::duration_cast<std::chrono::seconds>(*to - now()).count();
            // An end within an hour of now is an open end.
            toSeconds = (distance > -3600 && distance < 3600) ? 0 : static_cast<long>(TarvoSecondsFromDate(*to));
        }
    }
    std::vector<tarvo_HistoryRecord> list;
    const auto status = callPattern(RateField::Receive, "libtarvo_getevaulthistory", [&](int64_t &) {
        return tarvo_getevaulthistory(vault, &list, fromSeconds, toSeconds);
    });
    int32_t result = status.status ? status.code : (status.code == 0 ? TARVO_EGENERAL : status.code);
    if (result == 0) {
        std::vector<TarvoHistoryEntry> converted;
        // The list is moved in, so its paths are moved rather than copied.
        if (convert_eHistoryRecords(std::move(list), &converted))
            *records = std::move(converted);
        else
            result = TARVO_EGENERAL;
    }
    return result;
}

int32_t TarvoLib::libtarvo_cleanupevault(const std::string &vault)
{
    // Like the other normalised calls, a failure of any code answers TARVO_EGENERAL.
    return normalised(callPattern(RateField::Send, "tarvo_cleanupevault failed",
                                  [&](int64_t &) { return tarvo_cleanupevault(vault, 100000); }));
}
