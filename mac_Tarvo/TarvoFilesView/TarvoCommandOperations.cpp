/*
 * Implements the default TarvoCommandOperations by passing each call straight to static storage
 * functions: the core operations, the history operations for vault clean-up, the dispatcher for
 * processes, the core for connection state and the config for settings. Each method is virtual, so
 * a test double can replace any of them. standard() returns the one shared default instance.
 */
#include "TarvoCommandOperations.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoHistoryOperations.h"

void TarvoCommandOperations::readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread, bool full,
                                         const std::optional<std::string> &notification, std::function<void()> post)
{
    TarvoCoreOparations::coreOparation_readContent(keys, depth, reread, full, notification, std::move(post));
}

void TarvoCommandOperations::readFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                                        const std::optional<std::string> &notification, std::function<void()> perform)
{
    // An empty perform leaves the block empty. Otherwise the block ignores the folder node it
    // receives and calls perform.
    TarvoPerformBlock block;
    if (perform)
        block = [perform = std::move(perform)](const TarvoTreeNodePtr &) { perform(); };
    // Nothing is passed for the core's extra optional argument.
    TarvoCoreOparations::coreOparation_readContentOfFolder(folder, depth, reread, full, notification, std::nullopt,
                                                           std::move(block));
}

void TarvoCommandOperations::fileInfo(const TarvoTreeNodePtr &node)
{
    TarvoCoreOparations::coreOparation_fileInfoForNode(node);
}

void TarvoCommandOperations::rename(const TarvoTreeNodePtr &node, const std::string &newName,
                                    const TarvoSenderPtr &sender)
{
    TarvoCoreOparations::coreOparation_rename(node, newName, sender);
}

void TarvoCommandOperations::deleteObjects(const std::vector<TarvoObjectKey> &keys)
{
    // Deletes are always sent without a notification and with the flag false.
    TarvoCoreOparations::coreOparation_deleteObjects(keys, std::nullopt, false);
}

void TarvoCommandOperations::deleteNode(const TarvoTreeNodePtr &node)
{
    TarvoCoreOparations::coreOparation_deleteNode(node, std::nullopt, false);
}

void TarvoCommandOperations::trash(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender)
{
    TarvoCoreOparations::coreOparation_trash(keys, sender);
}

void TarvoCommandOperations::untrash(const TarvoTreeNodePtr &node, const TarvoSenderPtr &sender)
{
    TarvoCoreOparations::coreOparation_untrash(node, sender);
}

void TarvoCommandOperations::emptyFolder(const TarvoTreeNodePtr &folder)
{
    TarvoCoreOparations::coreOparation_emptyFolder(folder);
}

void TarvoCommandOperations::copyMove(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &folder,
                                      const TarvoSenderPtr &sender, bool move)
{
    TarvoCoreOparations::coreOparation_copy_move(keys, folder, sender, move);
}

void TarvoCommandOperations::upload(const std::vector<std::string> &paths, const TarvoTreeNodePtr &folder,
                                    const TarvoSenderPtr &sender, bool move)
{
    TarvoCoreOparations::coreOparation_upload(paths, folder, sender, move);
}

void TarvoCommandOperations::download(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender, bool move)
{
    TarvoCoreOparations::coreOparation_download(keys, sender, move);
}

void TarvoCommandOperations::createFolder(const std::string &path, const TarvoSenderPtr &sender)
{
    TarvoCoreOparations::coreOparation_createFolder(path, sender);
}

void TarvoCommandOperations::cleanupVault(const TarvoTreeNodePtr &vault, std::function<void()> post)
{
    halvane::history::TarvoHistoryOperations::coreOparation_cleanupVault(vault, std::move(post));
}

void TarvoCommandOperations::rejectProcess(TarvoObjectKey key) { TarvoDispatch::rejectProcessFor(key); }

size_t TarvoCommandOperations::numProcesses() { return TarvoDispatch::numProcesses(); }

bool TarvoCommandOperations::isConnected() { return TarvoCore::sharedInstance().isConnected(); }

std::string TarvoCommandOperations::setting(const std::string &key)
{
    // An unset key yields an empty string, never nullopt.
    return TarvoConfig::sharedInstance().stringForKey(key).value_or(std::string());
}

TarvoCommandOperations &TarvoCommandOperations::standard()
{
    // A function-local static, built on the first call and shared by every later caller.
    static TarvoCommandOperations operations;
    return operations;
}
