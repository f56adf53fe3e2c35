// Local files and folders as the local pane and uploads see them: one value
// per entry of the disk, and a tree of nodes over them whose children are
// read from the disk and brought up to date without rebuilding the tree.
#ifndef TARVO_FILE_OBJECT_H
#define TARVO_FILE_OBJECT_H

#include "TarvoCoreObject.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TarvoFileObject {
public:
    enum : uint32_t { TypeFolder = 1, TypeFile = 2 };

    // None for an empty path or one that cannot name a local file; else the
    // entry's type, modification time and size as the file system gives them
    // (a path that does not exist is taken as a file without time or size).
    static std::shared_ptr<TarvoFileObject> objectWithFilePath(const std::string &path);

    bool isFile() const { return type == TypeFile; }
    const std::string &path() const { return path_; }
    // The last component of the path ("/" for the root folder).
    std::string name() const;
    // "" for folders and a missing size, "??" for a negative one, else the
    // short size text of stored objects.
    std::string sizeStr() const;
    // The first of "New Folder", "New Folder 1", "New Folder 2", ... that no
    // entry of this folder has; none for a file.
    std::optional<std::string> newFolderName() const;
    // The folder's entries as full paths: folders first, then the rest, each
    // group in case-insensitive order; hidden names ("." or "$" first) only
    // while hidden items are shown; entries that do not exist (a broken
    // link) are left out. None when nothing is left or for no folder.
    std::optional<std::vector<std::string>> allSubnodes() const;

    // Whether listings show hidden names (the user's choice).
    static void setShowHiddenItems(bool show);
    static bool showHiddenItems();

    uint32_t type = TypeFile;
    std::optional<TarvoDate> timeModified;
    std::optional<int64_t> fileSize;
    // Which file or folder the path reached when the object was made.
    std::optional<TarvoLocalIdentity> identity;

private:
    std::string path_;
};

// The order of local paths: case-insensitive, ties by the bytes.
bool TarvoLocalPathLess(const std::string &a, const std::string &b);

// A node of the local tree: its file object, its children and whether the
// pane shows it expanded. The tree belongs to the main thread.
class TarvoFileNode : public std::enable_shared_from_this<TarvoFileNode> {
public:
    using Ptr = std::shared_ptr<TarvoFileNode>;

    // None when the file object cannot be made.
    static Ptr nodeWithFilePath(const std::string &path);
    explicit TarvoFileNode(std::shared_ptr<TarvoFileObject> object) : object_(std::move(object)) {}

    const std::shared_ptr<TarvoFileObject> &fileObject() const { return object_; }
    bool isfileObject() const { return object_ != nullptr; }
    Ptr parentNode() const { return parent_.lock(); }
    const std::vector<Ptr> &childNodes() const { return children_; }
    // The position among the parent's children; -1 without parent.
    int indexInParent() const;

    // Replaces the children by one node per listed entry.
    void addAllFileObjectSubnodes();
    // Brings the children in line with the disk: vanished entries leave, new
    // ones are inserted in order; children that stay keep their nodes, their
    // expansion and their own children, and show their entry as it is now
    // (an entry whose kind changed comes back as a new node).
    void checkAllFileObjectSubnodes();
    void removeAllChildren();
    // The first child whose name equals name exactly.
    Ptr findNodeWithName(const std::string &name) const;

    bool expanded = false;

private:
    void adopt(const Ptr &child);

    std::shared_ptr<TarvoFileObject> object_;
    std::weak_ptr<TarvoFileNode> parent_;
    std::vector<Ptr> children_;
};

#endif
