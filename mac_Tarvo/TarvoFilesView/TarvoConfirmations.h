// The questions asked before data goes: delete, move to the trash, empty
// the trash and clean up a vault, each a sheet on the main window that
// lists what is affected, and what each answer starts.
#ifndef TARVO_CONFIRMATIONS_H
#define TARVO_CONFIRMATIONS_H

#include "TarvoCommandOperations.h"

#include "platform/guikit/alert.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

// The line of dots that cuts a long list.
constexpr const char *TarvoListCutLine = "............................";

// The paths one per line, at most limit of them; after the limit-th path
// the dots line follows and the list stops (also with exactly limit).
QStringList TarvoCutPathList(const QStringList &paths, int limit);

class TarvoConfirmations {
public:
    struct Hooks {
        std::function<QWidget *()> mainWindow;
        // The storage pane's controller, the sender of a confirmed trash move.
        std::function<TarvoSenderPtr()> storagePane;
        std::function<void(const std::optional<QString> &)> changeWindowTitle;
        std::function<void()> refreshTarvoViews;
        // Asks for the access code again; runs accepted once it was taken.
        std::function<void(std::function<void()> accepted)> runAuthorizationDialog;
        std::function<void()> activateMenu;
    };

    TarvoConfirmations(Hooks hooks, TarvoCommandOperations &operations);
    ~TarvoConfirmations();
    // Observes "TarvoEmptyTrash" (the confirmed empty-trash question).
    void observe();

    // Keys of objects that are neither the storage root nor a vault; none
    // when nothing is left.
    static std::optional<std::vector<TarvoObjectKey>> selectDeletableKeys(const std::vector<TarvoObjectKey> &keys);

    void deleteAlertStart(const std::vector<TarvoObjectKey> &keys);
    void deleteAlertDidEnd(int answer, const std::vector<TarvoObjectKey> &keys);
    void moveToTrash(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender, bool deleteButton);
    void trashAlertDidEnd(int answer, const std::vector<TarvoObjectKey> &keys);
    void emptyTrashAlertStart();
    void emptyTrashAlertEnd(int answer);
    void cleanupTrash();
    void cleanupVault(const TarvoTreeNodePtr &vault);
    void cleanupVaultAlertEnd(int answer, const TarvoTreeNodePtr &vault);

    // The last alert shown (it stays readable after it closed).
    halvane::gui::Alert *lastAlert() const { return alert_.get(); }

private:
    void show(std::shared_ptr<halvane::gui::Alert> alert, std::function<void(int)> end);

    Hooks hooks_;
    TarvoCommandOperations &operations_;
    std::shared_ptr<halvane::gui::Alert> alert_;
    bool observing_ = false;
};

#endif
