/*
 * Builds the state folder's file helpers on POSIX calls: hex and SHA-256 text, folder creation,
 * atomic replacement, bounded reads, recursive removal, sorted listings, a flock folder lock and
 * the line-based key/value text. Writers pair FolderLock with writeAtomic. Readers use readAll
 * without a lock, because the rename makes each change appear whole. Failures come back as false
 * or nullopt, with text in an optional error string. readAll clears that string first, so an empty
 * error means the file was absent.
 */
#include "vadidi/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <random>

#include <cryptopp/sha.h>

#include <platform/hex.h>

namespace vadidi {

std::string toHex(ByteView data) { return halvane::hex::encode(data.data(), data.size()); }

// The reserve assumes two digits per byte. Only decodeTo's result decides, and on any error the
// partly filled buffer is discarded.
std::optional<Bytes> fromHex(std::string_view text)
{
    Bytes out;
    out.reserve(text.size() / 2);
    if (halvane::hex::decodeTo(text, out) != halvane::hex::Error::None)
        return std::nullopt;
    return out;
}

// SHA-256's 32 bytes become 64 lower-case hex digits.
std::string sha256Hex(ByteView data)
{
    std::uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, data.data(), data.size());
    return toHex(ByteView(digest, sizeof digest));
}

namespace files {

namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::string errnoText(const std::string &what, const std::string &path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// "a/b/c" gives "a/b", "file" gives "." and "/file" gives "/". writeAtomic syncs this folder after
// its rename.
std::string parentOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Syncing the folder makes a finished rename in it last through a crash.
bool syncDir(const std::string &dir, std::string *error)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open", dir);
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok && error)
        *error = errnoText("cannot sync", dir);
    ::close(fd);
    return ok;
}

}  // namespace

// Walks the path one slash at a time and creates each prefix with mode 0700, ignoring EEXIST. For
// "/s/users" the prefixes are "/s" and "/s/users". Starting the search at 1 keeps a leading slash
// from giving an empty prefix, and a trailing slash only repeats the last mkdir, which EEXIST
// absorbs. Folders that already exist keep their mode. The final stat catches a last part that is
// a file, since mkdir reports that as EEXIST as well.
bool ensureDir(const std::string &path, std::string *error)
{
    if (path.empty()) {
        if (error)
            *error = "empty folder name";
        return false;
    }
    std::size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = errnoText("cannot create", part);
            return false;
        }
        if (pos == std::string::npos)
            break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = path + " is not a folder";
        return false;
    }
    return true;
}

// The process id plus a per-thread random number keep temporary names apart across processes and
// threads. O_EXCL refuses an existing name and O_NOFOLLOW a symbolic link. Up to 8 names are
// tried, and only EEXIST leads to another try. Each failure before the rename unlinks the
// temporary file, so the data becomes visible only through the rename. A failing folder sync is
// still reported after the new content is in place.
bool writeAtomic(const std::string &path, ByteView data, std::string *error)
{
    static thread_local std::mt19937_64 names{std::random_device{}()};
    const std::string dir = parentOf(path);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(names());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot create", tmp);
        return false;
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done. EINTR retries, and a
    // return of zero counts as an error so the loop cannot spin.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error = errnoText("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        if (error)
            *error = errnoText("cannot sync", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error)
            *error = errnoText("cannot rename to", path);
        ::unlink(tmp.c_str());
        return false;
    }
    return syncDir(dir, error);
}

// fstat rejects an oversized file before any read; with a 64 KiB limit, a 70000-byte file fails at
// once. The running count catches a file that grows while it is read. O_NOFOLLOW and S_ISREG
// refuse links, folders and devices. Only ENOENT leaves the error empty.
std::optional<Bytes> readAll(const std::string &path, std::size_t limit, std::string *error)
{
    if (error)
        error->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT && error)
            *error = errnoText("cannot open", path);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = path + " is not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        if (error)
            *error = path + " is too large";
        ::close(fd);
        return std::nullopt;
    }
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = errnoText("cannot read", path);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            if (error)
                *error = path + " is too large";
            ::close(fd);
            return std::nullopt;
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

bool removeFile(const std::string &path, std::string *error)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (error)
            *error = errnoText("cannot remove", path);
        return false;
    }
    return true;
}

// lstat means a symbolic link is removed as a file and never entered. Names are collected and the
// folder closed before recursing, so no directory stream stays open during the recursion. The
// first failure stops the walk and can leave part of the tree behind.
bool removeTree(const std::string &path, std::string *error)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        if (error)
            *error = errnoText("cannot inspect", path);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        return removeFile(path, error);
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr) {
        if (error)
            *error = errnoText("cannot open", path);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    for (const std::string &n : names) {
        if (!removeTree(path + "/" + n, error))
            return false;
    }
    // A folder that is already gone by this point counts as removed.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        if (error)
            *error = errnoText("cannot remove", path);
        return false;
    }
    return true;
}

namespace {
// Skips ".", "..", any name containing ".tmp." (writeAtomic's unfinished files) and entries that
// vanish before lstat. Since lstat does not follow links, a link is never listed. Results are
// sorted, and a missing or unreadable folder gives an empty list.
std::vector<std::string> listOf(const std::string &path, bool dirs)
{
    std::vector<std::string> out;
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr)
        return out;
    while (dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n.find(".tmp.") != std::string::npos)
            continue;
        struct stat st {};
        if (::lstat((path + "/" + n).c_str(), &st) != 0)
            continue;
        if (dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
            out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

std::vector<std::string> listFiles(const std::string &path) { return listOf(path, false); }
std::vector<std::string> listDirs(const std::string &path) { return listOf(path, true); }

// Opens or creates DIR/.lock and blocks until flock grants the exclusive lock, retrying on EINTR.
// flock belongs to the open file description, so another open of the same file waits, even in this
// process. On failure fd_ is -1 and held() is false.
FolderLock::FolderLock(const std::string &dir)
{
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FolderLock::~FolderLock()
{
    if (fd_ >= 0)
        ::close(fd_);  // closing releases the lock
}

// Writes "key value\n" per pair with no escaping. A value holding a newline would read back as
// extra lines, and a key holding a space would split in the wrong place.
std::string formatFields(const Fields &fields)
{
    std::string out;
    for (const auto &[k, v] : fields) {
        out += k;
        out += ' ';
        out += v;
        out += '\n';
    }
    return out;
}

// Splits on '\n', skips empty lines and cuts each line at its first space. "serial 0123 x" gives
// key "serial" and value "0123 x", and a line with no space gives an empty value. Any byte below
// 0x20, tab and '\r' included, rejects the whole text, and empty lines still count in line
// numbers. A leading space makes an empty key and fails.
std::optional<Fields> parseFields(std::string_view text, std::string *error)
{
    Fields out;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty())
            continue;
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20) {
                if (error)
                    *error = "control character on line " + std::to_string(lineNo);
                return std::nullopt;
            }
        }
        auto blank = line.find(' ');
        std::string_view key = line.substr(0, blank);
        if (key.empty()) {
            if (error)
                *error = "no key on line " + std::to_string(lineNo);
            return std::nullopt;
        }
        std::string_view value = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
        out.emplace_back(std::string(key), std::string(value));
    }
    return out;
}

// A linear search that stops at the first match, so a later duplicate key is ignored.
std::optional<std::string> field(const Fields &fields, std::string_view key)
{
    for (const auto &[k, v] : fields) {
        if (k == key)
            return v;
    }
    return std::nullopt;
}

}  // namespace files
}  // namespace vadidi
