// The storage objects as the core's table and tree hold them: every object
// named by an integer object key, each table entry holding its object and
// the index path of its node, and tree nodes that hold only the key.
#ifndef TARVO_CORE_OBJECT_H
#define TARVO_CORE_OBJECT_H

#include "TarvoBoxedOptional.h"
#include "TarvoLocalFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using TarvoObjectKey = uint32_t;
using TarvoDate = std::chrono::system_clock::time_point;

TarvoDate TarvoDateFromSeconds(int64_t secondsSince1970);
int64_t TarvoSecondsFromDate(TarvoDate date);

// Type codes of stored objects; String names a pasteboard text that names
// no stored object.
enum class TarvoObjectType { Root = 0, Vault = 1, Folder = 2, File = 3, String = 4 };
// A type code as stored: 3 and every unknown value above 4 are files.
TarvoObjectType TarvoObjectTypeFromCode(uint32_t code);

// State of the operation on an object.
enum TarvoConnectionStatus : uint32_t {
    TarvoStatusNotRead = 0,
    TarvoStatusInProcess = 1,
    TarvoStatusDone = 2,
    TarvoStatusFailed = 3,
    TarvoStatusLocal = 4,
};

// The operation last started on an object.
enum TarvoLastOperation : uint32_t {
    TarvoOperationNone = 0,
    TarvoOperationUpload = 2,
    TarvoOperationDownload = 3,
    TarvoOperationRead = 4,
    TarvoOperationCreate = 5,
    TarvoOperationRemove = 6,
    TarvoOperationCopy = 7,
    TarvoOperationLocal = 8,
};

// The orders of a folder's children; a code's negative is its descending
// order, and any other code is the name order.
enum TarvoSortCode : int {
    TarvoSortByName = 1,
    TarvoSortByTimeModified = 2,
    TarvoSortBySize = 3,
};

// A position in the tree: child indexes from the root.
class TarvoIndexPath {
public:
    TarvoIndexPath() = default;
    explicit TarvoIndexPath(const std::vector<uint32_t> &indexes) { assign(indexes.data(), indexes.size()); }
    static TarvoIndexPath fromIndexes(std::span<const uint32_t> indexes)
    {
        TarvoIndexPath path;
        path.assign(indexes.data(), indexes.size());
        return path;
    }
    TarvoIndexPath(const TarvoIndexPath &other) { assign(other.data(), other.length_); }
    TarvoIndexPath(TarvoIndexPath &&other) noexcept { take(other); }
    TarvoIndexPath &operator=(const TarvoIndexPath &other)
    {
        if (this != &other)
            assign(other.data(), other.length_);
        return *this;
    }
    TarvoIndexPath &operator=(TarvoIndexPath &&other) noexcept
    {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~TarvoIndexPath() { release(); }

    std::span<const uint32_t> indexes() const { return std::span<const uint32_t>(data(), length_); }
    size_t length() const { return length_; }
    // True when this path lies below other, or equals it.
    bool isDescendantOfIndexPath(const TarvoIndexPath &other) const;
    std::string text() const;
    // "" for the empty path, else the positions joined by "." (0.3.12).
    std::string indexPathString() const;
    bool operator==(const TarvoIndexPath &other) const
    {
        const auto a = indexes(), b = other.indexes();
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    // Every object of the table has a path, and a listing of many entries
    // writes as many: the paths of a usual tree fit in place, so an entry
    // costs no allocation and its path only 32 bytes. A deeper path lives
    // on the heap, its address kept in the bytes the levels would use.
    static constexpr size_t kInline = 7;
    bool deep() const { return length_ > kInline; }
    uint32_t *heap() const
    {
        uint32_t *indexes;
        std::memcpy(&indexes, &inline_[1], sizeof indexes);
        return indexes;
    }
    void setHeap(uint32_t *indexes) { std::memcpy(&inline_[1], &indexes, sizeof indexes); }
    const uint32_t *data() const { return deep() ? heap() : inline_; }
    void release()
    {
        if (deep())
            delete[] heap();
        length_ = 0;
    }
    void assign(const uint32_t *indexes, size_t length)
    {
        if (length > kInline) {
            // Copied before the old levels go: indexes may be this path's own.
            auto *copy = new uint32_t[length];
            std::copy(indexes, indexes + length, copy);
            release();
            length_ = static_cast<uint32_t>(length);
            setHeap(copy);
        } else {
            uint32_t levels[kInline];
            std::copy(indexes, indexes + length, levels);
            release();
            std::copy(levels, levels + length, inline_);
            length_ = static_cast<uint32_t>(length);
        }
    }
    // Takes other's levels and leaves it empty.
    void take(TarvoIndexPath &other) noexcept
    {
        length_ = other.length_;
        std::copy(other.inline_, other.inline_ + kInline, inline_);
        other.length_ = 0;
    }
    uint32_t length_ = 0;
    uint32_t inline_[kInline] = {};
};
static_assert(sizeof(TarvoIndexPath) == 32);

struct TarvoDirInfo;

// Everything known about one stored object (or one local object made from
// the pasteboard or the disk, which never enters the table).
class TarvoCoreObject {
public:
    // Takes the next object ID of the core and the core's current history
    // ID; an empty name becomes "qzm"; the hidden flag follows the name.
    TarvoCoreObject(TarvoObjectType type, std::string name);
    static std::shared_ptr<TarvoCoreObject> tarvoCoreObjectWithType(TarvoObjectType type,
                                                                    std::optional<std::string> name);
    // The same from a type code as stored (TarvoObjectTypeFromCode).
    static std::shared_ptr<TarvoCoreObject> tarvoCoreObjectWithType(uint32_t type, std::optional<std::string> name);
    // The core object of a key through the table (0 names the root).
    static std::shared_ptr<TarvoCoreObject> objectForKey(std::optional<TarvoObjectKey> key);

    TarvoObjectKey key() const { return key_; }
    TarvoObjectKey objectID() const { return key_; }
    uint32_t historyID() const { return historyID_; }
    void setHistoryID(uint32_t id) { historyID_ = id; }
    TarvoObjectType type() const { return type_; }
    void setType(TarvoObjectType type) { type_ = type; }
    const std::string &name() const { return name_; }
    // A new name can move the object within its folder's order: every
    // folder sorts its children afresh at its next renumbering.
    void setName(std::string name);

    bool isRoot() const { return type_ == TarvoObjectType::Root; }
    bool isVault() const { return type_ == TarvoObjectType::Vault; }
    bool isFolder() const { return type_ < TarvoObjectType::File; }
    bool isFile() const { return type_ == TarvoObjectType::File; }
    bool isString() const { return type_ == TarvoObjectType::String; }
    bool isHidden() const { return hidden; }
    bool isInProcess() const { return connectionStatus == TarvoStatusInProcess; }
    bool isUnknownFolder() const
    {
        return isFolder() && (connectionStatus == TarvoStatusNotRead || connectionStatus == TarvoStatusFailed);
    }
    // An unread folder, shown with the black icon. hasChildren: the object's
    // node has children.
    bool isBlackFolder(bool hasChildren) const;
    // -1 while the size is not known yet, else sizeEncrypted.
    int64_t sizeObj() const;
    std::string sizeStr() const;
    std::string sizeStrFull() const;
    // Takes size and times from a listing entry; logs when something changed.
    void refreshFromDirInfo(const TarvoDirInfo &info);
    // Hidden: the name begins with "." or with "~.".
    void setHiddenFlag();
    bool checkFileURL() const;
    // Keeps only the local copies whose files still exist; true when any is left.
    bool checkMetaDataURL();
    std::optional<std::string> fileURLPath() const { return fileURL; }
    std::optional<std::string> getURLPath() const;
    std::optional<std::string> metaDataURLString() const;
    void copyURLFrom(const TarvoCoreObject *other);

    // A listing of many entries makes as many objects, so the fields are
    // laid out without gaps and the rarely set ones (pending operations,
    // local copies) kept out of line until set.
    uint32_t countFolders = 0;
    uint32_t connectionStatus = TarvoStatusNotRead;
    uint32_t lastOperation = TarvoOperationNone;
    int32_t tag = 0;
    double connectionProgress = 0;
    uint64_t sizeEncrypted = 0;
    TarvoDate timeCreated;
    TarvoDate timeModified;
    TarvoBoxedOptional<std::string> sourcePath;
    TarvoBoxedOptional<std::string> targetName;
    TarvoBoxedOptional<std::string> mimicOP;
    TarvoBoxedOptional<std::string> fileURL;  // a local path
    // Where a download writes the object, reached by descriptors from the
    // folder the user chose; taken only while its path is still fileURL.
    TarvoBoxedOptional<TarvoLocalTarget> localTarget;
    TarvoBoxedOptional<std::vector<std::string>> metadataURL;
    bool fullRead = false;
    bool hidden = false;
    bool preExist = false;

private:
    TarvoObjectKey key_;
    uint32_t historyID_;
    TarvoObjectType type_;
    std::string name_;
};

class TarvoTreeNode;

// One entry of the core's object table.
struct TarvoHashObject {
    std::shared_ptr<TarvoCoreObject> object;
    std::optional<TarvoIndexPath> indexPath;

    // Makes a core object and stores its entry in the core's table (nothing
    // is stored while there is no table); returns the object.
    static std::shared_ptr<TarvoCoreObject> objectWithType_name(TarvoObjectType type, std::optional<std::string> name);
    // The node at the entry's index path below the root; the root itself for
    // an entry without index path whose object is named "/".
    std::shared_ptr<TarvoTreeNode> treeNode() const;
    std::string indexPathString() const { return indexPath ? indexPath->indexPathString() : std::string(); }
};

// A node of the storage tree: the key of its object (every value is read
// through the core's table), its children and two extra child orders. A
// node made from the pasteboard or the disk holds its local object itself
// and never enters the table. The tree belongs to the main thread.
class TarvoTreeNode : public std::enable_shared_from_this<TarvoTreeNode> {
public:
    explicit TarvoTreeNode(TarvoObjectKey key) : key_(key) {}
    TarvoObjectKey representedKey() const { return key_; }
    std::shared_ptr<TarvoTreeNode> parentNode() const { return parent_.lock(); }
    const std::vector<std::shared_ptr<TarvoTreeNode>> &childNodes() const { return children_; }
    void addChild(const std::shared_ptr<TarvoTreeNode> &child);
    // Room for this many more children, so a listing of many entries grows
    // the child array once.
    void reserveChildren(size_t more) { children_.reserve(children_.size() + more); }
    void removeAllChildren();
    TarvoIndexPath indexPath() const;

    // ---- creation and lookup ----
    // A new node with a new core object and table entry; not yet in the tree.
    static std::shared_ptr<TarvoTreeNode> tarvoTreeNodeWithType(TarvoObjectType type, std::optional<std::string> name);
    // The same from a type code as stored (TarvoObjectTypeFromCode).
    static std::shared_ptr<TarvoTreeNode> tarvoTreeNodeWithType(uint32_t type, std::optional<std::string> name);
    // A node for a local object, outside the tree and the table.
    static std::shared_ptr<TarvoTreeNode> localNode(std::shared_ptr<TarvoCoreObject> object);
    static std::shared_ptr<TarvoTreeNode> objectForKey(std::optional<TarvoObjectKey> key);
    // "/" is the root; one trailing "/" is allowed; an empty component or a
    // missing name gives none.
    static std::shared_ptr<TarvoTreeNode> objectForPath(const std::optional<std::string> &path);
    std::shared_ptr<TarvoCoreObject> coreObject() const;
    std::optional<TarvoObjectKey> key() const;
    TarvoHashObject *hashObject() const;
    std::shared_ptr<TarvoTreeNode> findChildNodeByName(const std::optional<std::string> &name) const;

    // ---- what the object is: vault, root, folder, file, hidden, in process ----
    bool isVault() const;
    bool isRoot() const;
    bool isFolder() const;
    bool isFile() const;
    bool isHidden() const;
    bool isInProcess() const;
    bool isBlackFolder() const;
    bool isUnknownFolder() const;
    bool hasSubFolders() const;
    bool hasSubSubFolders() const;
    bool isEditable() const;
    // Bytes below the node; -1 as soon as one size is not known.
    int64_t fullSize() const;

    // ---- adding and removing ----
    bool addNode(const std::shared_ptr<TarvoTreeNode> &child);
    // Whether the folder already holds a name: found by searching its
    // children, or told by a caller that checked a whole batch at once.
    enum class NameInFolder { Search, Free, Taken };
    // Adds a node for a listing entry. With renumber false the caller runs
    // fillIndexPath once after a batch of entries; a batch tells whether
    // each name is free, which replaces the search of the children.
    std::shared_ptr<TarvoTreeNode> addChildNodeFromDirInfo(const TarvoDirInfo &info, bool renumber = true,
                                                           NameInFolder name = NameInFolder::Search);
    // The same for an entry that is not read again: its name moves into the
    // new object, so a listing of many entries copies none of its names.
    std::shared_ptr<TarvoTreeNode> addChildNodeFromDirInfo(TarvoDirInfo &&info, bool renumber = true,
                                                           NameInFolder name = NameInFolder::Search);
    void unmimicPath();
    bool removeNode(const std::shared_ptr<TarvoTreeNode> &child);
    bool removeAllSubNodes();
    static bool removeAllSubNodes_force(const std::vector<std::shared_ptr<TarvoTreeNode>> &nodes, bool force);
    bool forceToRemoveAllSubNodes(bool force);
    bool detachNodeFromParent();
    // Takes the given children (whose own children are already gone) out
    // of the tree and the table in one pass; the caller renumbers once.
    void removeChildNodes(const std::vector<std::shared_ptr<TarvoTreeNode>> &children);
    void fillIndexPath();
    void rebuildChildArray();

    // ---- orders, index paths, paths ----
    // code: a TarvoSortCode, or its negative for the reversed order.
    std::shared_ptr<TarvoTreeNode> childNodeAtIndex_sortedBy(int64_t row, int64_t code) const;
    std::string indexPathString() const { return indexPath().indexPathString(); }
    bool isDescendantOfIndexPath(const std::optional<TarvoIndexPath> &other) const;
    bool isDescendantOf(const std::shared_ptr<TarvoTreeNode> &other) const;
    bool isLocatedInTrash() const;
    std::string path() const;
    std::string createPathWithChildName(const std::string &name) const;
    std::optional<std::string> pathByIndexPath(const std::optional<TarvoIndexPath> &indexPath) const;
    std::optional<std::string> getUntakenNameWith(const std::optional<std::string> &name) const;

    // Whether hidden children sort among the others (the user's choice).
    static void setShowHiddenItems(bool show);
    static bool showHiddenItems();
    // Something that decides the name order changed (a name, a hidden flag
    // or the hidden choice): every folder sorts afresh at its next
    // renumbering.
    static void invalidateOrders();

    // The time and size orders as name-order positions; made at the first
    // read after a renumbering (folders of two or more children). Held
    // apart, so a node whose orders were never read (every leaf) carries
    // only two empty pointers.
    mutable std::unique_ptr<std::vector<uint32_t>> indexesTimeModified;
    mutable std::unique_ptr<std::vector<uint32_t>> indexesSize;

private:
    // Adds a node for the entry, whose name is given apart (copied or moved).
    std::shared_ptr<TarvoTreeNode> addChildNodeNamed(const TarvoDirInfo &info, std::string name, bool renumber,
                                                     NameInFolder inFolder);
    void rebuildChildArrayAt(const TarvoIndexPath &ownPath);
    void fillIndexPathAt(const TarvoIndexPath &ownPath);
    // Brings the order and the index paths up to date after a few single
    // adds and removes since the last full sort, touching only the children
    // from the first changed position on; false when a full sort is due.
    bool renumberIncrementally(const TarvoIndexPath &ownPath);
    void rebuildOtherOrders() const;
    void eraseChildAt(size_t index);
    void collectSubKeys(std::vector<TarvoObjectKey> &keys) const;

    TarvoObjectKey key_;
    // Set for a node outside the table: its object (or none) is held here.
    // Kept apart, so every node of the tree carries one pointer for it.
    std::unique_ptr<std::shared_ptr<TarvoCoreObject>> local_;
    std::weak_ptr<TarvoTreeNode> parent_;
    std::vector<std::shared_ptr<TarvoTreeNode>> children_;
    // The last full sort of a folder of two or more children: children
    // [0, sortedCount) are in order and children added later wait behind
    // them; positions from dirtyFrom on moved. generation and at tell
    // whether that sort still holds (names and the hidden choice unchanged)
    // at the same place. None while no such sort holds: a leaf, the large
    // majority of nodes, carries only the empty pointer.
    struct SortState {
        size_t sortedCount = 0;
        size_t dirtyFrom = 0;
        uint64_t generation = 0;
        TarvoIndexPath at;
    };
    std::unique_ptr<SortState> sorted_;

    // Children by name, built at the first lookup and kept up by adds, so a
    // folder of many children is not searched child by child for each name.
    // A hit is checked against the child's current name and parent; a miss
    // is trusted only when no object took that name since the index was
    // last brought up to date (renames are noted by the core objects).
    struct NameIndex {
        std::unordered_map<std::string, std::weak_ptr<TarvoTreeNode>> nodes;
        uint64_t renamesSeen = 0;
    };
    mutable std::unique_ptr<NameIndex> byName_;
    void buildNameIndex() const;
    std::shared_ptr<TarvoTreeNode> scanChildrenForName(const std::string &name) const;

public:
    // Called by a core object that takes a new name.
    static void noteRename(const std::string &newName);
};
using TarvoTreeNodePtr = std::shared_ptr<TarvoTreeNode>;

// The type codes of a storage library listing entry.
enum : int32_t { TarvoListedFile = 0, TarvoListedFolder = 1 };

// One entry of a storage listing as the application keeps it: its type is
// the library's code, or one of TarvoObjectType's.
struct TarvoDirInfo {
    TarvoDirInfo(std::string name, int32_t type, uint64_t size) : name(std::move(name)), type(type), size(size) {}
    // An entry with the application's type codes: Folder for a non-zero
    // type, File for 0.
    static TarvoDirInfo initWithName_type_size(std::string name, int32_t type, uint64_t size);
    // The listing's type as an object type (0 or File: a file; else a folder).
    TarvoObjectType objectType() const
    {
        return (type == TarvoListedFile || type == static_cast<int32_t>(TarvoObjectType::File))
            ? TarvoObjectType::File
            : TarvoObjectType::Folder;
    }
    // Takes both times and the size only when both times are at least 2.
    void setTime(int64_t created, int64_t modified, uint64_t newSize);
    // "LL/dd/yyyy hh:mm a" in local time.
    static std::string dateStr(TarvoDate date);
    static std::string sizeStr_longStyle(uint64_t size, bool longStyle);
    // The short size text for a sentence ("2.3 MB"): without the blanks
    // that align it in a column.
    static std::string sizeStr_inText(uint64_t size);
    static TarvoDate dateMonthAgo(int months);

    std::string name;
    int32_t type;   // as delivered: 0 file, 1 folder (the library's codes), or 2 folder, 3 file
    uint64_t size;  // bytes
    std::optional<TarvoDate> timeCreated;
    std::optional<TarvoDate> timeModified;
};

// One entry of a vault's history as the bridge delivers it; the history
// window's model makes a record of its own (halvane::history::
// TarvoHistoryRecord) of each.
struct TarvoHistoryEntry {
    uint32_t record = 0;  // position in the reply, from 0
    std::string path;
    int32_t operation = 0;  // the application's history code
    TarvoDate date;
    uint64_t size = 0;  // bytes, 64 bits wide
};

#endif
