#include "FileStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vxtoken {

namespace {

const char kFileName[] = ".vxtokenrc";

// fgets pieces of at most 511 characters: each piece is read as a line.
const size_t kPieceSize = 512;

// Every text is trimmed, however short: a lone blank or line feed after the
// '=' is an empty value, which reading ignores.
std::string trim(const std::string &text)
{
    const char *blanks = " \t\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string quoted(const std::string &value)
{
    if (value.find_first_of(" \t") == std::string::npos)
        return value;
    return '"' + value + '"';
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    int close()
    {
        int fd = std::exchange(fd_, -1);
        return ::close(fd);
    }

private:
    int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    void release() { path_.clear(); }

private:
    std::string path_;
};

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A settings file that is a link (to a file kept with other dotfiles) stays a
// link: the new content replaces the file it points at.
std::string resolve_link(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char *resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string target(resolved);
    free(resolved);
    return target;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

}  // namespace

FileStorage::FileStorage() = default;

FileStorage::FileStorage(std::string path) : path_(std::move(path)) {}

FileStorage::~FileStorage() = default;

std::string FileStorage::defaultPath()
{
    const char *home = getenv("HOME");
    std::string path = home != nullptr ? home : "";
    path += '/';
    path += kFileName;
    return path;
}

std::string FileStorage::currentPath() const { return path_.empty() ? defaultPath() : path_; }

char *FileStorage::getVar(const char *name)
{
    if (name == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    readConfig(currentPath());
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty())
        return nullptr;
    return strdup(it->second.c_str());
}

int FileStorage::setVar(const char *name, const char *value)
{
    if (name == nullptr || *name == '\0' || strpbrk(name, "=\n") != nullptr)
        return -1;
    if (value != nullptr) {
        // A line break, or a line too long to be read back in one piece,
        // would turn the rest of the value into a setting of its own.
        if (strchr(value, '\n') != nullptr)
            return -1;
        size_t line = strlen(name) + 1 + quoted(value).size() + 1;
        if (line > kPieceSize - 1)
            return -1;
    }

    std::lock_guard<std::mutex> guard(lock_);
    std::string path = currentPath();
    // Rewriting a file that exists but could not be read would drop the
    // settings it holds.
    if (!readConfig(path))
        return -1;
    if (value != nullptr)
        values_[name] = value;
    else
        values_.erase(name);
    return storeConfig(path);
}

bool FileStorage::readConfig(const std::string &path)
{
    values_.clear();
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return errno == ENOENT;
    char piece[kPieceSize];
    while (fgets(piece, sizeof piece, file) != nullptr) {
        std::string line(piece);
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, equals));
        if (key.empty())
            continue;
        std::string value = trim(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            values_[key] = value;
    }
    bool complete = !ferror(file);
    fclose(file);
    return complete;
}

// The new content goes to a private temporary file beside the old one, is
// flushed to disk and then renamed over it: a crash or a full disk leaves
// either the old file or the new one, never a truncated file.
int FileStorage::storeConfig(const std::string &path) const
{
    std::string content;
    for (const auto &[key, value] : values_) {
        content += key;
        content += '=';
        content += quoted(value);
        content += '\n';
    }

    std::string target = resolve_link(path);
    std::string temporary_name = target + ".XXXXXX";
    Descriptor fd(mkostemp(temporary_name.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    TemporaryFile temporary(temporary_name);

    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        return -1;
    if (!write_all(fd.get(), content))
        return -1;
    if (fsync(fd.get()) != 0)
        return -1;
    if (fd.close() != 0)
        return -1;
    if (rename(temporary_name.c_str(), target.c_str()) != 0)
        return -1;
    temporary.release();

    Descriptor directory(open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        fsync(directory.get());
    return 0;
}

}  // namespace vxtoken
