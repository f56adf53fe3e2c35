/*
 * Coordinates the instances of one user's program through files in a private runtime folder.
 * takeInstance holds an exclusive flock on "<key>.instance" until the object is destroyed. create,
 * called by the holder, maps the "<key>" file and clears it. Other instances attach to that
 * mapping and write a command, and the holder reads it. Every access to the shared area runs under
 * an exclusive flock on the area file, and a read empties the area, so each command is read only
 * once.
 */
#include "instancechannel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

namespace {

// The folder must be ours and closed to everybody else.
bool privateFolder(const QString &path)
{
    // lstat looks at a symbolic link itself, so a link to a folder fails S_ISDIR. Example: mode
    // 0700 passes, while 0755 fails because 0755 & 077 is 055.
    struct stat st {};
    const QByteArray name = QFile::encodeName(path);
    return !path.isEmpty() && ::lstat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Opens one of our files, refusing links and files of another owner.
int openOwn(const QString &path, int flags)
{
    // O_NOFOLLOW refuses a final symbolic link. Mode 0600 applies only when the file is created,
    // so an existing file is then checked for owner and type instead.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Holds an exclusive flock on the area file for one scope. It waits for the lock, retries when a
// signal interrupts the wait, and unlocks when destroyed.
class AreaLock {
public:
    explicit AreaLock(int fd) : fd_(fd)
    {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~AreaLock() { ::flock(fd_, LOCK_UN); }

private:
    int fd_;
};

}  // namespace

InstanceChannel::InstanceChannel(const QString &key, const QString &folder) : key_(key)
{
    // An empty folder means the platform's runtime location. A candidate that fails the checks
    // leaves folder_ empty, and every later call then fails or reports Unavailable.
    const QString candidate = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : folder;
    if (privateFolder(candidate))
        folder_ = candidate;
}

InstanceChannel::~InstanceChannel()
{
    if (area_)
        ::munmap(area_, kSize);
    if (areaFd_ >= 0)
        ::close(areaFd_);
    if (instanceFd_ >= 0)
        ::close(instanceFd_);  // releases the lock
}

// Calling this again once the instance is taken still answers Taken.
InstanceChannel::Instance InstanceChannel::takeInstance()
{
    if (instanceFd_ >= 0)
        return Instance::Taken;
    if (folder_.isEmpty())
        return Instance::Unavailable;
    const int fd = openOwn(folder_ + "/" + key_ + ".instance", O_RDWR | O_CREAT);
    if (fd < 0)
        return Instance::Unavailable;
    // LOCK_NB makes this return at once. EWOULDBLOCK means another open of the file holds the
    // lock; any other error counts as Unavailable.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? Instance::HeldByOther : Instance::Unavailable;
    }
    instanceFd_ = fd;
    return Instance::Taken;
}

// Only the holder of the instance lock may create the area. An area already mapped, for example by
// attach, is reused and only cleared.
bool InstanceChannel::create()
{
    if (folder_.isEmpty() || instanceFd_ < 0)
        return false;
    if (!area_) {
        const int fd = openOwn(folder_ + "/" + key_, O_RDWR | O_CREAT);
        if (fd < 0)
            return false;
        // Sizes the file to exactly kSize, growing or cutting it, so the whole mapping is backed
        // by the file.
        if (::ftruncate(fd, kSize) != 0) {
            ::close(fd);
            return false;
        }
        // mapArea closes fd itself when it fails.
        if (!mapArea(fd))
            return false;
    }
    AreaLock lock(areaFd_);
    // Clears any command left from an earlier run, under the lock so a writer cannot be caught
    // halfway.
    std::memset(area_, 0, kSize);
    return true;
}

// Maps an area that already exists. A file shorter than kSize is refused rather than being grown
// here, since creating the area is create's job.
bool InstanceChannel::attach()
{
    if (area_)
        return true;
    if (folder_.isEmpty())
        return false;
    const int fd = openOwn(folder_ + "/" + key_, O_RDWR);
    struct stat st {};
    if (fd < 0)
        return false;
    if (::fstat(fd, &st) != 0 || st.st_size < kSize) {
        ::close(fd);
        return false;
    }
    return mapArea(fd);
}

// Takes ownership of fd. On success the descriptor is kept for AreaLock; on failure it is closed.
bool InstanceChannel::mapArea(int fd)
{
    void *map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    areaFd_ = fd;
    area_ = static_cast<unsigned char *>(map);
    return true;
}

// The area is zeroed before the copy, so a shorter command leaves no tail of the previous one. A
// command longer than kSize is cut to kSize bytes.
bool InstanceChannel::write(const QByteArray &command)
{
    if (!attach())
        return false;
    AreaLock lock(areaFd_);
    std::memset(area_, 0, kSize);
    std::memcpy(area_, command.constData(), static_cast<size_t>(qMin(command.size(), kSize)));
    return true;
}

bool InstanceChannel::read(QByteArray *command)
{
    if (!attach())
        return false;
    AreaLock lock(areaFd_);
    // The command ends at the first zero byte; if there is none, all kSize bytes are taken.
    // Example: "show" followed by zeros gives length 4. Any bytes after an embedded zero are lost.
    const void *zero = std::memchr(area_, 0, kSize);
    const int length = zero ? static_cast<int>(static_cast<const unsigned char *>(zero) - area_) : kSize;
    *command = QByteArray(reinterpret_cast<const char *>(area_), length);
    // Emptying the area under the same lock means the next read returns an empty command until
    // someone writes again.
    std::memset(area_, 0, kSize);
    return true;
}
