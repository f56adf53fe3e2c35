// The local side of a transfer, held by descriptors. The folder the user
// chose (for a download) or the folder holding a chosen item (for an
// upload) is opened once, and every folder and file below it is reached
// from that descriptor one name at a time, each step refusing a symbolic
// link. A link planted in the chosen folder, or a folder swapped for a link
// while the transfer waits for the network, then can neither send a stored
// file anywhere else nor bring a file from elsewhere into the storage.
#ifndef TARVO_LOCAL_FOLDER_H
#define TARVO_LOCAL_FOLDER_H

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Which file a name stood for: what stands at the name later is the same
// file only when device and inode agree.
struct TarvoLocalIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    static TarvoLocalIdentity of(const struct stat &st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const TarvoLocalIdentity &) const = default;
};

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
    // The folder the descriptor holds; none when it cannot be read.
    std::optional<TarvoLocalIdentity> identity() const;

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
    // The place of a local path given whole: its parent folder is opened
    // once, refusing a parent that is itself a symbolic link, and its last
    // name is the target. None when the parent cannot be opened that way or
    // the last name is not acceptable.
    static std::optional<TarvoLocalTarget> forPath(const std::string &path);
    // The place of an item the user picked (an upload's chosen file or
    // folder, a row of the local pane): its folder is opened along the path
    // the user went, links on the way included, as the user saw it; the
    // item's own name is never followed. None as for forPath. Items of one
    // folder share its descriptor when given the same `opened` map.
    using OpenedFolders = std::map<std::string, std::shared_ptr<const TarvoLocalFolder>>;
    static std::optional<TarvoLocalTarget> chosenItem(const std::string &path, OpenedFolders *opened = nullptr);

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
    // (a link above all) is refused. What is made is remembered (made()).
    TarvoLocalMade makeFolder();
    // A missing file is made empty; an existing plain file is taken;
    // anything else is refused. What is made is remembered (made()).
    TarvoLocalMade makeEmptyFile();
    // The folder or file this target's own makeFolder or makeEmptyFile
    // made; none when it made nothing.
    const std::optional<TarvoLocalIdentity> &made() const { return made_; }
    // Removes what stands there, a folder with everything in it, never
    // following a link; links inside go as links.
    bool removeAll() const;
    // Removes what this target made, and only while it is as it was made:
    // the very folder, and only while it is empty; the very file, and only
    // while it is still empty. Something renamed into the name meanwhile,
    // or put into the made folder, stays. True when nothing this target
    // made is left at the name.
    bool removeMade() const;
    // Removes the target when it is a plain file for which `same` answers
    // yes (given what stands there, links not followed).
    bool removeFileIf(const std::function<bool(const struct stat &)> &same) const;
    // Removes the target when it is an empty folder.
    bool removeEmptyFolder() const;

private:
    TarvoLocalTarget(std::shared_ptr<const TarvoLocalFolder> folder, std::vector<std::string> names)
        : folder_(std::move(folder)), names_(std::move(names))
    {}
    std::shared_ptr<const TarvoLocalFolder> folder_;
    std::vector<std::string> names_;
    std::optional<TarvoLocalIdentity> made_;
};

// Opens `name` in the folder `dirfd` as a folder, refusing a link.
TarvoLocalFd TarvoOpenFolderAt(int dirfd, const std::string &name);

// Makes a fresh file `<name>.tmpXXXXXX` in the folder `dirfd` with mode
// 0600: its name in `tempName`, its descriptor returned (invalid, errno
// set, on failure).
TarvoLocalFd TarvoMakeTempFileAt(int dirfd, const std::string &name, std::string &tempName);

#endif
