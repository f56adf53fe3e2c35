// What the windows ask of the core's storage operations: reads, renames,
// deletes, trash, transfers and folder creation. One interface for every
// pane (the storage pane, the local pane, the folder tree), their drops and
// the files view's commands, so that a menu command and the drop doing the
// same work take the same road to the core. The application uses the core's
// operations; tests put one recording double in their place.
#ifndef TARVO_COMMAND_OPERATIONS_H
#define TARVO_COMMAND_OPERATIONS_H

#include "TarvoCoreObject.h"
#include "TarvoCoreOperationInfo.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using TarvoSenderPtr = std::shared_ptr<TarvoCoreOperationsCallBacks>;

class TarvoCommandOperations {
public:
    virtual ~TarvoCommandOperations() = default;
    virtual void readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread, bool full,
                             const std::optional<std::string> &notification, std::function<void()> post);
    virtual void readFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                            const std::optional<std::string> &notification, std::function<void()> perform);
    virtual void fileInfo(const TarvoTreeNodePtr &node);
    virtual void rename(const TarvoTreeNodePtr &node, const std::string &newName, const TarvoSenderPtr &sender);
    virtual void deleteObjects(const std::vector<TarvoObjectKey> &keys);
    virtual void deleteNode(const TarvoTreeNodePtr &node);
    virtual void trash(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender);
    virtual void untrash(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender);
    virtual void emptyFolder(const TarvoTreeNodePtr &folder);
    virtual void copyMove(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &folder,
                          const TarvoSenderPtr &sender, bool move);
    virtual void upload(const std::vector<std::string> &paths, const TarvoTreeNodePtr &folder,
                        const TarvoSenderPtr &sender, bool move);
    virtual void download(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender, bool move);
    virtual void createFolder(const std::string &path, const TarvoSenderPtr &sender);
    virtual void cleanupVault(const TarvoTreeNodePtr &vault, std::function<void()> post);
    virtual void rejectProcess(TarvoObjectKey key);
    virtual size_t numProcesses();
    virtual bool isConnected();
    // A setting of the application (empty when unset): the drops' default
    // actions.
    virtual std::string setting(const std::string &key);

    static TarvoCommandOperations &standard();
};

// A controller as an operation's sender: the operations keep the pointer,
// the controller lets go of it when it goes.
class TarvoCallbackProxy : public TarvoCoreOperationsCallBacks {
public:
    explicit TarvoCallbackProxy(TarvoCoreOperationsCallBacks *target) : target_(target) {}
    void detach() { target_ = nullptr; }
    TarvoCoreOperationsCallBacks *target() const { return target_; }
    void selectNode(const TarvoTreeNodePtr &node) override
    {
        if (target_)
            target_->selectNode(node);
    }
    void editNodeName(const TarvoTreeNodePtr &node) override
    {
        if (target_)
            target_->editNodeName(node);
    }
    void deleteSelectedItems() override
    {
        if (target_)
            target_->deleteSelectedItems();
    }
    void reloadNode(const TarvoTreeNodePtr &node) override
    {
        if (target_)
            target_->reloadNode(node);
    }
    void expandNode(const TarvoTreeNodePtr &node) override
    {
        if (target_)
            target_->expandNode(node);
    }

private:
    TarvoCoreOperationsCallBacks *target_;
};

#endif
