/*
 * Turns local paths into file values read with stat, lists a folder's entries as full paths with
 * folders before files, and keeps a tree of nodes whose children mirror those listings. A listing
 * is ordered by TarvoLocalPathLess, and checkAllFileObjectSubnodes relies on that order to merge
 * new entries into the surviving children without re-sorting them. Hidden names are left out or
 * shown according to one process-wide flag. Each node links to its children with shared pointers
 * and back to its parent with a weak pointer, which adopt sets and removal clears.
 */
#include "TarvoFileObject.h"

#include "TarvoLocalPath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace {

// Shared by every listing; allSubnodes reads it once, so one listing never mixes both settings.
std::atomic<bool> showHidden{false};

// Only ASCII A to Z are folded, for example 'A' (65) becomes 'a' (97); bytes from 128 up are
// compared as they are, so non-ASCII letters keep their case.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Compares folded bytes up to the shorter length, then puts the shorter string first: "ABd"
// against "abc" gives 1 at the last byte, and "ab" against "ABC" gives -1 by length.
int compareFolded(const std::string &a, const std::string &b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = fold(static_cast<unsigned char>(a[i]));
        const unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return 0;
}

bool isHiddenName(const char *name) { return name[0] == '.' || name[0] == '$'; }

}  // namespace

// Ties between names that differ only in case fall back to the raw bytes ("A" before "a"), so two
// distinct paths never compare equal and std::sort gets a strict order.
bool TarvoLocalPathLess(const std::string &a, const std::string &b)
{
    const int c = compareFolded(a, b);
    return c != 0 ? c < 0 : a < b;
}

void TarvoFileObject::setShowHiddenItems(bool show) { showHidden = show; }
bool TarvoFileObject::showHiddenItems() { return showHidden; }

std::shared_ptr<TarvoFileObject> TarvoFileObject::objectWithFilePath(const std::string &path)
{
    // A path with an embedded NUL would be cut short at c_str(), so it is refused.
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    auto object = std::make_shared<TarvoFileObject>();
    object->path_ = path;
    // Trailing slashes are trimmed but a lone "/" is kept: "/tmp//" becomes "/tmp".
    while (object->path_.size() > 1 && object->path_.back() == '/')
        object->path_.pop_back();
    struct stat st {};
    // stat follows links, so a link takes its target's type; when stat fails the object keeps the
    // default file type with no time, size or identity.
    if (::stat(object->path_.c_str(), &st) == 0) {
        object->type = S_ISDIR(st.st_mode) ? TypeFolder : TypeFile;
        // Whole seconds plus the nanosecond part, so sub-second changes still alter the time.
        object->timeModified = TarvoDate(std::chrono::seconds(st.st_mtim.tv_sec)) +
            std::chrono::duration_cast<TarvoDate::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        object->fileSize = int64_t(st.st_size);
        object->identity = TarvoLocalIdentity::of(st);
    }
    return object;
}

std::string TarvoFileObject::name() const
{
    // The root folder is shown by its path.
    if (path_ == "/")
        return path_;
    return tarvo_local_path::lastName(path_);
}

std::string TarvoFileObject::sizeStr() const
{
    if (type == TypeFolder || !fileSize)
        return {};
    if (*fileSize < 0)
        return "??";
    return TarvoDirInfo::sizeStr_longStyle(uint64_t(*fileSize), false);
}

std::optional<std::string> TarvoFileObject::newFolderName() const
{
    if (path_.empty() || isFile())
        return std::nullopt;
    // lstat does not follow links, so a name held by a broken link still counts as taken.
    const auto taken = [this](const std::string &name) {
        struct stat st {};
        return ::lstat(tarvo_local_path::child(path_, name).c_str(), &st) == 0;
    };
    const std::string base = "New Folder";
    if (!taken(base))
        return base;
    // Counts up from 1 and returns at the first free name; the loop has no upper bound.
    for (int i = 1;; ++i) {
        std::string candidate = base + " " + std::to_string(i);
        if (!taken(candidate))
            return candidate;
    }
}

std::optional<std::vector<std::string>> TarvoFileObject::allSubnodes() const
{
    DIR *dir = ::opendir(path_.c_str());
    if (!dir)
        return std::nullopt;
    const bool hidden = showHidden;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (!hidden && isHiddenName(name))
            continue;
        std::string full = tarvo_local_path::child(path_, name);
        bool folder = false;
        // Entries reported as folders need no further call; any other known d_type counts as a
        // file without a stat.
        if (entry->d_type == DT_DIR) {
            folder = true;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // The type behind a link (or an unknown type) needs the entry itself;
            // a link to nothing is no entry.
            struct stat st {};
            if (::stat(full.c_str(), &st) != 0)
                continue;
            folder = S_ISDIR(st.st_mode);
        }
        (folder ? folders : files).push_back(std::move(full));
    }
    ::closedir(dir);
    // An unreadable folder and one with nothing to show give the same empty answer.
    if (folders.empty() && files.empty())
        return std::nullopt;
    std::sort(folders.begin(), folders.end(), TarvoLocalPathLess);
    std::sort(files.begin(), files.end(), TarvoLocalPathLess);
    // The folders vector becomes the result, with the files appended after the folders.
    folders.reserve(folders.size() + files.size());
    std::move(files.begin(), files.end(), std::back_inserter(folders));
    return folders;
}

TarvoFileNode::Ptr TarvoFileNode::nodeWithFilePath(const std::string &path)
{
    auto object = TarvoFileObject::objectWithFilePath(path);
    if (!object)
        return nullptr;
    return std::make_shared<TarvoFileNode>(std::move(object));
}

int TarvoFileNode::indexInParent() const
{
    // Matched by pointer identity, in a linear pass over the parent's children.
    const auto parent = parentNode();
    if (!parent)
        return -1;
    const auto &siblings = parent->children_;
    for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i].get() == this)
            return int(i);
    return -1;
}

// Only sets the back link; the caller pushes the child into children_.
void TarvoFileNode::adopt(const Ptr &child) { child->parent_ = weak_from_this(); }

void TarvoFileNode::removeAllChildren()
{
    // Detached children then report no parent, even while something else still holds them.
    for (const auto &child : children_)
        child->parent_.reset();
    children_.clear();
}

// When the listing fails or is empty the old children are left untouched, unlike
// checkAllFileObjectSubnodes, which clears them.
void TarvoFileNode::addAllFileObjectSubnodes()
{
    if (!object_ || object_->path().empty())
        return;
    const auto listing = object_->allSubnodes();
    if (!listing)
        return;
    removeAllChildren();
    children_.reserve(listing->size());
    for (const auto &path : *listing) {
        if (auto node = nodeWithFilePath(path)) {
            adopt(node);
            children_.push_back(std::move(node));
        }
    }
}

void TarvoFileNode::checkAllFileObjectSubnodes()
{
    if (children_.empty()) {
        addAllFileObjectSubnodes();
        return;
    }
    // An empty or failed listing clears every child.
    const auto listing = (object_ && !object_->path().empty()) ? object_->allSubnodes() : std::nullopt;
    if (!listing) {
        removeAllChildren();
        return;
    }
    // Paths not yet matched; each kept child erases its own, so whatever is left at the end is
    // new.
    std::unordered_set<std::string> fresh(listing->begin(), listing->end());
    std::vector<Ptr> kept;
    kept.reserve(children_.size());
    for (auto &child : children_) {
        const auto found = child->object_ ? fresh.find(child->object_->path()) : fresh.end();
        // An entry that stays is read again: a file written since (a
        // download over it, or into the empty file made for it) shows its
        // size and date now. One whose kind changed is taken as new.
        auto now = found != fresh.end() ? TarvoFileObject::objectWithFilePath(*found) : nullptr;
        if (now && now->type == child->object_->type) {
            fresh.erase(found);
            child->object_ = std::move(now);
            kept.push_back(std::move(child));
        } else if (child) {
            child->parent_.reset();
        }
    }
    if (fresh.empty()) {
        children_ = std::move(kept);
        return;
    }
    // The new entries in listing order (folders first, each group ordered),
    // merged into the kept children so that folders stay before files and
    // each group keeps its order.
    std::vector<Ptr> added;
    added.reserve(fresh.size());
    // Walking the listing rather than the set keeps the new entries in listing order.
    for (const auto &path : *listing)
        if (fresh.count(path))
            if (auto node = nodeWithFilePath(path)) {
                adopt(node);
                added.push_back(std::move(node));
            }
    const auto isFileNode = [](const Ptr &n) { return n->object_ && n->object_->isFile(); };
    std::vector<Ptr> merged;
    merged.reserve(kept.size() + added.size());
    // Example: kept folders a, c and file x; added folder b and file w. Folders give a, b, then c;
    // files compare w before x, giving a, b, c, w, x.
    size_t k = 0;
    size_t a = 0;
    // Folders: a new folder goes before the first kept child that is a file
    // or whose path is greater.
    while (a < added.size() && !isFileNode(added[a])) {
        while (k < kept.size() && !isFileNode(kept[k]) &&
               !TarvoLocalPathLess(added[a]->object_->path(), kept[k]->object_->path()))
            merged.push_back(std::move(kept[k++]));
        merged.push_back(std::move(added[a++]));
    }
    // The remaining kept folders, then files merged among the kept files.
    while (k < kept.size() && !isFileNode(kept[k]))
        merged.push_back(std::move(kept[k++]));
    while (a < added.size()) {
        // A new file goes before the first kept child whose path is greater; every kept folder was
        // already placed, so only files are compared here.
        while (k < kept.size() && !TarvoLocalPathLess(added[a]->object_->path(), kept[k]->object_->path()))
            merged.push_back(std::move(kept[k++]));
        merged.push_back(std::move(added[a++]));
    }
    while (k < kept.size())
        merged.push_back(std::move(kept[k++]));
    children_ = std::move(merged);
}

// A linear scan with exact, case-sensitive comparison; the first of any duplicates wins.
TarvoFileNode::Ptr TarvoFileNode::findNodeWithName(const std::string &name) const
{
    for (const auto &child : children_)
        if (child->object_ && child->object_->name() == name)
            return child;
    return nullptr;
}
