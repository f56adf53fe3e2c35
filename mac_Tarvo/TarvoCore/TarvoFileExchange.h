// The content of one file moved between the disk and the storage, or from
// one stored file into another, block by block. An operation makes one
// exchange per file, opens it in the start block of the file's process (main
// thread), calls the step of its mode in each run of the process block (the
// core's communication queue) until it answers 1 (complete) or -1 (failed),
// and closes it in the final or error block (main thread).
//
// Local reads and writes run on a serial queue of the exchange's own, so the
// local read of the next block overlaps the storage write of the current one
// and downloaded blocks reach the file in order. At most two blocks are held
// at a time. A download is written into a fresh temporary file (mkstemp) in
// the target's folder and renamed over the target only when the whole file
// has arrived; until then an earlier target stays as it was. The temporary
// file is made and renamed relative to the target's folder descriptor,
// reached from the chosen folder without following a link.
#ifndef TARVO_FILE_EXCHANGE_H
#define TARVO_FILE_EXCHANGE_H

#include "TarvoCoreObject.h"
#include "TarvoNotification.h"
#include "tarvo.h"

#include "platform/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TarvoLib;

class TarvoFileExchange : public std::enable_shared_from_this<TarvoFileExchange> {
public:
    enum class Mode { Upload, Download, Copy };

    // One end of a transfer: a local file or a storage path.
    struct End {
        std::string path;
        bool local = false;
        // A download's target or an upload's source reached by descriptors;
        // without it a local path is taken as it stands (its last name never
        // followed when it is a link).
        std::optional<TarvoLocalTarget> target;
        static End localFile(std::string path) { return End{std::move(path), true, std::nullopt}; }
        static End localTarget(const TarvoLocalTarget &target) { return End{target.path(), true, target}; }
        static End localSource(const TarvoLocalTarget &source) { return End{source.path(), true, source}; }
        static End storage(std::string path) { return End{std::move(path), false, std::nullopt}; }
        static End node(const TarvoTreeNodePtr &node);
    };

    // None when the key or an end is missing, or both ends are local. A
    // local source makes an upload, a local target a download, two storage
    // paths a copy.
    static std::shared_ptr<TarvoFileExchange> withKey(std::optional<TarvoObjectKey> key, const End &source,
                                                      const End &target, uint64_t fileSize);

    // Sets the size and derives the block size and the small and block flags.
    void setSize(uint64_t size);

    // Opens the transfer in the mode of its ends (a download as with
    // openForDownload(false)). False after a failure, which was shown.
    bool open();
    bool openForUpload();
    bool openForCopy();
    // preExist: whether the local target existed before (it does not change
    // the transfer).
    bool openForDownload(bool preExist);

    // One step of each mode: a TarvoStepResult (done when complete).
    int32_t upload();
    int32_t download();
    int32_t exchange();
    // The step of this exchange's mode.
    int32_t step();

    // Waits for the local reads and writes, closes the local file, settles a
    // download's temporary file (renamed over the target after success,
    // removed otherwise) and queues the close of an open storage target.
    // False when a completed download could not be put in place; the old
    // target then stays and the failure was shown.
    bool closeAllFiles();
    // closeAllFiles, then drops the queued blocks.
    bool close();

    // Progress of the object from the done sizes.
    void exchangeConnectionProgress();
    // Hands progress and rate to the progress actions.
    void timeActionDispatch(bool throughMainQueue);

    // "45 sec", "2 min 5 sec".
    static std::string exchangeTime(double seconds);

    // ---- fields (read by the operations' final blocks and the tests) ----
    Mode mode() const { return mode_; }
    std::optional<TarvoObjectKey> key() const { return key_; }
    const std::string &sourcePath() const { return sourcePath_; }
    // A download's temporary file once opened; else the target.
    std::string targetPath() const;
    const std::string &targetPathReal() const { return targetPathReal_; }
    uint64_t fileSize() const { return fileSize_; }
    uint64_t blockSize() const { return blockSize_; }
    bool blockFile() const { return blockFile_; }
    bool smallFile() const { return smallFile_; }
    uint64_t sizeReadDone() const { return sizeReadDone_; }
    uint64_t sizeWriteDone() const { return sizeWriteDone_; }
    double connectionProgress() const { return connectionProgress_; }
    bool error() const { return error_; }
    void setError(bool error) { error_ = error; }
    bool targetFileOpened() const { return targetFileOpened_; }
    const tarvo_FileInfo &fi() const { return fi_; }
    const TarvoColorString &processsMsg() const { return processsMsg_; }
    // Size and modification time (ns) of an upload's source when it was
    // opened, to tell later whether it changed.
    std::optional<std::pair<uint64_t, int64_t>> sourceStamp() const { return sourceStamp_; }
    // Which file an upload opened.
    std::optional<TarvoLocalIdentity> sourceIdentity() const { return sourceIdentity_; }

    ~TarvoFileExchange();

private:
    TarvoFileExchange() = default;
    void clean();
    bool missingEnds();
    void failRed(const std::string &text);

    // Local side.
    void asyncReadDataFromFile();
    void readOneBlock();
    void asyncWriteDataToFile(std::vector<uint8_t> block);
    // Waits until no read is pending; then the oldest block, if any.
    std::optional<std::vector<uint8_t>> takeBlock();
    void waitForLocalWork();
    // A block buffer of blockSize_ bytes, taken from those given back when
    // there is one; a transfer then moves its file through the same few
    // buffers instead of taking fresh pages from the system per block.
    std::vector<uint8_t> takeBuffer();
    void giveBack(std::vector<uint8_t> buffer);

    // Storage side: one block into the target; negative on failure.
    int32_t writeBlock(const std::vector<uint8_t> &block, bool final);
    // Whether bytes read so far agree with the stored file's plaintext size.
    bool readEndAgrees() const;
    bool fetchExpectedSize();
    // Opens the storage target on the communication queue (an upload or a
    // copy of a file past one block); a failure is shown.
    void openTargetInStorage();
    void openSourceForReading();
    // The next block of the stored source from sizeReadDone_ (short or
    // empty at its end); none after a failure, which was shown.
    std::optional<std::vector<uint8_t>> readStoredBlock();

    // Owners. The atomics: written by the process steps (communication
    // queue) and the exchange's own queue, read by the main thread's
    // progress. The block queue, the spare buffers and the pending counts:
    // shared with the exchange's own queue under dataMutex_. readOffset_: the
    // exchange's own queue. Every other field: the step that runs (the start
    // and final blocks on the main thread, the process steps on the
    // communication queue), never two of them at once.
    Mode mode_ = Mode::Upload;
    std::optional<TarvoObjectKey> key_;
    std::string sourcePath_;
    std::string targetPath_;
    std::string targetPathReal_;
    std::optional<TarvoLocalTarget> localTarget_;
    std::optional<TarvoLocalTarget> localSource_;
    // A download's folder and the temporary file's name in it.
    TarvoLocalFd parentFd_;
    std::string tempName_;
    int fd_ = -1;
    uint64_t fileSize_ = 0;
    uint64_t blockSize_ = 0;
    bool blockFile_ = false;
    bool smallFile_ = false;
    std::atomic<uint64_t> sizeReadDone_{0};
    std::atomic<uint64_t> sizeWriteDone_{0};
    std::atomic<bool> readFinished_{false};
    std::atomic<double> connectionProgress_{0};
    std::atomic<bool> targetFileOpened_{false};
    std::atomic<bool> firstBlock_{false};
    std::atomic<bool> error_{false};
    std::atomic<bool> stepRead_{false};
    // Small upload that turned out longer than one block: the rest goes by
    // appends to the stored file.
    bool createdSmall_ = false;
    bool downloadOpened_ = false;
    // The stored source is open for reading (a download or copy of a file
    // of at least one block).
    std::atomic<bool> sourceFileOpened_{false};
    // The stored file's plaintext size as the server gives it.
    std::optional<uint64_t> expectedSize_;
    tarvo_FileInfo fi_{};
    TarvoColorString processsMsg_;
    std::optional<std::pair<uint64_t, int64_t>> sourceStamp_;
    std::optional<TarvoLocalIdentity> sourceIdentity_;

    halvane::dispatch::QueuePtr ioQueue_;
    std::mutex dataMutex_;
    std::condition_variable dataChanged_;
    std::deque<std::vector<uint8_t>> data_;
    std::vector<std::vector<uint8_t>> spare_;
    // The library's reply to a block read, kept from read to read.
    std::string readScratch_;
    int readsPending_ = 0;
    int writesPending_ = 0;
    uint64_t readOffset_ = 0;
};

using TarvoFileExchangePtr = std::shared_ptr<TarvoFileExchange>;

#endif
