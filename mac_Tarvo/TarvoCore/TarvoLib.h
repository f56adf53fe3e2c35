// The bridge to the storage library: the only code of the application that
// calls the `tarvo_` functions. Every method runs on its caller's thread;
// the callers keep storage calls on the core's communication queue. No
// exception of the library leaves a method: it is recorded as a failure.
#ifndef TARVO_LIB_H
#define TARVO_LIB_H

#include "TarvoCoreObject.h"
#include "TarvoCoreOperationStatus.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct tarvo_DirInfo;
struct tarvo_FileInfo;
struct tarvo_HistoryRecord;

using TarvoData = std::vector<uint8_t>;

class TarvoLib {
public:
    TarvoLib();

    bool libtarvo_inittarvo();
    void libtarvo_cleanup();
    bool libtarvo_connect();
    bool libtarvo_connected();
    bool libtarvo_gettokenstatus();
    std::optional<std::string> libtarvo_get_last_error();
    uint32_t libtarvo_blocksize();
    // The code is copied into the library's buffer by the password callback
    // from the core; vaults (when given) receive the user's vaults.
    int32_t libtarvo_auth(const char *password, std::vector<TarvoDirInfo> *vaultsDirInfo);

    int32_t libtarvo_getdir(const std::optional<std::string> &path, bool full, std::vector<TarvoDirInfo> *toDirInfo);
    int32_t libtarvo_getfileinfo_forPath(const std::string &path, tarvo_FileInfo *withFileInfo);
    int32_t libtarvo_rename(const std::string &path, const std::string &to);
    int32_t libtarvo_rm(const std::string &path, bool recursive);
    int32_t libtarvo_mkdir(const std::string &path);
    int32_t libtarvo_createfile(const std::string &path, const TarvoData &data, tarvo_FileInfo *withFileInfo);
    // Reads data->size() bytes at offset into the start of data. Returns the
    // library's count (enciphered bytes of the reply) or a negative code;
    // placed (when given) receives the number of file bytes put into data.
    int32_t libtarvo_readfile(const std::string &path, uint64_t offset, TarvoData *data, uint64_t *placed = nullptr);
    // The same, with the library's reply taken into a string the caller
    // keeps from call to call: a run of block reads then reuses its memory
    // instead of taking and giving back a block's worth of pages per call.
    int32_t libtarvo_readfile(const std::string &path, uint64_t offset, TarvoData *data, uint64_t *placed,
                              std::string &scratch);
    int32_t libtarvo_getentirefile(const std::string &path, std::optional<TarvoData> *data);
    int32_t libtarvo_openfile(const std::string &path);
    // Opens an existing stored file for reading: its key is fetched once for
    // all the reads that follow, instead of once per read.
    int32_t libtarvo_openfileForReading(const std::string &path);
    int32_t libtarvo_closefile(const std::string &path, tarvo_FileInfo *withFileInfo);
    int32_t libtarvo_append(const std::string &path, const TarvoData &data);
    int32_t libtarvo_store(const std::string &path, const TarvoData &data, bool final);
    int32_t libtarvo_getevaulthistory(const std::string &vault, std::optional<TarvoDate> from,
                                      std::optional<TarvoDate> to,
                                      std::optional<std::vector<TarvoHistoryEntry>> *records);
    int32_t libtarvo_cleanupevault(const std::string &vault);

    uint32_t authTimeout() const { return authTimeout_; }
    bool correctFullGetDir() const { return correctFullGetDir_; }

    // Storage calls made through the bridge so far (each one request to the
    // server, a write with file information two).
    static uint64_t storageCallCount();

    // The clock the history range is judged with (tests set it).
    static void setNowForTesting(std::optional<TarvoDate> now);

private:
    uint32_t authTimeout_ = 0;
    bool correctFullGetDir_ = false;
};

// The library's history operation as the application's history code.
int32_t TarvoHistoryCodeForLibraryOperation(int32_t operation);

// The callbacks handed to the library.
extern "C" int libtarvo_password_function(int kind, char *buffer, int *length, void *userData);
extern "C" void libtarvo_TokenCb_function(const void *userData);

// Called by the key-removal callback (the application delegate's key wait).
void TarvoSetKeyRemovedHandler(std::function<void()> handler);

bool convert_dirList(const std::vector<tarvo_DirInfo> *list, std::vector<TarvoDirInfo> *array, bool withTimes);
bool convert_eHistoryRecords(const std::vector<tarvo_HistoryRecord> *list, std::vector<TarvoHistoryEntry> *array);
// The same from a list that is given up: each path moves instead of being
// copied, and the list is left with empty paths.
bool convert_eHistoryRecords(std::vector<tarvo_HistoryRecord> &&list, std::vector<TarvoHistoryEntry> *array);

#endif
