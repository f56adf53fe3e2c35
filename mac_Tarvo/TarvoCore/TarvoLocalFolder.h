// The local side of a download, held by descriptors. The folder the user
// chose is opened once, without following a symbolic link, and every
// folder and file below it is reached from that descriptor one name at a
// time, each step refusing a symbolic link. A link planted in the chosen
// folder, or a freshly made folder swapped for a link while the transfer
// waits for the network, then cannot send a stored file anywhere else.
#ifndef TARVO_LOCAL_FOLDER_H
#define TARVO_LOCAL_FOLDER_H

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// One open descriptor, closed when it goes.
class TarvoLocalFd {
public:
    TarvoLocalFd() = default;
    explicit TarvoLocalFd(int fd) : fd_(fd) {}
    TarvoLocalFd(TarvoLocalFd &&other) noexcept : fd_(other.release()) {}
    TarvoLocalFd &operator=(TarvoLocalFd &&other) noexcept;
    TarvoLocalFd(const TarvoLocalFd &) = delete;
    TarvoLocalFd &operator=(const TarvoLocalFd &) = delete;
    ~TarvoLocalFd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// The folder a download goes into, open from the moment it was chosen.
class TarvoLocalFolder {
public:
    // None when the path is empty, no folder, or a symbolic link itself.
    static std::shared_ptr<const TarvoLocalFolder> open(const std::string &path);
    const std::string &path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    friend class TarvoLocalTarget;
    TarvoLocalFolder(std::string path, TarvoLocalFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    TarvoLocalFd fd_;
};

// What stands at a target's place.
enum class TarvoLocalKind { Missing, File, Folder, Other };

// What preparing a target did.
enum class TarvoLocalMade { Made, Existed, Refused };

// One object's place below a download's folder: the folder and the names
// that lead from it to the object, each an acceptable stored name.
class TarvoLocalTarget {
public:
    // The place of `name` directly in the folder; none for a name that could
    // lead out of it ("", ".", "..", "/", NUL) or without a folder.
    static std::optional<TarvoLocalTarget> in(std::shared_ptr<const TarvoLocalFolder> folder, const std::string &name);
    // The place of a local path given whole: its parent folder is opened as
    // it stands, its last name is the target. None when the parent cannot be
    // opened or the last name is not acceptable.
    static std::optional<TarvoLocalTarget> forPath(const std::string &path);

    // The place of a name inside this target (a folder).
    std::optional<TarvoLocalTarget> child(const std::string &name) const;

    std::string path() const;
    const std::string &name() const { return names_.back(); }
    const std::shared_ptr<const TarvoLocalFolder> &folder() const { return folder_; }

    // The folder that holds the target, reached from the chosen folder one
    // name at a time without following a link; invalid (errno set) when a
    // step is missing, a link or no folder.
    TarvoLocalFd openParent() const;
    // The target as a folder, reached the same way.
    TarvoLocalFd openFolder() const;

    // What stands there, links not followed; the stat when something does.
    TarvoLocalKind kind(struct stat *st = nullptr) const;
    // A missing folder is made; an existing folder is taken; anything else
    // (a link above all) is refused.
    TarvoLocalMade makeFolder() const;
    // A missing file is made empty; an existing plain file is taken;
    // anything else is refused.
    TarvoLocalMade makeEmptyFile() const;
    // Removes what stands there, a folder with everything in it, never
    // following a link; links inside go as links.
    bool removeAll() const;
    // Removes the target only when it is an empty plain file.
    void removeIfEmptyFile() const;

private:
    TarvoLocalTarget(std::shared_ptr<const TarvoLocalFolder> folder, std::vector<std::string> names)
        : folder_(std::move(folder)), names_(std::move(names))
    {}
    std::shared_ptr<const TarvoLocalFolder> folder_;
    std::vector<std::string> names_;
};

// Opens `name` in the folder `dirfd` as a folder, refusing a link.
TarvoLocalFd TarvoOpenFolderAt(int dirfd, const std::string &name);

// Makes a fresh file `<name>.tmpXXXXXX` in the folder `dirfd` with mode
// 0600: its name in `tempName`, its descriptor returned (invalid, errno
// set, on failure).
TarvoLocalFd TarvoMakeTempFileAt(int dirfd, const std::string &name, std::string &tempName);

#endif
