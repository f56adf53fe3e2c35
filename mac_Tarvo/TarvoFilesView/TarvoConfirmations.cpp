/*
 * Asks for confirmation before destructive storage operations: delete, move to trash, empty trash
 * and vault clean-up. Each start method builds a warning alert and shows it as a sheet through
 * show(). The matching end method receives the number of the button pressed and calls
 * TarvoCommandOperations. Delete and trash skip the alert when the shared core's confirmDelete is
 * off, and the delete alert's third button turns it off. Emptying the trash goes through the
 * TarvoEmptyTrash notification, which observe() routes to cleanupTrash.
 */
#include "TarvoConfirmations.h"
#include "TarvoWindowsCore.h"

#include "TarvoCore.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

namespace {

// A null node is called a "file".
QString kindWord(const TarvoTreeNodePtr &node) { return node && node->isFolder() ? "folder" : "file"; }

// A null node gives an empty string, so unknown keys show up as empty lines in the path lists.
QString storagePath(const TarvoTreeNodePtr &node) { return node ? QString::fromStdString(node->path()) : QString(); }

QStringList pathsOf(const std::vector<TarvoObjectKey> &keys)
{
    QStringList paths;
    for (const auto key : keys)
        paths << storagePath(TarvoTreeNode::objectForKey(key));
    return paths;
}

}  // namespace

// Keeps paths until limit of them are kept, then adds the cut line. With limit 6, six paths also
// get the cut line, while five do not. A limit below 1 never matches, so every path is kept.
QStringList TarvoCutPathList(const QStringList &paths, int limit)
{
    QStringList lines;
    for (const QString &path : paths) {
        lines << path;
        if (lines.size() == limit) {
            lines << QString::fromLatin1(TarvoListCutLine);
            break;
        }
    }
    return lines;
}

TarvoConfirmations::TarvoConfirmations(Hooks hooks, TarvoCommandOperations &operations)
    : hooks_(std::move(hooks)), operations_(operations)
{}

TarvoConfirmations::~TarvoConfirmations()
{
    if (observing_)
        TarvoNotification::removeObserver(this, TarvoEmptyTrash);
}

void TarvoConfirmations::observe()
{
    if (observing_)
        return;
    observing_ = true;
    TarvoNotification::addObserver(this, TarvoEmptyTrash,
                                   [this](const halvane::notify::Notification &) { cleanupTrash(); });
}

// Drops unknown keys, roots and vaults. Returns nullopt rather than an empty list, and callers
// then return without showing an alert.
std::optional<std::vector<TarvoObjectKey>>
TarvoConfirmations::selectDeletableKeys(const std::vector<TarvoObjectKey> &keys)
{
    std::vector<TarvoObjectKey> out;
    for (const auto key : keys) {
        const auto object = TarvoCoreObject::objectForKey(key);
        if (object && !object->isRoot() && !object->isVault())
            out.push_back(key);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// alert_ and the completion both hold the alert while the sheet is open. The completion passes on
// only the button answer.
void TarvoConfirmations::show(std::shared_ptr<halvane::gui::Alert> alert, std::function<void(int)> end)
{
    alert_ = alert;
    QWidget *window = hooks_.mainWindow ? hooks_.mainWindow() : nullptr;
    alert->beginSheetModalForWindow(window,
                                    [end = std::move(end), alert](int answer, const std::any &) { end(answer); });
}

void TarvoConfirmations::deleteAlertStart(const std::vector<TarvoObjectKey> &given)
{
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    // Stored copy keys are dropped even when nothing is deletable.
    core.draggedNodes().clear();
    const auto keys = selectDeletableKeys(given);
    if (!keys)
        return;
    TLogAction("delete:%ld objects", long(keys->size()));
    // With confirmation off, the deletion runs at once and no alert is shown.
    if (!core.confirmDelete()) {
        operations_.deleteObjects(*keys);
        return;
    }
    auto alert = std::make_shared<halvane::gui::Alert>();
    alert->setStyle(halvane::gui::Alert::Style::Warning);
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    // Button order fixes the answers: first is Cancel, second is OK, third is delete without
    // asking again.
    alert->addButtonWithTitle(QStringLiteral("Delete and do not ask again"));
    if (keys->size() == 1) {
        const auto node = TarvoTreeNode::objectForKey(keys->front());
        alert->setMessageText(QStringLiteral("Delete %1 \"%2\"?").arg(kindWord(node), storagePath(node)));
        alert->setInformativeText(QStringLiteral("Deleted %1 cannot be restored.").arg(kindWord(node)));
    } else {
        alert->setMessageText(QStringLiteral("Delete %1 objects?").arg(keys->size()));
        // For 8 objects the text holds 6 paths, the cut line, then a blank line and the warning.
        QStringList lines = TarvoCutPathList(pathsOf(*keys), 6);
        lines << QStringLiteral("\nDeleted objects cannot be restored.");
        alert->setInformativeText(lines.join('\n'));
    }
    show(alert, [this, keys = *keys](int answer) { deleteAlertDidEnd(answer, keys); });
}

void TarvoConfirmations::deleteAlertDidEnd(int answer, const std::vector<TarvoObjectKey> &keys)
{
    // Only Cancel stops the deletion. Any other answer deletes.
    if (answer == halvane::gui::kAlertFirstButtonReturn) {
        TLogAction("deleteAlert:Cancel");
        return;
    }
    if (answer == halvane::gui::kAlertThirdButtonReturn) {
        TLogAction("deleteAlert:Delete always");
        // Turns confirmation off for every later delete and trash, because both start methods
        // check it.
        TarvoWindowsCoreShared().setConfirmDelete(false);
    } else {
        TLogAction("deleteAlert:OK");
    }
    operations_.deleteObjects(keys);
}

void TarvoConfirmations::moveToTrash(const std::vector<TarvoObjectKey> &given, const TarvoSenderPtr &sender,
                                     bool deleteButton)
{
    TarvoWindowsCore &core = TarvoWindowsCoreShared();
    core.draggedNodes().clear();
    const auto keys = selectDeletableKeys(given);
    if (!keys)
        return;
    TLogAction("trash:%ld objects", long(keys->size()));
    if (!core.confirmDelete()) {
        operations_.trash(*keys, sender);
        return;
    }
    auto alert = std::make_shared<halvane::gui::Alert>();
    alert->setStyle(halvane::gui::Alert::Style::Warning);
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    // The third button exists only when deleteButton is set, so without it the alert has just
    // Cancel and OK.
    alert->addButtonWithTitle(deleteButton ? QStringLiteral("Move to trash") : QStringLiteral("OK"));
    if (keys->size() == 1) {
        const auto node = TarvoTreeNode::objectForKey(keys->front());
        if (deleteButton)
            alert->addButtonWithTitle(QStringLiteral("Delete this %1").arg(kindWord(node)));
        alert->setMessageText(deleteButton ? QStringLiteral("Delete/Move to trash?")
                                           : QStringLiteral("Move to trash?"));
        alert->setInformativeText(QStringLiteral("%1 \"%2\"").arg(kindWord(node), storagePath(node)));
    } else {
        if (deleteButton)
            alert->addButtonWithTitle(QStringLiteral("Delete all %1 objects").arg(keys->size()));
        alert->setMessageText((deleteButton ? QStringLiteral("Delete/Move to trash %1 objects?")
                                            : QStringLiteral("Move to trash %1 objects?"))
                                  .arg(keys->size()));
        alert->setInformativeText(TarvoCutPathList(pathsOf(*keys), 10).join('\n'));
    }
    show(alert, [this, keys = *keys](int answer) { trashAlertDidEnd(answer, keys); });
}

void TarvoConfirmations::trashAlertDidEnd(int answer, const std::vector<TarvoObjectKey> &keys)
{
    if (answer == halvane::gui::kAlertFirstButtonReturn) {
        TLogAction("trashAlert:Cancel");
    } else if (answer == halvane::gui::kAlertSecondButtonReturn) {
        TLogAction("trashAlert:OK");
        // OK uses the storage pane's sender, not the sender given to moveToTrash. That sender is
        // used only when no alert is shown.
        operations_.trash(keys, hooks_.storagePane ? hooks_.storagePane() : nullptr);
    } else if (answer == halvane::gui::kAlertThirdButtonReturn) {
        TLogAction("trashAlert:Delete");
        // Reachable only through the extra delete button.
        operations_.deleteObjects(keys);
    }
}

void TarvoConfirmations::emptyTrashAlertStart()
{
    const auto trash = TarvoWindowsCoreShared().currentVaultTrashNode();
    // A missing trash, or one with no children, shows no alert.
    if (!trash || trash->childNodes().empty())
        return;
    TLogAction("emptyTrashAlert");
    auto alert = std::make_shared<halvane::gui::Alert>();
    alert->setStyle(halvane::gui::Alert::Style::Warning);
    // Here Cancel is the second button, so the end method checks the second answer.
    alert->addButtonWithTitle(QStringLiteral("Empty Trash"));
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->setMessageText(QStringLiteral("Are you sure you want to permanently erase the items in the Trash?"));
    alert->setInformativeText(QStringLiteral("You can\u2019t undo this action."));
    show(alert, [this](int answer) { emptyTrashAlertEnd(answer); });
}

void TarvoConfirmations::emptyTrashAlertEnd(int answer)
{
    if (answer == halvane::gui::kAlertSecondButtonReturn) {
        TLogAction("emptyTrashAlert:Cancel");
        return;
    }
    TLogAction("emptyTrashAlert:OK");
    // The trash is emptied only where the notification is observed. When observe() has run, that
    // is cleanupTrash.
    TarvoNotification::postNotification_object_key(TarvoEmptyTrash, this, std::nullopt);
}

void TarvoConfirmations::cleanupTrash()
{
    if (const auto trash = TarvoWindowsCoreShared().currentVaultTrashNode())
        operations_.emptyFolder(trash);
}

void TarvoConfirmations::cleanupVault(const TarvoTreeNodePtr &vault)
{
    if (!vault || !vault->isVault())
        return;
    std::string name = vault->path();
    // Drops one leading slash for the message: "/vault1" is shown as "vault1".
    if (!name.empty() && name.front() == '/')
        name.erase(0, 1);
    auto alert = std::make_shared<halvane::gui::Alert>();
    alert->setStyle(halvane::gui::Alert::Style::Warning);
    alert->addButtonWithTitle(QStringLiteral("OK"));
    alert->addButtonWithTitle(QStringLiteral("Cancel"));
    alert->setMessageText(QStringLiteral("Are you sure you want to clean up\n%1?").arg(QString::fromStdString(name)));
    alert->setInformativeText(QStringLiteral("You can\u2019t undo this action."));
    show(alert, [this, vault](int answer) { cleanupVaultAlertEnd(answer, vault); });
}

void TarvoConfirmations::cleanupVaultAlertEnd(int answer, const TarvoTreeNodePtr &vault)
{
    if (answer == halvane::gui::kAlertSecondButtonReturn) {
        TLogAction("cleanupAlert:Cancel");
        return;
    }
    TLogAction("cleanupAlert:OK");
    TLogAction("Cleanup vault: %s", vault->path().c_str());
    if (hooks_.changeWindowTitle)
        hooks_.changeWindowTitle(QStringLiteral("Files view"));
    // Before the clean-up starts, the right root moves to the vault's parent, the views are
    // refreshed and the vault's removal is announced.
    TarvoWindowsCoreShared().setRightRoot(vault->parentNode());
    if (hooks_.refreshTarvoViews)
        hooks_.refreshTarvoViews();
    if (const auto key = vault->key())
        TarvoNotification::postNotification_object_key(TarvowillRemoveObject, this, int64_t(*key));
    // The clean-up is wrapped so it runs only if runAuthorizationDialog calls it. Without that
    // hook it never starts. activateMenu runs in the clean-up's completion callback.
    const auto start = [this, vault] {
        operations_.cleanupVault(vault, [this] {
            if (hooks_.activateMenu)
                hooks_.activateMenu();
        });
    };
    // The clean-up runs only after the access code was given again.
    if (hooks_.runAuthorizationDialog)
        hooks_.runAuthorizationDialog(start);
}
