// A recording stand-in for the core's operations, and the files view's
// navigation, confirmations and commands wired over it for the tests.
#ifndef TARVO_COMMANDS_FIXTURE_H
#define TARVO_COMMANDS_FIXTURE_H

#include "TarvoCommandActions.h"
#include "TarvoCommandOperations.h"
#include "TarvoConfirmations.h"
#include "TarvoNavigation.h"
#include "storage_tree_fixture.h"

#include "platform/guikit/pasteboard.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTemporaryDir>

#include <sstream>

// Each call as one line of text, with the keys and flags it got.
class RecordingOperations : public TarvoCommandOperations {
public:
    std::vector<std::string> calls;
    bool runPosts = true;
    size_t processes = 0;

    static std::string keysText(const std::vector<TarvoObjectKey> &keys)
    {
        std::ostringstream out;
        for (size_t i = 0; i < keys.size(); ++i)
            out << (i ? "," : "") << keys[i];
        return out.str();
    }
    void readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread, bool full,
                     const std::optional<std::string> &n, std::function<void()> post) override
    {
        calls.push_back("readContent " + keysText(keys) + " " + std::to_string(depth) + " " + std::to_string(reread) +
                        " " + std::to_string(full) + " " + n.value_or("-"));
        if (post && runPosts)
            post();
    }
    void readFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                    const std::optional<std::string> &n, std::function<void()> perform) override
    {
        calls.push_back("readFolder " + folder->path() + " " + std::to_string(depth) + " " + std::to_string(reread) +
                        " " + std::to_string(full) + " " + n.value_or("-"));
        if (perform && runPosts)
            perform();
    }
    void fileInfo(const TarvoTreeNodePtr &node) override { calls.push_back("fileInfo " + node->path()); }
    void deleteObjects(const std::vector<TarvoObjectKey> &keys) override
    {
        calls.push_back("delete " + keysText(keys));
    }
    void deleteNode(const TarvoTreeNodePtr &node) override { calls.push_back("deleteNode " + node->path()); }
    void trash(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender) override
    {
        calls.push_back("trash " + keysText(keys) + (sender ? " sender" : " nosender"));
    }
    void untrash(const TarvoTreeNodePtr &node, const TarvoSenderPtr &) override
    {
        calls.push_back("untrash " + node->path());
    }
    void emptyFolder(const TarvoTreeNodePtr &folder) override { calls.push_back("empty " + folder->path()); }
    void copyMove(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &folder, const TarvoSenderPtr &,
                  bool move) override
    {
        calls.push_back(std::string(move ? "move " : "copy ") + keysText(keys) + " -> " + folder->path());
    }
    void upload(const std::vector<std::string> &paths, const TarvoTreeNodePtr &folder, const TarvoSenderPtr &,
                bool move) override
    {
        std::string text =
            std::string(move ? "uploadMove " : "upload ") + std::to_string(paths.size()) + " -> " + folder->path();
        for (const auto &p : paths)
            text += " " + p;
        calls.push_back(text);
    }
    void download(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &sender, bool move) override
    {
        calls.push_back(std::string(move ? "downloadMove " : "download ") + keysText(keys) +
                        (sender ? " sender" : " nosender"));
    }
    void createFolder(const std::string &path, const TarvoSenderPtr &) override { calls.push_back("mkdir " + path); }
    void cleanupVault(const TarvoTreeNodePtr &vault, std::function<void()> post) override
    {
        calls.push_back("cleanupVault " + vault->path());
        if (post)
            post();
    }
    void rejectProcess(TarvoObjectKey key) override { calls.push_back("reject " + std::to_string(key)); }
    size_t numProcesses() override { return processes; }
};

// A sender that records the callbacks it gets.
class RecordingSender : public TarvoCoreOperationsCallBacks {
public:
    std::vector<std::string> calls;
    void selectNode(const TarvoTreeNodePtr &node) override { calls.push_back("select " + node->path()); }
    void editNodeName(const TarvoTreeNodePtr &node) override { calls.push_back("edit " + node->path()); }
    void deleteSelectedItems() override { calls.push_back("deleteSelected"); }
};

// Presses the button of the alert's box with that title.
inline bool pressAlertButton(halvane::gui::Alert *alert, const QString &title)
{
    if (!alert || !alert->box())
        return false;
    for (QAbstractButton *button : alert->box()->buttons())
        if (button->text() == title) {
            button->click();
            return true;
        }
    return false;
}

inline QStringList alertButtons(halvane::gui::Alert *alert) { return alert ? alert->buttonTitles() : QStringList(); }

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
        cmd.senderFor = [this](const void *c) -> TarvoSenderPtr { return c == &paneController ? paneSender : nullptr; };
        cmd.showPopoverInfo = [this](const void *, const TarvoTreeNodePtr &node) { popoverFor = node; };
        cmd.openHistory = [this] { ++histories; };
        cmd.changeWindowTitle = nav.changeWindowTitle;
        cmd.reveal = [this](const QStringList &paths) {
            revealed << paths;
            return halvane::gui::RevealResult::ShownByFileManager;
        };
        cmd.runOpenPanel = [this](const halvane::gui::OpenPanel::Options &options,
                                  halvane::gui::OpenPanel::Completion done) {
            panelOptions = options;
            done(panelAnswer, panelPaths);
        };
        cmd.lastPanelDirectory = [] { return QStringLiteral("/last/dir"); };
        commands = std::make_unique<TarvoCommandActions>(cmd, ops, *navigation, *confirmations);
        commands->observe();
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
        halvane::gui::Pasteboard::general().clearContents();
        TarvoCore::sharedInstance().draggedNodes().clear();
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        // Lookups still queued start their walk now; all end before the test does.
        halvane::dispatch::runMainQueuePending();
        halvane::dispatch::drain(std::chrono::seconds(10));
        halvane::dispatch::runMainQueuePending();
        qputenv("HOME", fixtureHome);
        StorageTreeTest::TearDown();
    }
    // Posts a context-menu choice as the storage pane's outline would.
    void menu(const std::string &itemTitle, std::vector<TarvoTreeNodePtr> selected, const void *controller = nullptr)
    {
        std::vector<TarvoObjectKey> keys;
        for (const auto &n : selected)
            keys.push_back(keyOf(n));
        TarvoCore::sharedInstance().setSelectedKeys(keys);
        halvane::notify::UserInfo info;
        info["key"] = int64_t(keys.size() == 1 ? keys.front() : -1);
        info["title"] = itemTitle;
        info["controller"] = controller ? controller : static_cast<const void *>(&paneController);
        halvane::notify::Center::defaultCenter().post(TarvocontextMenu, &outlineView, std::move(info));
        halvane::dispatch::runMainQueuePending();
    }
    void settle() { halvane::dispatch::runMainQueuePending(); }

    QTemporaryDir homeDir;
    QByteArray fixtureHome;
    RecordingOperations ops;
    std::shared_ptr<RecordingSender> paneRecorder = std::make_shared<RecordingSender>();
    TarvoSenderPtr paneSender = paneRecorder;
    int paneController = 0, treeController = 0, outlineView = 0;
    std::unique_ptr<TarvoNavigation> navigation;
    std::unique_ptr<TarvoConfirmations> confirmations;
    std::unique_ptr<TarvoCommandActions> commands;
    QString title;
    bool back = false, forward = false;
    int authorizations = 0;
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
