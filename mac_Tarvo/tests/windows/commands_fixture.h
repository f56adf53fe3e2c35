// The files view's navigation, confirmations and commands wired over the
// recording stand-in for the core's operations, for the tests.
#ifndef TARVO_COMMANDS_FIXTURE_H
#define TARVO_COMMANDS_FIXTURE_H

#include "TarvoCommandActions.h"
#include "TarvoCommandOperations.h"
#include "TarvoConfirmations.h"
#include "TarvoNavigation.h"
#include "operations_recorder.h"
#include "storage_tree_fixture.h"

#include "platform/guikit/pasteboard.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTemporaryDir>

// A sender that records the callbacks it gets.
class RecordingSender : public TarvoCoreOperationsCallBacks {
public:
    // Each callback adds a line such as "select <path>" or "deleteSelected", in call order.
    std::vector<std::string> calls;
    void selectNode(const TarvoTreeNodePtr &node) override { calls.push_back("select " + node->path()); }
    void editNodeName(const TarvoTreeNodePtr &node) override { calls.push_back("edit " + node->path()); }
    void deleteSelectedItems() override { calls.push_back("deleteSelected"); }
};

// Presses the button of the alert's box with that title.
inline bool pressAlertButton(halvane::gui::Alert *alert, const QString &title)
{
    // Returns false for a null alert, an alert with no box, or no button with that exact title.
    // Otherwise it clicks the first match and returns true.
    if (!alert || !alert->box())
        return false;
    for (QAbstractButton *button : alert->box()->buttons())
        if (button->text() == title) {
            button->click();
            return true;
        }
    return false;
}

// A null alert gives an empty list.
inline QStringList alertButtons(halvane::gui::Alert *alert) { return alert ? alert->buttonTitles() : QStringList(); }

// Builds navigation, confirmations and commands in that order over one RecordingOperations.
// Commands takes the other two by reference, so TearDown resets them in reverse order.
class CommandsTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        // Lookups of local copies walk the home folder: a small one of the test's own.
        fixtureHome = qgetenv("HOME");
        qputenv("HOME", homeDir.path().toUtf8());
        TarvoCore::sharedInstance().setConfirmDelete(true);
        TarvoNavigation::Hooks nav;
        // A title hook called with no value records "-", so a cleared title can be told from one
        // never set.
        nav.changeWindowTitle = [this](const std::optional<QString> &t) { title = t.value_or(QStringLiteral("-")); };
        nav.enableBackForward = [this](bool b, bool f) {
            back = b;
            forward = f;
        };
        navigation = std::make_unique<TarvoNavigation>(nav, ops);
        navigation->observe();
        TarvoConfirmations::Hooks conf;
        conf.storagePane = [this] { return paneSender; };
        conf.changeWindowTitle = nav.changeWindowTitle;
        // Counts every authorization request and calls accepted only while authorize is true.
        conf.runAuthorizationDialog = [this](std::function<void()> accepted) {
            ++authorizations;
            if (authorize)
                accepted();
        };
        confirmations = std::make_unique<TarvoConfirmations>(conf, ops);
        confirmations->observe();
        TarvoCommandActions::Hooks cmd;
        cmd.storagePaneController = [this] { return static_cast<const void *>(&paneController); };
        cmd.folderTreeController = [this] { return static_cast<const void *>(&treeController); };
        // Only the storage pane's address maps to a sender. Any other controller, the folder tree
        // included, gets null.
        cmd.senderFor = [this](const void *c) -> TarvoSenderPtr { return c == &paneController ? paneSender : nullptr; };
        cmd.showPopoverInfo = [this](const void *, const TarvoTreeNodePtr &node) { popoverFor = node; };
        cmd.openHistory = [this] {
            ++histories;
            historyKeys = TarvoCore::sharedInstance().selectedKeys();
        };
        cmd.changeWindowTitle = nav.changeWindowTitle;
        cmd.reveal = [this](const QStringList &paths) {
            revealed << paths;
            // Always reports that the file manager showed the paths.
            return halvane::gui::RevealResult::ShownByFileManager;
        };
        cmd.runOpenPanel = [this](const halvane::gui::OpenPanel::Options &options,
                                  halvane::gui::OpenPanel::Completion done) {
            panelOptions = options;
            // The panel finishes synchronously with the test's chosen answer and paths, after
            // recording the options it was given.
            done(panelAnswer, panelPaths);
        };
        cmd.lastPanelDirectory = [] { return QStringLiteral("/last/dir"); };
        commands = std::make_unique<TarvoCommandActions>(cmd, ops, *navigation, *confirmations);
        commands->observe();
        // A status notification with no object clears both the text and the color.
        TarvoNotification::addObserver(this, TarvostatusMessage, [this](const halvane::notify::Notification &n) {
            const auto *m = static_cast<const TarvoColorString *>(n.object);
            status = m ? m->string : std::string();
            statusColor = m ? m->color : std::string();
        });
    }
    void TearDown() override
    {
        TarvoNotification::removeObserver(this, TarvostatusMessage);
        commands.reset();
        confirmations.reset();
        navigation.reset();
        // Clears the pasteboard, the dragged nodes and the selection, which live in shared
        // instances and would otherwise leak into the next test.
        halvane::gui::Pasteboard::general().clearContents();
        TarvoCore::sharedInstance().draggedNodes().clear();
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        // Lookups still queued start their walk now; all end before the test does.
        halvane::dispatch::runMainQueuePending();
        halvane::dispatch::drain(std::chrono::seconds(10));
        halvane::dispatch::runMainQueuePending();
        // HOME is restored only after the queued walks of the temporary home have ended.
        qputenv("HOME", fixtureHome);
        StorageTreeTest::TearDown();
    }
    // Posts a context-menu choice as the storage pane's outline would: the
    // keys travel in the notification, the core's selection stays empty.
    void menu(const std::string &itemTitle, std::vector<TarvoTreeNodePtr> selected, const void *controller = nullptr)
    {
        std::vector<TarvoObjectKey> keys;
        for (const auto &n : selected)
            keys.push_back(keyOf(n));
        halvane::notify::UserInfo info;
        // The single key goes in "key" only when exactly one node is chosen. Otherwise "key" is -1
        // and the full list travels under TarvoContextMenuKeysInfo.
        info["key"] = int64_t(keys.size() == 1 ? keys.front() : -1);
        info["title"] = itemTitle;
        info[TarvoContextMenuKeysInfo] = keys;
        info["controller"] = controller ? controller : static_cast<const void *>(&paneController);
        halvane::notify::Center::defaultCenter().post(TarvocontextMenu, &outlineView, std::move(info));
        // Runs the work the post queued, so the command has been handled by the time menu returns.
        halvane::dispatch::runMainQueuePending();
    }
    void settle() { halvane::dispatch::runMainQueuePending(); }

    QTemporaryDir homeDir;
    QByteArray fixtureHome;
    RecordingOperations ops;
    std::shared_ptr<RecordingSender> paneRecorder = std::make_shared<RecordingSender>();
    TarvoSenderPtr paneSender = paneRecorder;
    // Only the addresses of these ints matter: they serve as controller and outline identities in
    // the hooks and notifications.
    int paneController = 0, treeController = 0, outlineView = 0;
    std::unique_ptr<TarvoNavigation> navigation;
    std::unique_ptr<TarvoConfirmations> confirmations;
    std::unique_ptr<TarvoCommandActions> commands;
    QString title;
    bool back = false, forward = false;
    int authorizations = 0;
    // The core's selection when the history window was asked for.
    std::optional<std::vector<TarvoObjectKey>> historyKeys;
    bool authorize = true;
    TarvoTreeNodePtr popoverFor;
    int histories = 0;
    QStringList revealed;
    halvane::gui::OpenPanel::Options panelOptions;
    bool panelAnswer = true;
    QStringList panelPaths;
    std::string status, statusColor;
};

#endif
