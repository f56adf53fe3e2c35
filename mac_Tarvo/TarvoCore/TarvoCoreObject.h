// The storage objects as the core's table and tree hold them: every object
// named by an integer object key, each table entry holding its object and
// the index path of its node, and tree nodes that hold only the key.
#ifndef TARVO_CORE_OBJECT_H
#define TARVO_CORE_OBJECT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using TarvoObjectKey = uint32_t;
using TarvoDate = std::chrono::system_clock::time_point;

TarvoDate TarvoDateFromSeconds(int64_t secondsSince1970);
int64_t TarvoSecondsFromDate(TarvoDate date);

enum class TarvoObjectType { Root, Vault, Folder, File };

// A position in the tree: child indexes from the root.
class TarvoIndexPath {
public:
    TarvoIndexPath() = default;
    explicit TarvoIndexPath(std::vector<uint32_t> indexes) : indexes_(std::move(indexes)) {}
    const std::vector<uint32_t> &indexes() const { return indexes_; }
    size_t length() const { return indexes_.size(); }
    // True when this path lies below other, or equals it.
    bool isDescendantOfIndexPath(const TarvoIndexPath &other) const;
    std::string text() const;
    bool operator==(const TarvoIndexPath &) const = default;

private:
    std::vector<uint32_t> indexes_;
};

class TarvoCoreObject {
public:
    // Takes the next object ID of the core and the core's current history ID.
    TarvoCoreObject(TarvoObjectType type, std::string name);
    TarvoObjectKey key() const { return key_; }
    uint32_t historyID() const { return historyID_; }
    TarvoObjectType type() const { return type_; }
    const std::string &name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

private:
    TarvoObjectKey key_;
    uint32_t historyID_;
    TarvoObjectType type_;
    std::string name_;
};

// One entry of the core's object table.
struct TarvoHashObject {
    std::shared_ptr<TarvoCoreObject> object;
    std::optional<TarvoIndexPath> indexPath;
};

// A node of the storage tree: the key of its object and its children.
class TarvoTreeNode : public std::enable_shared_from_this<TarvoTreeNode> {
public:
    explicit TarvoTreeNode(TarvoObjectKey key) : key_(key) {}
    TarvoObjectKey representedKey() const { return key_; }
    std::shared_ptr<TarvoTreeNode> parentNode() const { return parent_.lock(); }
    const std::vector<std::shared_ptr<TarvoTreeNode>> &childNodes() const { return children_; }
    void addChild(const std::shared_ptr<TarvoTreeNode> &child);
    void removeAllChildren();
    TarvoIndexPath indexPath() const;

private:
    TarvoObjectKey key_;
    std::weak_ptr<TarvoTreeNode> parent_;
    std::vector<std::shared_ptr<TarvoTreeNode>> children_;
};
using TarvoTreeNodePtr = std::shared_ptr<TarvoTreeNode>;

// One entry of a storage listing as the application keeps it.
struct TarvoDirInfo {
    TarvoDirInfo(std::string name, int32_t type, uint64_t size) : name(std::move(name)), type(type), size(size) {}
    std::string name;
    int32_t type;   // 0 file, 1 folder
    uint64_t size;  // bytes
    std::optional<TarvoDate> timeCreated;
    std::optional<TarvoDate> timeModified;
};

// One record of a vault's history as the bridge delivers it.
struct TarvoHistoryRecord {
    uint32_t record = 0;      // position in the reply, from 0
    std::string path;
    int32_t operation = 0;    // the application's history code
    TarvoDate date;
    uint64_t size = 0;        // bytes, 64 bits wide
};

#endif
