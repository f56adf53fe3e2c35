/*
 * Reaches local files and folders through opened folder descriptors instead of whole paths. A
 * TarvoLocalFolder holds one opened folder, and a TarvoLocalTarget pairs such a folder with a
 * chain of names; each use walks that chain again with openat, and a link or a non-folder anywhere
 * along it stops the walk. When a target creates a folder or an empty file, it records that item's
 * identity in made_. removeMade then deletes the item only while the same identity stands there,
 * so anything put in its place is left alone.
 */
#include "TarvoLocalFolder.h"

#include "TarvoCoreOparations.h"
#include "TarvoLocalPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Read-only, folders only, refusing a link as the last name, and closed across exec.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes `name` in `dirfd`: a folder with its content, anything else as
// it stands. Depth is bounded so a pathological tree cannot exhaust the
// stack or the descriptors.
bool removeAt(int dirfd, const std::string &name, int depth)
{
    struct stat st {};
    // Stats the name itself, not where a link leads; a name that is already gone counts as
    // removed.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Any non-folder is unlinked directly, a link included, so nothing outside the tree is reached
    // through it.
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
    // Past 256 levels the removal gives up and reports failure for this branch.
    if (depth > 256)
        return false;
    TarvoLocalFd folder = TarvoOpenFolderAt(dirfd, name);
    if (!folder.valid())
        return false;
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // a duplicate and folder stays open for the unlinkat calls on the children.
    const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return false;
    DIR *dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return false;
    }
    // All names are gathered and the listing closed before anything is removed, so the folder is
    // not read while it changes and only one listing is open per level.
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..")
            names.push_back(child);
    }
    ::closedir(dir);
    bool ok = true;
    for (const auto &child : names)
        ok = removeAt(folder.get(), child, depth + 1) && ok;
    // The folder itself goes last; this fails if any child is still inside.
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

TarvoLocalFd &TarvoLocalFd::operator=(TarvoLocalFd &&other) noexcept
{
    // The self check keeps a self-move from closing the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

TarvoLocalFd::~TarvoLocalFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int TarvoLocalFd::release()
{
    // Hands the descriptor to the caller; -1 keeps the destructor from closing it.
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

TarvoLocalFd TarvoOpenFolderAt(int dirfd, const std::string &name)
{
    if (!TarvoIsAcceptableStoredName(name)) {
        errno = EINVAL;
        return TarvoLocalFd();
    }
    // O_NOFOLLOW refuses a link as the last name, O_DIRECTORY anything
    // that is not a folder.
    return TarvoLocalFd(::openat(dirfd, name.c_str(), kFolderFlags));
}

TarvoLocalFd TarvoMakeTempFileAt(int dirfd, const std::string &name, std::string &tempName)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string base = name;
    // The base is cut to 200 characters, so a candidate is at most the base, ".tmp" and 6
    // characters: 210 in all.
    if (base.size() > 200)
        base.resize(200);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return TarvoLocalFd();
        std::string candidate = base + ".tmp";
        for (const unsigned char r : random)
            candidate += letters[r % (sizeof letters - 1)];
        // O_EXCL with O_NOFOLLOW never opens an existing file or link. Only a name clash (EEXIST)
        // leads to another try, at most 100 of them; any other error ends the search at once.
        const int fd = ::openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tempName = candidate;
            return TarvoLocalFd(fd);
        }
        if (errno != EEXIST)
            return TarvoLocalFd();
    }
    errno = EEXIST;
    return TarvoLocalFd();
}

std::shared_ptr<const TarvoLocalFolder> TarvoLocalFolder::open(const std::string &path)
{
    if (path.empty())
        return nullptr;
    std::string clean = path;
    // Trailing slashes are dropped but a lone "/" is kept: "/a/b//" becomes "/a/b". An empty path
    // opens nothing.
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    TarvoLocalFd fd(::open(clean.c_str(), kFolderFlags));
    if (!fd.valid())
        return nullptr;
    return std::shared_ptr<const TarvoLocalFolder>(new TarvoLocalFolder(clean, std::move(fd)));
}

std::optional<TarvoLocalIdentity> TarvoLocalFolder::identity() const
{
    struct stat st {};
    // Read from the open descriptor, so it describes the folder that was opened even if its path
    // now names something else.
    if (::fstat(fd_.get(), &st) != 0)
        return std::nullopt;
    return TarvoLocalIdentity::of(st);
}

std::optional<TarvoLocalTarget> TarvoLocalTarget::in(std::shared_ptr<const TarvoLocalFolder> folder,
                                                     const std::string &name)
{
    // A null folder or a name that TarvoIsAcceptableStoredName refuses gives no target.
    if (!folder || !TarvoIsAcceptableStoredName(name))
        return std::nullopt;
    return TarvoLocalTarget(std::move(folder), {name});
}

namespace {

// The parent folder and last name of a path; none when the last name is
// not a plain name.
std::optional<std::pair<std::string, std::string>> splitPath(const std::string &path)
{
    std::string clean = path;
    // The same trimming as in open, so "/a/b/" splits into "/a" and "b".
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    std::string name = tarvo_local_path::lastName(clean);
    if (!TarvoIsAcceptableStoredName(name))
        return std::nullopt;
    return std::make_pair(tarvo_local_path::parent(clean), std::move(name));
}

}  // namespace

std::optional<TarvoLocalTarget> TarvoLocalTarget::forPath(const std::string &path)
{
    // A path whose last name is refused, such as one ending in a name that fails
    // TarvoIsAcceptableStoredName, gives no target.
    const auto split = splitPath(path);
    if (!split)
        return std::nullopt;
    // The folder the path names must be that folder itself, not a link that
    // leads somewhere else.
    auto folder = TarvoLocalFolder::open(split->first);
    if (!folder)
        return std::nullopt;
    return TarvoLocalTarget(std::move(folder), {split->second});
}

std::optional<TarvoLocalTarget> TarvoLocalTarget::chosenItem(const std::string &path, OpenedFolders *opened)
{
    const auto split = splitPath(path);
    if (!split)
        return std::nullopt;
    std::shared_ptr<const TarvoLocalFolder> folder;
    // When a map is given, folders already opened for the same parent path are shared instead of
    // being opened again, and each folder opened here is added to it.
    if (opened)
        if (const auto known = opened->find(split->first); known != opened->end())
            folder = known->second;
    if (!folder) {
        // The way to the item is the user's own: opened as it stands.
        TarvoLocalFd fd(::open(split->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            return std::nullopt;
        folder.reset(new TarvoLocalFolder(split->first, std::move(fd)));
        if (opened)
            (*opened)[split->first] = folder;
    }
    return TarvoLocalTarget(std::move(folder), {split->second});
}

std::optional<TarvoLocalTarget> TarvoLocalTarget::child(const std::string &name) const
{
    if (!TarvoIsAcceptableStoredName(name))
        return std::nullopt;
    auto names = names_;
    names.push_back(name);
    // What this target made is its own; a child starts with nothing made.
    return TarvoLocalTarget(folder_, std::move(names));
}

std::string TarvoLocalTarget::path() const
{
    // Joins the names onto the folder's path as text only; no file system call is made.
    std::string out = folder_->path();
    for (const auto &name : names_)
        out = tarvo_local_path::child(out, name);
    return out;
}

TarvoLocalFd TarvoLocalTarget::openParent() const
{
    // The target's own copy of the folder descriptor, so the walk can replace it without closing
    // the shared folder.
    TarvoLocalFd current(::fcntl(folder_->fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        return current;
    // Every name but the last is opened as a folder in turn; with a single name the result is the
    // folder itself. On failure errno stays as the failing call left it, which kind and removeMade
    // read.
    for (size_t i = 0; i + 1 < names_.size(); ++i) {
        current = TarvoOpenFolderAt(current.get(), names_[i]);
        if (!current.valid())
            return current;
    }
    return current;
}

TarvoLocalFd TarvoLocalTarget::openFolder() const
{
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return parent;
    return TarvoOpenFolderAt(parent.get(), name());
}

TarvoLocalKind TarvoLocalTarget::kind(struct stat *out) const
{
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return errno == ENOENT ? TarvoLocalKind::Missing : TarvoLocalKind::Other;
    struct stat st {};
    // Not following links, so a link reports Other. ENOENT at any step, the walk included, reports
    // Missing.
    if (::fstatat(parent.get(), name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TarvoLocalKind::Missing : TarvoLocalKind::Other;
    if (out)
        *out = st;
    if (S_ISREG(st.st_mode))
        return TarvoLocalKind::File;
    if (S_ISDIR(st.st_mode))
        return TarvoLocalKind::Folder;
    return TarvoLocalKind::Other;
}

TarvoLocalMade TarvoLocalTarget::makeFolder()
{
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return TarvoLocalMade::Refused;
    struct stat st {};
    // made_ is set only when this call created the folder and a later stat confirms a folder. An
    // existing folder gives Existed and leaves made_ alone; anything else already there is
    // Refused. The mode is reduced by the umask.
    if (::mkdirat(parent.get(), name().c_str(), 0777) == 0) {
        if (::fstatat(parent.get(), name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            made_ = TarvoLocalIdentity::of(st);
        return TarvoLocalMade::Made;
    }
    if (errno != EEXIST)
        return TarvoLocalMade::Refused;
    if (::fstatat(parent.get(), name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return TarvoLocalMade::Refused;
    return TarvoLocalMade::Existed;
}

TarvoLocalMade TarvoLocalTarget::makeEmptyFile()
{
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return TarvoLocalMade::Refused;
    struct stat st {};
    // An existing name, a link included, fails with EEXIST. It then counts as Existed only when it
    // is a regular file.
    TarvoLocalFd file(
        ::openat(parent.get(), name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.valid()) {
        if (::fstat(file.get(), &st) == 0)
            made_ = TarvoLocalIdentity::of(st);
        return TarvoLocalMade::Made;
    }
    if (errno != EEXIST)
        return TarvoLocalMade::Refused;
    if (::fstatat(parent.get(), name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return TarvoLocalMade::Refused;
    return TarvoLocalMade::Existed;
}

bool TarvoLocalTarget::removeAll() const
{
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return false;
    return removeAt(parent.get(), name(), 0);
}

bool TarvoLocalTarget::removeMade() const
{
    // Nothing made by this target means nothing to remove, which counts as success.
    if (!made_)
        return true;
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return errno == ENOENT;
    struct stat st {};
    if (::fstatat(parent.get(), name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Comparing identities leaves anything that replaced the made item untouched.
    if (TarvoLocalIdentity::of(st) != *made_)
        return true;  // what stands there now is not ours
    if (S_ISDIR(st.st_mode))
        return ::unlinkat(parent.get(), name().c_str(), AT_REMOVEDIR) == 0;  // only while empty
    // A file is removed only while it is still empty; a made file that now holds data gives false.
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return ::unlinkat(parent.get(), name().c_str(), 0) == 0;
    return false;
}

bool TarvoLocalTarget::removeFileIf(const std::function<bool(const struct stat &)> &same) const
{
    TarvoLocalFd parent = openParent();
    if (!parent.valid())
        return false;
    struct stat st {};
    // Only a regular file the predicate accepts is removed; a missing item, another kind of item
    // or a rejection gives false.
    if (::fstatat(parent.get(), name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !same(st))
        return false;
    return ::unlinkat(parent.get(), name().c_str(), 0) == 0;
}

bool TarvoLocalTarget::removeEmptyFolder() const
{
    TarvoLocalFd parent = openParent();
    // AT_REMOVEDIR refuses a link and a folder that holds anything.
    return parent.valid() && ::unlinkat(parent.get(), name().c_str(), AT_REMOVEDIR) == 0;
}
