/*
 * Moves one file from local disk to the storage library, from storage to local disk, or between
 * two storage paths, at most one block per call to step. withKey picks the mode from which end is
 * local, and open prepares both ends; step returns TarvoStepAgain while more remains, and close
 * ends the transfer. Local reads and writes run on a private serial queue and hand blocks over
 * through data_ under dataMutex_; readsPending_, writesPending_ and the dataChanged_ condition let
 * a step wait for them. Storage calls go through callLibrary, and storage handles are opened and
 * closed on the core's communication queue. A download is written to a temporary file beside the
 * target and renamed over it on close, while progress and an estimated rate are posted as time
 * actions keyed by the object key.
 */
#include "TarvoFileExchange.h"

#include "TarvoCore.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoCoreOparationsInternal.h"
#include "TarvoLib.h"
#include "TarvoLocalPath.h"
#include "TarvoLog.h"
#include "TarvoStepResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace dispatch = halvane::dispatch;

namespace {

using tarvo_ops::callLibrary;
using tarvo_ops::core;
using tarvo_ops::lastErrorText;

std::string errnoText(int err) { return std::strerror(err); }

// The process's file creation mask, read without changing it.
mode_t currentUmask()
{
    // Parses the octal value after "Umask:" in the process status file; when the file or that line
    // is absent, 022 is assumed, which gives a new download mode 0644.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

uint32_t cipherBlockSize()
{
    // The size is cached in the core and asked of the library only while the cache holds 0; 16 is
    // used when neither gives a nonzero size, so callers can divide by the result.
    uint32_t size = core().libtarvo_blockSize();
    if (size == 0 && core().tarvoLib()) {
        size = core().tarvoLib()->libtarvo_blocksize();
        core().setLibtarvo_blockSize(size);
    }
    return size == 0 ? 16 : size;
}

}  // namespace

// ---- creation ----------------------------------------------------------------------------------

TarvoFileExchange::End TarvoFileExchange::End::node(const TarvoTreeNodePtr &node)
{
    // A null node yields an empty End, which withKey then rejects for its empty path.
    return node ? storage(node->path()) : End{};
}

std::shared_ptr<TarvoFileExchange> TarvoFileExchange::withKey(std::optional<TarvoObjectKey> key, const End &source,
                                                              const End &target, uint64_t fileSize)
{
    // Refused without a key, with either path empty, or with both ends local; a null pointer is
    // the only sign of it.
    if (!key || source.path.empty() || target.path.empty() || (source.local && target.local))
        return nullptr;
    std::shared_ptr<TarvoFileExchange> exchange(new TarvoFileExchange);
    exchange->clean();
    exchange->key_ = key;
    exchange->sourcePath_ = source.path;
    exchange->targetPath_ = target.path;
    // A local source means upload; otherwise a local target means download; with neither end
    // local, the file is copied from one storage path to another.
    exchange->mode_ = source.local ? Mode::Upload : target.local ? Mode::Download : Mode::Copy;
    if (exchange->mode_ == Mode::Download)
        exchange->localTarget_ = target.target;
    if (exchange->mode_ == Mode::Upload)
        exchange->localSource_ = source.target;
    exchange->setSize(fileSize);
    return exchange;
}

TarvoFileExchange::~TarvoFileExchange()
{
    if (fd_ >= 0)
        ::close(fd_);
    // A download that was never closed leaves no temporary file behind.
    if (downloadOpened_ && parentFd_.valid())
        ::unlinkat(parentFd_.get(), tempName_.c_str(), 0);
}

void TarvoFileExchange::clean()
{
    key_.reset();
    sourcePath_.clear();
    targetPath_.clear();
    targetPathReal_.clear();
    fileSize_ = blockSize_ = 0;
    sizeReadDone_ = sizeWriteDone_ = 0;
    blockFile_ = smallFile_ = false;
    readFinished_ = targetFileOpened_ = firstBlock_ = error_ = stepRead_ = false;
    connectionProgress_ = 0;
    fi_ = tarvo_FileInfo{};
    processsMsg_ = TarvoColorString();
    std::lock_guard lock(dataMutex_);
    data_.clear();
    // A fresh serial queue is created here, on which every local read and write of this transfer
    // runs in order.
    ioQueue_ = dispatch::createSerialQueue("com.vexlor.tarvo.exchange");
}

void TarvoFileExchange::setSize(uint64_t size)
{
    fileSize_ = size;
    const uint32_t cipher = cipherBlockSize();
    // This is the largest multiple of the cipher block that fits the I/O buffer: with a buffer of
    // 1000 and cipher 16, 1000 / 16 * 16 = 992. A buffer of 10 gives 0, and the cipher size 16 is
    // used instead.
    blockSize_ = static_cast<uint32_t>(core().sizeIOBuffer() / cipher * cipher);
    if (blockSize_ == 0)
        blockSize_ = cipher;
    // With 992-byte blocks, a 1984-byte file is a block file and a 3000-byte one is not; this
    // picks store over append in writeBlock. smallFile_ marks a file below one block, which is
    // sent or fetched in a single call.
    blockFile_ = fileSize_ % blockSize_ == 0;
    smallFile_ = fileSize_ < blockSize_;
}

// After openForDownload this is the temporary file's path; the final one is kept in
// targetPathReal_.
std::string TarvoFileExchange::targetPath() const { return targetPath_; }

bool TarvoFileExchange::missingEnds()
{
    if (!sourcePath_.empty() && !targetPath_.empty())
        return false;
    // failRed sets error_, so any later step fails at once.
    failRed("TarvoFileExchange: internal error: no file names");
    return true;
}

void TarvoFileExchange::failRed(const std::string &text)
{
    // error_ makes every later step return TarvoStepFailed, and it makes closeAllFiles discard a
    // download instead of renaming it.
    error_ = true;
    TarvoColorString::postErrorString(text);
}

// ---- opening -----------------------------------------------------------------------------------

bool TarvoFileExchange::open()
{
    if (missingEnds())
        return false;
    // Ends whatever an earlier open left, after waiting for queued local work.
    closeAllFiles();
    timeActionDispatch(false);
    // firstBlock_ keeps the first step from posting a rate through the main queue, since open has
    // just posted one.
    firstBlock_ = true;
    bool opened = false;
    switch (mode_) {
    case Mode::Upload:
        opened = openForUpload();
        break;
    case Mode::Download:
        // A download does its own closing and naming, so it returns straight from openForDownload.
        return openForDownload(false);
    case Mode::Copy:
        opened = openForCopy();
        break;
    }
    // The opening of the mode names the transfer: from now on its progress
    // goes to the status line with that name.
    if (opened)
        timeActionDispatch(false);
    return opened;
}

bool TarvoFileExchange::openForUpload()
{
    processsMsg_ = TarvoColorString("Uploading file: " + sourcePath_ + " ...", TarvoColorBlue);
    processsMsg_.post();
    // The source is opened by its name in its folder, reached one name at a
    // time without following a link, and the name itself is not followed
    // either: a link put in its place since the walk is refused. Opened
    // without waiting, so that a pipe put there cannot hold the
    // application; only a plain file is read.
    constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (localSource_) {
        TarvoLocalFd folder = localSource_->openParent();
        fd_ = folder.valid() ? ::openat(folder.get(), localSource_->name().c_str(), kSourceFlags) : -1;
    } else {
        // Without a prepared source the path is opened directly, so O_NOFOLLOW guards only its
        // last name.
        fd_ = ::open(sourcePath_.c_str(), kSourceFlags);
    }
    struct stat st {};
    int err = 0;
    // Only once the descriptor is known to be a plain file is O_NONBLOCK cleared, so later reads
    // block normally; EINVAL stands for any other kind of file.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        // ELOOP is what O_NOFOLLOW gives for a link at the last name, so a link is reported as
        // skipped as well as failed.
        if (err == ELOOP) {
            TLogWarn("Skipped a symbolic link: %s", sourcePath_.c_str());
            TarvoColorString::postErrorString("Skipped a symbolic link: " + sourcePath_);
        }
        TLogError("Open file error: %s", err == EINVAL ? "not a plain file" : errnoText(err).c_str());
        failRed("Error opening file: " + sourcePath_);
        return false;
    }
    // The file's identity and a pair of size and modification time in nanoseconds are kept; 2
    // seconds and 5 nanoseconds give 2000000005.
    sourceIdentity_ = TarvoLocalIdentity::of(st);
    sourceStamp_ = std::make_pair(static_cast<uint64_t>(st.st_size),
                                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    if (smallFile_) {
        // One block at most: read now, so the single create needs no wait.
        {
            // The count is raised before the direct call because readOneBlock lowers it when done,
            // wherever it runs.
            std::lock_guard lock(dataMutex_);
            ++readsPending_;
        }
        // Runs on the calling thread, not on the I/O queue.
        readOneBlock();
        bool read;
        {
            std::lock_guard lock(dataMutex_);
            // A failed read pushes nothing, so an empty queue means failure; a file of zero bytes
            // still pushes one empty block.
            read = !data_.empty();
        }
        if (!read) {
            TLogError("Open file error: %s", "read failed");
            failRed("Error opening file: " + sourcePath_);
            return false;
        }
        TarvoColorString::postMessageString_color("Uploading " + sourcePath_ + " ...", TarvoColorBlue);
        connectionProgress_ = 0.1;
        return true;
    }
    // A large file queues its first read and opens the storage target asynchronously; the first
    // upload step waits for that block in takeBlock.
    connectionProgress_ = 1.1;
    asyncReadDataFromFile();
    openTargetInStorage();
    return true;
}

void TarvoFileExchange::openTargetInStorage()
{
    // The shared pointer keeps the exchange alive until the queued call runs; shared_from_this
    // needs the object to be owned by a shared_ptr, as withKey makes it.
    auto self = shared_from_this();
    core().tarvoCommunicationQueue()->async([self] {
        const int32_t rc = callLibrary([&](TarvoLib &lib) { return lib.libtarvo_openfile(self->targetPath_); });
        // The library's own text for the code is preferred, and lastErrorText is the fallback.
        if (rc != 0)
            self->failRed(TarvoCore::tarvoErrorText(rc).value_or(lastErrorText(rc)));
        else
            self->targetFileOpened_ = true;
    });
}

bool TarvoFileExchange::openForCopy()
{
    processsMsg_ = TarvoColorString("Copying file: " + sourcePath_ + " ...", TarvoColorBlue);
    processsMsg_.post();
    // The first copy step reads from storage before anything is written.
    stepRead_ = true;
    // A small copy is created whole in one call, so no target handle is opened.
    if (smallFile_)
        return true;
    openTargetInStorage();
    return true;
}

bool TarvoFileExchange::openForDownload(bool)
{
    if (missingEnds())
        return false;
    closeAllFiles();
    // Named first, so that its progress goes to the status line with the name.
    processsMsg_ = TarvoColorString("Downloading file: " + sourcePath_ + " ...", TarvoColorBlue);
    processsMsg_.post();
    timeActionDispatch(false);
    firstBlock_ = true;
    // targetPathReal_ keeps the final path, since targetPath_ is switched to the temporary file
    // below.
    targetPathReal_ = targetPath_;
    std::string shortName = tarvo_local_path::lastName(targetPathReal_);
    // The cut to 200 characters affects only the temporary name shown in messages.
    if (shortName.size() > 200)
        shortName.resize(200);
    const std::string tempShown =
        tarvo_local_path::child(tarvo_local_path::parent(targetPathReal_), shortName + ".tmp");
    if (!localTarget_)
        localTarget_ = TarvoLocalTarget::forPath(targetPathReal_);
    // The target's folder, reached from the chosen folder one name at a time
    // without following a link: a folder swapped for a link since the
    // download was prepared is refused here, and once open the descriptor
    // keeps the file in the very folder that was checked.
    if (localTarget_)
        parentFd_ = localTarget_->openParent();
    if (!localTarget_ || !parentFd_.valid()) {
        TLogError("Open file error: %s", errnoText(errno).c_str());
        failRed("Error open file: " + tempShown);
        return false;
    }
    const std::string name = localTarget_->name();
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link at the target name count as existing but not plain, so it
    // is refused below.
    const bool exists = ::fstatat(parentFd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // The rename would put the file where a link or a folder stands.
        TLogError("Open file error: %s is not a plain file", targetPathReal_.c_str());
        failRed("Error open file: " + tempShown);
        return false;
    }
    // A fresh file of our own beside the target: nothing standing at a
    // predictable name is removed or followed, and the rename at the end
    // replaces the target in one step.
    TarvoLocalFd temp = TarvoMakeTempFileAt(parentFd_.get(), name, tempName_);
    if (!temp.valid()) {
        TLogError("Open file error: %s", errnoText(errno).c_str());
        TLogError("Error open file: %s", tempShown.c_str());
        failRed("Error open file: " + tempShown);
        return false;
    }
    // Ownership of the descriptor moves from temp to fd_, which closeAllFiles or the destructor
    // closes.
    fd_ = temp.release();
    targetPath_ = tarvo_local_path::child(tarvo_local_path::parent(targetPathReal_), tempName_);
    // From here on the temporary file is removed unless closeAllFiles renames it into place.
    downloadOpened_ = true;
    // A file of the user's own keeps its access bits; one that someone else
    // put there passes on nothing (no set-id bits, no access its owner
    // chose), and the new file gets the user's usual mode.
    if (exists && st.st_uid == ::geteuid())
        ::fchmod(fd_, st.st_mode & 0777);
    else
        ::fchmod(fd_, 0666 & ~currentUmask());
    return true;
}

// ---- local side ----------------------------------------------------------------------------------

void TarvoFileExchange::asyncReadDataFromFile()
{
    {
        // Counted before queuing, so a takeBlock that runs before the read starts still waits for
        // it.
        std::lock_guard lock(dataMutex_);
        ++readsPending_;
    }
    auto self = shared_from_this();
    ioQueue_->async([self] { self->readOneBlock(); });
}

std::vector<uint8_t> TarvoFileExchange::takeBuffer()
{
    std::vector<uint8_t> buffer;
    {
        std::lock_guard lock(dataMutex_);
        // A kept buffer from an earlier block is reused, saving an allocation per block.
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Only the part past what the buffer last held is cleared.
    buffer.resize(blockSize_);
    return buffer;
}

void TarvoFileExchange::giveBack(std::vector<uint8_t> buffer)
{
    // The buffers in flight are bounded (two writes, one read, one being
    // filled), so this keeps no more than a few.
    constexpr size_t kKept = 4;
    // Only buffers that can hold a whole block without growing are kept.
    if (buffer.capacity() < blockSize_)
        return;
    std::lock_guard lock(dataMutex_);
    if (spare_.size() < kKept)
        spare_.push_back(std::move(buffer));
}

void TarvoFileExchange::readOneBlock()
{
    std::vector<uint8_t> block = takeBuffer();
    size_t got = 0;
    bool failed = fd_ < 0;
    int err = EBADF;
    // pread reads at readOffset_ + got without moving a file position. The loop keeps going after
    // short reads and EINTR until the block is full, the file ends with 0, or an error stops it.
    while (!failed && got < block.size()) {
        const ssize_t n = ::pread(fd_, block.data() + got, block.size() - got, static_cast<off_t>(readOffset_ + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            failed = true;
        } else if (n == 0) {
            break;
        } else {
            got += static_cast<size_t>(n);
        }
    }
    // The file ends where a read finds nothing more, whatever size it had
    // when the upload began.
    bool atEnd = got < block.size();
    // A full block leaves the end unknown, so a one-byte probe past it tells whether more follows.
    // With 992-byte blocks and a 992-byte file, the probe returns 0 and this block is the last, so
    // no empty block is sent afterwards.
    if (!failed && !atEnd) {
        uint8_t probe;
        ssize_t n;
        do
            n = ::pread(fd_, &probe, 1, static_cast<off_t>(readOffset_ + got));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            err = errno;
            failed = true;
        }
        atEnd = n == 0;
    }
    if (failed)
        TLogError("Read file error: %s", errnoText(err).c_str());
    // On failure nothing is queued and readFinished_ keeps its value, so takeBlock returns nothing
    // and upload reports a read error unless the end was already reached.
    std::lock_guard lock(dataMutex_);
    if (!failed) {
        block.resize(got);
        data_.push_back(std::move(block));
        readOffset_ += got;
        sizeReadDone_ += got;
        readFinished_ = atEnd;
    }
    // Lowered whether the read failed or not, so a waiting takeBlock wakes.
    --readsPending_;
    dataChanged_.notify_all();
}

std::optional<std::vector<uint8_t>> TarvoFileExchange::takeBlock()
{
    std::unique_lock lock(dataMutex_);
    // Waits until no read is queued or running, so data_ and readFinished_ are settled when the
    // block is taken.
    dataChanged_.wait(lock, [this] { return readsPending_ == 0; });
    // Callers treat nullopt as the end when readFinished_ is set, and as a read failure otherwise.
    if (data_.empty())
        return std::nullopt;
    auto block = std::move(data_.front());
    data_.pop_front();
    return block;
}

void TarvoFileExchange::asyncWriteDataToFile(std::vector<uint8_t> block)
{
    {
        // Two blocks at most wait for the disk, so a slow disk holds the
        // download back instead of filling memory.
        std::unique_lock lock(dataMutex_);
        dataChanged_.wait(lock, [this] { return writesPending_ < 2; });
        ++writesPending_;
    }
    auto self = shared_from_this();
    ioQueue_->async([self, block = std::move(block)]() mutable {
        size_t done = 0;
        // write() uses the file position, so blocks land in order only because the serial queue
        // runs them one after another.
        while (self->fd_ >= 0 && done < block.size()) {
            const ssize_t n = ::write(self->fd_, block.data() + done, block.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes is logged as ENOSPC; either way error_ fails the next step and
            // makes close remove the temporary file.
            if (n <= 0) {
                TLogError("Write file error: %s", errnoText(n < 0 ? errno : ENOSPC).c_str());
                self->error_ = true;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // A closed descriptor with data left to write also counts as a failure.
        if (self->fd_ < 0 && !block.empty())
            self->error_ = true;
        self->giveBack(std::move(block));
        std::lock_guard lock(self->dataMutex_);
        --self->writesPending_;
        self->dataChanged_.notify_all();
    });
}

void TarvoFileExchange::waitForLocalWork()
{
    // An empty synchronous task on the serial queue returns only after every read and write queued
    // before it. It is skipped on the queue itself, where it would wait on itself.
    if (ioQueue_ && !ioQueue_->isCurrent())
        ioQueue_->sync([] {});
}

// ---- storage side --------------------------------------------------------------------------------

int32_t TarvoFileExchange::writeBlock(const std::vector<uint8_t> &block, bool final)
{
    return callLibrary([&](TarvoLib &lib) {
        // Without blockFile_, every block is appended and an empty one is skipped with result 0;
        // with it, each block is stored with the final flag.
        if (!blockFile_)
            return block.empty() ? 0 : lib.libtarvo_append(targetPath_, block);
        const size_t cipher = cipherBlockSize();
        // With cipher 16, a 1000-byte block gives whole = 992: 992 bytes are stored with final
        // set, and the last 8 are appended.
        const size_t whole = block.size() - block.size() % cipher;
        if (whole == block.size())
            return lib.libtarvo_store(targetPath_, block, final);
        // The last block ends inside a cipher block (the source's length
        // changed since its size was taken): end the stored file with the
        // whole part, then append the rest.
        const int32_t rc = lib.libtarvo_store(targetPath_, TarvoData(block.begin(), block.begin() + whole), true);
        if (rc < 0)
            return rc;
        return lib.libtarvo_append(targetPath_, TarvoData(block.begin() + whole, block.end()));
    });
}

bool TarvoFileExchange::fetchExpectedSize()
{
    tarvo_FileInfo info{};
    const int32_t rc = callLibrary([&](TarvoLib &lib) { return lib.libtarvo_getfileinfo_forPath(sourcePath_, &info); });
    if (rc != 0) {
        failRed(lastErrorText(rc));
        return false;
    }
    // expectedSize_ also marks that reading has been set up, so readStoredBlock fetches it and
    // opens the source only once per transfer.
    expectedSize_ = info.size;
    return true;
}

void TarvoFileExchange::openSourceForReading()
{
    // Only a saving: when the source cannot be opened, every read fetches
    // the file's key itself.
    if (callLibrary([&](TarvoLib &lib) { return lib.libtarvo_openfileForReading(sourcePath_); }) == 0)
        sourceFileOpened_ = true;
}

std::optional<TarvoData> TarvoFileExchange::readStoredBlock()
{
    if (!expectedSize_) {
        if (!fetchExpectedSize())
            return std::nullopt;
        openSourceForReading();
    }
    TarvoData buffer = takeBuffer();
    uint64_t placed = 0;
    // The read offset is sizeReadDone_, which callers raise by the bytes placed, so each call
    // continues where the last stopped.
    const int32_t rc = callLibrary([&](TarvoLib &lib) {
        return lib.libtarvo_readfile(sourcePath_, sizeReadDone_, &buffer, &placed, readScratch_);
    });
    // A reply larger than one block is treated as a general error, as is any negative code.
    if (rc < 0 || placed > blockSize_) {
        failRed(lastErrorText(rc < 0 ? rc : TARVO_EGENERAL));
        return std::nullopt;
    }
    buffer.resize(placed);
    return buffer;
}

bool TarvoFileExchange::readEndAgrees() const
{
    if (!expectedSize_)
        return true;
    const uint64_t expected = *expectedSize_;
    const uint64_t read = sizeReadDone_;
    if (read == expected)
        return true;
    // A server that does not know the plaintext size gives the stored size,
    // which exceeds the plaintext by its padding: 1 to 16 bytes.
    const uint64_t cipher = cipherBlockSize();
    // With cipher 16, an expected 1008 and 1000 bytes read: 1008 % 16 == 0 and the gap of 8 is at
    // most 16, so the end is accepted; 990 read leaves a gap of 18 and is refused.
    return expected % cipher == 0 && read < expected && expected - read <= cipher;
}

// ---- steps ---------------------------------------------------------------------------------------

int32_t TarvoFileExchange::step()
{
    switch (mode_) {
    case Mode::Upload:
        return upload();
    case Mode::Download:
        return download();
    case Mode::Copy:
        return exchange();
    }
    // Reached only for a mode value outside the three cases.
    return TarvoStepFailed;
}

int32_t TarvoFileExchange::upload()
{
    if (error_)
        return TarvoStepFailed;
    auto block = takeBlock();
    if (!block && !readFinished_) {
        failRed("Error read file " + sourcePath_);
        return TarvoStepFailed;
    }
    // From the second step on, the rate is posted through the main queue.
    if (!firstBlock_)
        timeActionDispatch(true);
    firstBlock_ = false;
    std::vector<uint8_t> content = block ? std::move(*block) : std::vector<uint8_t>();
    // Read after takeBlock has waited for pending reads, so it tells whether the block in hand is
    // the file's last.
    const bool final = readFinished_;

    // A small file is created with its content in one library call, which fills fi_.
    if (smallFile_ && !createdSmall_) {
        const int32_t rc =
            callLibrary([&](TarvoLib &lib) { return lib.libtarvo_createfile(targetPath_, content, &fi_); });
        if (rc != 0) {
            failRed(lastErrorText(rc));
            return TarvoStepFailed;
        }
        sizeWriteDone_ = content.size();
        if (final) {
            connectionProgress_ = 100;
            return TarvoStepDone;
        }
        // The file grew past one block since its size was taken: the rest
        // follows by appends.
        createdSmall_ = true;
        asyncReadDataFromFile();
        exchangeConnectionProgress();
        return TarvoStepAgain;
    }

    // The next read is queued before this block is written, so the disk read and the storage write
    // overlap.
    if (!final)
        asyncReadDataFromFile();
    int32_t rc;
    // After a small create the target already exists, so further blocks are appended and empty
    // ones skipped.
    if (createdSmall_)
        rc =
            content.empty() ? 0 : callLibrary([&](TarvoLib &lib) { return lib.libtarvo_append(targetPath_, content); });
    else
        rc = writeBlock(content, final);
    if (rc < 0) {
        failRed(lastErrorText(rc));
        return TarvoStepFailed;
    }
    sizeWriteDone_ += content.size();
    giveBack(std::move(content));
    exchangeConnectionProgress();
    if (!final)
        return TarvoStepAgain;
    // A large upload closes the handle opened by openTargetInStorage, which fills fi_. A grown
    // small file has no handle, so its information is fetched by path and the result is not
    // checked.
    if (targetFileOpened_) {
        rc = callLibrary([&](TarvoLib &lib) { return lib.libtarvo_closefile(targetPath_, &fi_); });
        targetFileOpened_ = false;
        if (rc != 0) {
            failRed(lastErrorText(rc));
            return TarvoStepFailed;
        }
    } else if (createdSmall_) {
        callLibrary([&](TarvoLib &lib) { return lib.libtarvo_getfileinfo_forPath(targetPath_, &fi_); });
    }
    return TarvoStepDone;
}

int32_t TarvoFileExchange::download()
{
    if (error_)
        return TarvoStepFailed;
    if (!firstBlock_)
        timeActionDispatch(true);
    firstBlock_ = false;
    if (!core().tarvoLib()) {
        failRed(lastErrorText(TARVO_EGENERAL));
        return TarvoStepFailed;
    }
    // A small download fetches the whole file in one call. Only a positive result with content is
    // written; a result of zero ends the step with nothing written.
    if (smallFile_) {
        std::optional<TarvoData> content;
        const int32_t rc =
            callLibrary([&](TarvoLib &lib) { return lib.libtarvo_getentirefile(sourcePath_, &content); });
        if (rc < 0) {
            failRed(lastErrorText(rc));
            return TarvoStepFailed;
        }
        if (rc > 0 && content) {
            sizeReadDone_ = content->size();
            asyncWriteDataToFile(std::move(*content));
            connectionProgress_ = 100;
        }
        return TarvoStepDone;
    }
    auto buffer = readStoredBlock();
    if (!buffer)
        return TarvoStepFailed;
    const uint64_t placed = buffer->size();
    if (placed > 0) {
        sizeReadDone_ += placed;
        asyncWriteDataToFile(std::move(*buffer));
        exchangeConnectionProgress();
        // A full block means more may follow; a shorter reply, including an empty one, ends the
        // transfer after the size check.
        if (placed == blockSize_)
            return TarvoStepAgain;
    }
    // A short reply ends the file only where the file really ends.
    if (!readEndAgrees()) {
        failRed("Incomplete download of " + sourcePath_ + ": " + std::to_string(sizeReadDone_.load()) + " of " +
                std::to_string(*expectedSize_) + " bytes");
        return TarvoStepFailed;
    }
    connectionProgress_ = 100;
    return TarvoStepDone;
}

int32_t TarvoFileExchange::exchange()
{
    if (error_)
        return TarvoStepFailed;
    if (!core().tarvoLib()) {
        failRed(lastErrorText(TARVO_EGENERAL));
        return TarvoStepFailed;
    }
    std::optional<std::vector<uint8_t>> block;
    // stepRead_ makes the copy alternate between a storage read into data_ and a write from it, so
    // each block takes two steps.
    if (!stepRead_) {
        block = takeBlock();
        if (!block && !readFinished_) {
            failRed("Error read file " + sourcePath_);
            return TarvoStepFailed;
        }
    }
    if (smallFile_) {
        // The first small-copy step fetches the whole file and queues it; the next step takes it
        // and creates the target.
        if (stepRead_) {
            std::optional<TarvoData> content;
            const int32_t rc =
                callLibrary([&](TarvoLib &lib) { return lib.libtarvo_getentirefile(sourcePath_, &content); });
            if (rc < 0) {
                failRed(lastErrorText(rc));
                return TarvoStepFailed;
            }
            {
                std::lock_guard lock(dataMutex_);
                data_.push_back(content ? std::move(*content) : TarvoData());
            }
            stepRead_ = false;
            // The counts come from the size given at creation, not from the bytes fetched.
            sizeReadDone_ = fileSize_;
            return TarvoStepAgain;
        }
        const TarvoData content = block ? std::move(*block) : TarvoData();
        const int32_t rc =
            callLibrary([&](TarvoLib &lib) { return lib.libtarvo_createfile(targetPath_, content, &fi_); });
        if (rc != 0) {
            failRed(lastErrorText(rc));
            return TarvoStepFailed;
        }
        sizeWriteDone_ = fileSize_;
        connectionProgress_ = 100;
        return TarvoStepDone;
    }
    if (!firstBlock_)
        timeActionDispatch(true);
    firstBlock_ = false;
    if (stepRead_) {
        auto buffer = readStoredBlock();
        if (!buffer)
            return TarvoStepFailed;
        const uint64_t placed = buffer->size();
        if (placed > 0) {
            std::lock_guard lock(dataMutex_);
            data_.push_back(std::move(*buffer));
            sizeReadDone_ += placed;
        }
        stepRead_ = false;
        // A short reply marks the end: fileSize_ becomes the bytes really read, so progress and
        // the final write use the true length.
        if (placed < blockSize_) {
            if (!readEndAgrees()) {
                failRed("Incomplete copy of " + sourcePath_ + ": " + std::to_string(sizeReadDone_.load()) + " of " +
                        std::to_string(*expectedSize_) + " bytes");
                return TarvoStepFailed;
            }
            fileSize_ = sizeReadDone_;
            readFinished_ = true;
        }
        exchangeConnectionProgress();
        return TarvoStepAgain;
    }
    TarvoData content = block ? std::move(*block) : TarvoData();
    const bool final = readFinished_;
    int32_t rc = writeBlock(content, final);
    if (rc < 0) {
        failRed(lastErrorText(rc));
        return TarvoStepFailed;
    }
    sizeWriteDone_ += content.size();
    giveBack(std::move(content));
    // The next step reads again; after the last block, the transfer ends below instead.
    stepRead_ = true;
    exchangeConnectionProgress();
    if (!final)
        return TarvoStepAgain;
    // After the final block, the storage target is closed, which fills fi_.
    rc = callLibrary([&](TarvoLib &lib) { return lib.libtarvo_closefile(targetPath_, &fi_); });
    targetFileOpened_ = false;
    if (rc != 0) {
        failRed(lastErrorText(rc));
        return TarvoStepFailed;
    }
    return TarvoStepDone;
}

// ---- progress ------------------------------------------------------------------------------------

void TarvoFileExchange::exchangeConnectionProgress()
{
    // A size of zero is treated as 1. Copy counts reads and writes at 50 percent each: for 1984
    // bytes with 992 read and 0 written, 992 * 50 / 1984 = 25. A value below 1 shows as 1.5, and
    // one above 100 is capped.
    const double size = fileSize_ == 0 ? 1.0 : static_cast<double>(fileSize_);
    double progress = 0;
    switch (mode_) {
    case Mode::Upload:
        progress = static_cast<double>(sizeWriteDone_) * 100 / size;
        break;
    case Mode::Download:
        progress = static_cast<double>(sizeReadDone_) * 100 / size;
        break;
    case Mode::Copy:
        progress = static_cast<double>(sizeReadDone_ + sizeWriteDone_) * 50 / size;
        break;
    }
    connectionProgress_ = progress < 1.0 ? 1.5 : std::min(progress, 100.0);
}

void TarvoFileExchange::timeActionDispatch(bool throughMainQueue)
{
    // Both connection rates are recalculated before they are read.
    core().lastSendRate().calc();
    core().lastRecvRate().calc();
    double rate;
    const double size = fileSize_ == 0 ? 1.0 : static_cast<double>(fileSize_);
    if (smallFile_) {
        // Small files get a fixed rate for each mode.
        rate = mode_ == Mode::Upload ? 31 : mode_ == Mode::Download ? 30 : 16;
    } else {
        // 1 kbit/s is 125 bytes per second, so rate * 12500 / size is the percent of the file
        // moved each second; a 100000-byte file at 800 kbit/s gives 800 * 12500 / 100000 = 100.
        const double send = core().lastSendRate().rate() * 12500 / size;
        const double recv = core().lastRecvRate().rate() * 12500 / size;
        double base, fallback, factor, done;
        switch (mode_) {
        case Mode::Upload:
            base = send, fallback = 14080000 / size, factor = 0.9, done = static_cast<double>(sizeWriteDone_);
            break;
        case Mode::Download:
            base = recv, fallback = 14080000 / size, factor = 0.9, done = static_cast<double>(sizeReadDone_);
            break;
        default:
            // A copy uses half the receive rate while reading and half the send rate while
            // writing, since each block is both fetched and stored.
            base = stepRead_ ? recv * 0.5 : send * 0.5, fallback = 6553600 / size, factor = 0.86,
            done = static_cast<double>(sizeWriteDone_ + sizeReadDone_) / 2;
            break;
        }
        // A measured rate at or below 0.01 falls back to the size-based constant, and the result
        // is scaled by factor.
        rate = (base <= 0.01 ? fallback : base) * factor;
        // When one more block would pass the end, the rate is capped at a third of the remaining
        // percent: at progress 94 it is at most 2, and at 100 it is 0.
        if (static_cast<double>(blockSize_) + done > size) {
            const double limit = (100 - connectionProgress_) / 3;
            rate = limit <= 0 ? 0 : std::min(rate, limit);
        }
    }
    // The values are copied so the queued call does not read the object later.
    const auto key = key_;
    const std::string text = processsMsg_.string;
    const double progress = connectionProgress_;
    auto add = [key, text, progress, rate] {
        TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(key, text, progress, rate);
    };
    if (throughMainQueue)
        dispatch::mainQueue()->async(add);
    else
        add();
}

std::string TarvoFileExchange::exchangeTime(double seconds)
{
    char text[64];
    // Under 90 seconds the value is rounded to whole seconds, so 89.6 shows as 90 sec; from 90 on
    // it is split into minutes and seconds, and 125 gives 2 min 5 sec.
    if (seconds < 90) {
        std::snprintf(text, sizeof text, "%.0f sec", seconds);
    } else {
        const int whole = static_cast<int>(seconds);
        const int minutes = whole / 60;
        std::snprintf(text, sizeof text, "%d min %d sec", minutes, whole - 60 * minutes);
    }
    return text;
}

// ---- closing -------------------------------------------------------------------------------------

bool TarvoFileExchange::closeAllFiles()
{
    // Queued local reads and writes finish before the descriptor is closed.
    waitForLocalWork();
    bool placed = true;
    if (fd_ >= 0) {
        // A download is flushed to disk before the rename, so the target is replaced only by data
        // already written.
        if (downloadOpened_ && !error_ && ::fdatasync(fd_) != 0) {
            TLogError("Write file error: %s", errnoText(errno).c_str());
            error_ = true;
        }
        ::close(fd_);
        fd_ = -1;
    }
    if (downloadOpened_) {
        downloadOpened_ = false;
        const int folder = parentFd_.get();
        const std::string name = localTarget_ ? localTarget_->name() : tarvo_local_path::lastName(targetPathReal_);
        // A failed download removes the temporary file. Otherwise one rename within the same
        // folder replaces the target, and if that rename fails, the temporary file is removed and
        // the failure reported.
        if (error_) {
            ::unlinkat(folder, tempName_.c_str(), 0);
        } else if (::renameat(folder, tempName_.c_str(), folder, name.c_str()) != 0) {
            const int err = errno;
            ::unlinkat(folder, tempName_.c_str(), 0);
            TLogError("Can not replace %s: %s", targetPathReal_.c_str(), errnoText(err).c_str());
            failRed("Error saving file: " + targetPathReal_);
            placed = false;
        }
    }
    if (targetFileOpened_) {
        targetFileOpened_ = false;
        const std::string path = targetPath_;
        // Storage handles are closed on the communication queue with a copied path, so the queued
        // call needs nothing from this object.
        core().tarvoCommunicationQueue()->async(
            [path] { callLibrary([&](TarvoLib &lib) { return lib.libtarvo_closefile(path, nullptr); }); });
    }
    if (sourceFileOpened_) {
        sourceFileOpened_ = false;
        const std::string path = sourcePath_;
        core().tarvoCommunicationQueue()->async(
            [path] { callLibrary([&](TarvoLib &lib) { return lib.libtarvo_closefile(path, nullptr); }); });
    }
    // False only when the rename failed; other errors stay in error_.
    return placed;
}

bool TarvoFileExchange::close()
{
    const bool placed = closeAllFiles();
    // Beyond closeAllFiles, the queued blocks, spare buffers and read scratch are released.
    std::lock_guard lock(dataMutex_);
    data_.clear();
    spare_.clear();
    readScratch_ = std::string();
    return placed;
}
