// The main window on a virtual display under a window manager, over the
// real core against the simulated storage server, key and front end, driven
// the way a user drives it: rows clicked and right-clicked, items of their
// menus chosen, names typed into the row's editor, files dropped on the
// storage pane, and the questions the application asks answered by a press
// on the button of the message box that shows. What the storage pane shows
// is then compared with what the server lists. Pictures of the screen go to
// $HALVANE_SCREENSHOT_DIR when it is set.
#pragma once

#include "live_shell.h"
#include "live_pump.h"
#include "AppDelegate.h"
#include "FilesViewController.h"
#include "LeftOutlineViewController.h"
#include "RightOutlineViewController.h"
#include "TarvoDispatch.h"
#include "TarvoFilesViewParts.h"
#include "TarvoFooter.h"
#include "TarvoLocalTreeModel.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoWindowsCore.h"
#include "live_menus.h"
#include "live_rig.h"
#include "live_screen.h"

#include "platform/notify.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace panelive {

using tarvolive::actionTitled;
using tarvolive::key;
using tarvolive::node;
using tarvolive::pumpUntil;
using tarvolive::settle;

using Screen = tarvolive::Screen;

// What a test of the pane body runs with: its virtual display, the rig
// signed in to the simulated storage, and the test's home folder.
using SessionBody = std::function<void(Screen &, tarvolive::LiveRig &, const std::string &home)>;

// Runs body inside the key rig on a virtual display of its own (its
// application named program), signed in once prepare has stored what the
// test starts from; the session is signed out after body.
inline void runSignedIn(const char *program, const std::function<void(TarvoLib &)> &prepare, const SessionBody &body)
{
    halvane::test::runWithKeyRig([&](const std::string &home) {
        Screen screen(program);
        ASSERT_TRUE(screen.ready()) << screen.display->errors();
        tarvolive::LiveRig rig(home);
        ASSERT_TRUE(rig.ready());
        ASSERT_NO_FATAL_FAILURE(rig.signIn(prepare));
        body(screen, rig, home);
        rig.signOut();
    });
}

// One entry as the server lists it.
struct Listed {
    std::string name;
    bool folder;
};

inline bool isHiddenName(const std::string &name) { return name.rfind(".", 0) == 0 || name.rfind("~.", 0) == 0; }

inline std::vector<Listed> serverListing(const std::string &path, bool withHidden)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    std::vector<TarvoDirInfo> listing;
    int32_t result = -1;
    core.tarvoCommunicationQueue()->sync([&] { result = core.tarvoLib()->libtarvo_getdir(path, false, &listing); });
    EXPECT_EQ(result, 0) << path;
    std::vector<Listed> out;
    for (const auto &entry : listing) {
        if (isHiddenName(entry.name) && !withHidden)
            continue;
        out.push_back({entry.name, entry.objectType() == TarvoObjectType::Folder});
    }
    return out;
}

// The names the server lists in a folder, hidden ones included, sorted.
inline std::vector<std::string> serverNames(const std::string &path)
{
    std::vector<std::string> out;
    for (const auto &entry : serverListing(path, true))
        out.push_back(entry.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The object at path is in the tree with no operation under way.
inline bool done(const std::string &path)
{
    const auto n = node(path);
    return n && !n->isInProcess();
}

// The trash folder holds that many objects, none of them under way.
inline bool trashHolds(const std::string &path, size_t count)
{
    const auto trash = node(path);
    if (!trash || trash->childNodes().size() != count)
        return false;
    return std::none_of(trash->childNodes().begin(), trash->childNodes().end(),
                        [](const TarvoTreeNodePtr &n) { return n->isInProcess(); });
}

// Answers the message boxes the application shows as a user would: each box
// that comes up is looked at once it is on the screen (its texts, icon and
// buttons kept, onShown called, e.g. for a picture), and the button that
// choose names for it is pressed with the mouse. A box of the operations
// runs its own event loop inside the operation, so the boxes are looked for
// by a timer, which runs in that loop too.
class Answerer {
public:
    struct Seen {
        std::string text;
        std::string informative;
        std::vector<std::string> buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        std::string pressed;
    };
    using Choose = std::function<QString(const Seen &)>;

    explicit Answerer(Choose choose, std::function<void(const Seen &)> onShown = {})
        : choose_(std::move(choose)), onShown_(std::move(onShown))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start(30);
    }
    // The buttons in order, one box after the other; a box beyond the script
    // is answered "Cancel" (or its only button), and fails the test.
    static Choose inOrder(std::vector<QString> buttons)
    {
        auto script = std::make_shared<std::vector<QString>>(std::move(buttons));
        auto next = std::make_shared<size_t>(0);
        return [script, next](const Seen &seen) {
            if (*next < script->size())
                return (*script)[(*next)++];
            ADD_FAILURE() << "a box beyond the script: " << seen.text;
            return seen.buttons.size() == 1 ? QString::fromStdString(seen.buttons.front()) : QStringLiteral("Cancel");
        };
    }
    // The button by the box's text, whatever the order of the boxes; a
    // box of another text is answered "Cancel", and fails the test.
    static Choose byText(std::map<std::string, QString> buttons)
    {
        return [buttons = std::move(buttons)](const Seen &seen) {
            const auto found = buttons.find(seen.text);
            if (found != buttons.end())
                return found->second;
            ADD_FAILURE() << "an unexpected box: " << seen.text;
            return seen.buttons.size() == 1 ? QString::fromStdString(seen.buttons.front()) : QStringLiteral("Cancel");
        };
    }
    // The box of a text, if one showed.
    const Seen *shown(const std::string &text) const
    {
        for (const auto &s : seen)
            if (s.text == text)
                return &s;
        return nullptr;
    }
    std::vector<Seen> seen;

private:
    void look()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed())
                continue;
            if (std::any_of(handled_.begin(), handled_.end(),
                            [box](const QPointer<QMessageBox> &b) { return b == box; }))
                continue;
            handled_.emplace_back(box);
            Seen s;
            s.text = box->text().toStdString();
            s.informative = box->informativeText().toStdString();
            s.icon = box->icon();
            // The order the user sees them in, left to right.
            const QList<QAbstractButton *> buttons = box->buttons();
            std::vector<QAbstractButton *> byPlace(buttons.begin(), buttons.end());
            std::sort(byPlace.begin(), byPlace.end(),
                      [](QAbstractButton *a, QAbstractButton *b) { return a->x() < b->x(); });
            for (QAbstractButton *b : byPlace)
                s.buttons.push_back(b->text().toStdString());
            if (onShown_)
                onShown_(s);
            const QString press = choose_(s);
            s.pressed = press.toStdString();
            seen.push_back(s);
            QAbstractButton *button = nullptr;
            for (QAbstractButton *b : box->buttons())
                if (b->text() == press)
                    button = b;
            if (!button) {
                ADD_FAILURE() << "the box \"" << s.text << "\" has no button " << s.pressed;
                button = box->buttons().front();
            }
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }

    Choose choose_;
    std::function<void(const Seen &)> onShown_;
    QTimer timer_;
    std::vector<QPointer<QMessageBox>> handled_;
};

// The replace question's buttons, left to right.
inline const std::vector<std::string> kReplaceButtons = {"Replace", "Replace All", "No", "Cancel"};

// The main window over the signed-in core, its storage pane on a folder.
struct Pane {
    explicit Pane(const std::string &shown)
    {
        TarvoCore::sharedInstance().setConfirmDelete(true);
        halvane::notify::Center::defaultCenter().addObserver(this, TarvostatusMessage, nullptr, [this](const auto &n) {
            if (n.object)
                messages.push_back(*static_cast<const TarvoColorString *>(n.object));
        });
        delegate = std::make_unique<AppDelegate>(TarvoWindowsCoreShared(), TarvoWindowSettings{}, shell);
        files = delegate->viewFilesController();
        QMainWindow *window = delegate->mainWindow();
        window->resize(1100, 650);
        window->show();
        files->reloadFileView(int64_t(key(shown)));
        finish();
    }
    ~Pane()
    {
        finish();
        delegate.reset();
        halvane::notify::Center::defaultCenter().removeOwner(this);
    }
    Pane(const Pane &) = delete;
    Pane &operator=(const Pane &) = delete;

    TarvoOutlineView *outline() const { return files->outlineView(); }
    TarvoTreeModel *model() const { return outline()->treeModel(); }
    RightOutlineViewController *pane() const { return files->storagePane(); }
    LeftOutlineViewController &local() const { return files->parts()->localPane(); }
    // The status line of the window's footer.
    std::string statusLine() const { return files->parts()->footer().footerTextField()->text().toStdString(); }
    bool posted(const std::string &text, const char *colour) const
    {
        return std::find(messages.begin(), messages.end(), TarvoColorString(text, colour)) != messages.end();
    }
    bool postedStart(const std::string &start, const char *colour) const
    {
        return std::any_of(messages.begin(), messages.end(), [&](const TarvoColorString &m) {
            return m.color == colour && m.string.rfind(start, 0) == 0;
        });
    }

    // Waits for the end of what the last command started (ended: the
    // command's own end, seen in the core's tree), then for the core's
    // queues and processes to be done and the pane's merged refresh drawn.
    void finish(const std::function<bool()> &ended = {})
    {
        if (ended) {
            ASSERT_TRUE(pumpUntil([&] { return ended(); }, 60000)) << "the operation did not end";
        }
        settle();
        ASSERT_TRUE(pumpUntil([&] { return TarvoDispatch::numProcesses() == 0 && !pane()->refreshPending(); }, 60000))
            << "the operation did not end";
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    QPoint rowCenter(const TarvoTreeNodePtr &n) const
    {
        return outline()->visualRect(model()->indexForNode(n)).center();
    }
    // A folder shown as the pane's top row after a double click on its row.
    void open(const std::string &path)
    {
        const auto n = node(path);
        ASSERT_TRUE(n) << path;
        ASSERT_TRUE(model()->indexForNode(n).isValid()) << path << " has no row";
        QTest::mouseDClick(outline()->viewport(), Qt::LeftButton, {}, rowCenter(n));
        finish([&] { return model()->root() == n && done(path) && !n->isBlackFolder(); });
    }
    // A folder of the pane read and opened, as its Expand command does.
    void expand(const std::string &path)
    {
        menuCommand({path}, "Expand");
        finish([&] { return done(path) && !node(path)->isBlackFolder(); });
        ASSERT_TRUE(outline()->isExpanded(model()->indexForNode(node(path)))) << path;
    }
    // Right-clicks the first row (the others selected with it) and chooses
    // the item of its menu (or of a submenu).
    void menuCommand(const std::vector<std::string> &paths, const QString &title)
    {
        SCOPED_TRACE(title.toStdString());
        auto *selection = outline()->selectionModel();
        selection->clear();
        for (const auto &path : paths) {
            const auto n = node(path);
            ASSERT_TRUE(n) << path;
            const QModelIndex index = model()->indexForNode(n);
            ASSERT_TRUE(index.isValid()) << path << " has no row";
            selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        std::unique_ptr<QMenu> menu(files->storageMenuAt(rowCenter(node(paths.front())), false));
        ASSERT_TRUE(menu) << "no menu for " << paths.front();
        QAction *item = actionTitled(menu.get(), title);
        ASSERT_TRUE(item) << "no item " << title.toStdString();
        ASSERT_TRUE(item->isEnabled());
        item->trigger();
        QCoreApplication::processEvents();
    }
    void menuCommand(const TarvoTreeNodePtr &n, const QString &title)
    {
        ASSERT_TRUE(n);
        menuCommand(std::vector<std::string>{n->path()}, title);
    }
    // Presses the button of the sheet the window shows.
    void answerAlert(const QString &button)
    {
        QMessageBox *box = tarvolive::pumpUntilShown<QMessageBox>();
        ASSERT_TRUE(box) << "no question showed";
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button) {
                b->click();
                return;
            }
        FAIL() << "no button " << button.toStdString();
    }
    // The storage pane's own footer line.
    QString footer() const { return pane()->footerTextField()->text(); }
    QLineEdit *openEditor() const
    {
        for (QLineEdit *e : outline()->viewport()->findChildren<QLineEdit *>())
            if (e->isVisible())
                return e;
        return nullptr;
    }
    // Types a new name into the row's editor that the Rename item opens.
    void rename(const std::string &path, const QString &name)
    {
        menuCommand({path}, "Rename");
        QLineEdit *editor = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (editor = openEditor()) != nullptr; }, 5000)) << "no name editor opened";
        editor->selectAll();
        QTest::keyClicks(editor, name);
        QTest::keyClick(editor, Qt::Key_Return);
    }
    // Local files dropped from the file manager onto a folder's row.
    void dropFiles(const std::string &folder, const std::vector<std::string> &paths)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto &p : paths)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(p)));
        data.setUrls(urls);
        const QPoint at = rowCenter(node(folder));
        QWidget *viewport = outline()->viewport();
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
        ASSERT_TRUE(move.isAccepted()) << "the pane refuses the drop on " << folder;
        QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &drop);
        ASSERT_TRUE(drop.isAccepted()) << "the pane did not take the drop on " << folder;
    }
    // Right-clicks the local pane's row of a path and chooses the item of
    // its menu (or of a submenu).
    void localCommand(const std::string &path, const QString &title)
    {
        SCOPED_TRACE("local: " + title.toStdString());
        local().refreshLocalView();
        QCoreApplication::processEvents();
        QTreeView *view = local().outlineView();
        const int row = tarvolive::localRow(local(), path);
        ASSERT_GE(row, 0) << path << " is not shown";
        const QModelIndex index = local().model()->indexForNode(local().nodeAtRow(row).get());
        view->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QMenu *menu = nullptr;
        QAction *item = nullptr;
        ASSERT_NO_FATAL_FAILURE(tarvolive::openLocalMenu(view, view->visualRect(index).center(), title, menu, item));
        menu->close();
        item->trigger();
        QCoreApplication::processEvents();
    }
    // Turns the View menu's "Show Hidden Items" on or off.
    void showHiddenItems(bool on)
    {
        QAction *item = nullptr;
        for (QAction *top : delegate->mainWindow()->menuBar()->actions())
            if (top->menu())
                if (QAction *a = actionTitled(top->menu(), QStringLiteral("Show Hidden Items")))
                    item = a;
        ASSERT_TRUE(item) << "no Show Hidden Items";
        if (item->isChecked() != on)
            item->trigger();
        finish();
        ASSERT_EQ(item->isChecked(), on);
    }

    // The rows below the pane's top row (and below every open folder row)
    // against the server's listing of each folder: the same names, folders
    // as folders, an unread folder with its mark and no disclosure mark,
    // every cell the core's current value, nothing in process. Hidden
    // entries count while the pane shows them.
    void expectRowsMatchTheServer()
    {
        const TarvoTreeNodePtr paneRoot = model()->root();
        ASSERT_TRUE(paneRoot);
        const QModelIndex top = model()->index(0, 0);
        EXPECT_EQ(model()->nodeForIndex(top), paneRoot);
        EXPECT_EQ(top.data().toString().toStdString(), paneRoot->parentNode() ? ".." : "/");
        const bool trashView = pane()->isTrashView();
        expectRowsBelow(top, trashView, trashView || TarvoTreeNode::showHiddenItems());
        // The view lays out exactly the model's rows under the open ones.
        std::vector<TarvoTreeNodePtr> laidOut, modelled;
        for (QModelIndex at = top; at.isValid(); at = outline()->indexBelow(at))
            laidOut.push_back(model()->nodeForIndex(at));
        std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &index) {
            modelled.push_back(model()->nodeForIndex(index));
            if (outline()->isExpanded(index))
                for (int row = 0; row < model()->rowCount(index); ++row)
                    walk(model()->index(row, 0, index));
        };
        walk(top);
        EXPECT_EQ(laidOut, modelled) << "the view shows other rows than its model";
    }
    void expectRowsBelow(const QModelIndex &parent, bool trashView, bool withHidden)
    {
        const TarvoTreeNodePtr folder = model()->nodeForIndex(parent);
        ASSERT_TRUE(folder);
        SCOPED_TRACE(folder->path());
        std::vector<Listed> listed = serverListing(folder->path(), withHidden);
        std::vector<std::string> expected, shown;
        for (const auto &entry : listed)
            expected.push_back(entry.name);
        const int rows = model()->rowCount(parent);
        const int nameColumn = 0;
        const int dateColumn = int(TarvoTreeModel::columnIdentifiers().indexOf("date"));
        const int sizeColumn = int(TarvoTreeModel::columnIdentifiers().indexOf("size"));
        for (int row = 0; row < rows; ++row) {
            const QModelIndex index = model()->index(row, nameColumn, parent);
            const TarvoTreeNodePtr n = model()->nodeForIndex(index);
            ASSERT_TRUE(n) << "row " << row << " names no object";
            const auto object = n->coreObject();
            ASSERT_TRUE(object) << "row " << row << " names an object the core dropped";
            EXPECT_EQ(n->parentNode(), folder) << object->name() << " is shown in the wrong folder";
            shown.push_back(object->name());
            // What the row shows is the object's own value now.
            const std::string label = index.data().toString().toStdString();
            EXPECT_EQ(label, trashView && object->targetName ? *object->targetName : object->name());
            EXPECT_NE(label, "..") << "only the top row leads up";
            EXPECT_EQ(model()->index(row, sizeColumn, parent).data().toString().toStdString(), object->sizeStr());
            const std::string date = model()->index(row, dateColumn, parent).data().toString().toStdString();
            EXPECT_EQ(date, object->timeModified == TarvoDate{} ? "--" : TarvoDirInfo::dateStr(object->timeModified));
            EXPECT_FALSE(n->isInProcess()) << object->name() << " still shows an operation";
            const auto found =
                std::find_if(listed.begin(), listed.end(), [&](const Listed &e) { return e.name == object->name(); });
            if (found == listed.end())
                continue;
            EXPECT_EQ(n->isFolder(), found->folder) << object->name();
            if (n->isFolder()) {
                const bool unread = n->isBlackFolder();
                const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
                EXPECT_EQ(icon.cacheKey(), delegate->icon(unread ? "blackFolderIcon" : "genericFolderIcon").cacheKey())
                    << object->name();
                if (unread) {
                    EXPECT_FALSE(model()->hasChildren(index))
                        << object->name() << ": an unread folder opens only by a read";
                }
            }
            if (outline()->isExpanded(index))
                expectRowsBelow(index, trashView, withHidden);
        }
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
    }
    // The local pane's rows below its top row (and below every open folder
    // row) against the disk: the same names, and each row's size and date
    // those the file system gives now.
    void expectLocalRowsMatchTheDisk()
    {
        QTreeView *view = local().outlineView();
        TarvoLocalTreeModel *localModel = local().model();
        ASSERT_TRUE(view && localModel);
        const QModelIndex top = localModel->index(0, 0);
        ASSERT_TRUE(top.isValid());
        expectLocalRowsBelow(top);
    }
    void expectLocalRowsBelow(const QModelIndex &parent)
    {
        TarvoLocalTreeModel *localModel = local().model();
        const TarvoFileNode *folder = localModel->nodeForIndex(parent);
        ASSERT_TRUE(folder && folder->fileObject());
        const std::string path = folder->fileObject()->path();
        SCOPED_TRACE("local " + path);
        std::map<std::string, std::pair<std::string, std::string>> onDisk, shown;
        const bool hidden = TarvoFileObject::showHiddenItems();
        for (const auto &entry : std::filesystem::directory_iterator(path)) {
            const std::string name = entry.path().filename().string();
            if (!hidden && (name[0] == '.' || name[0] == '$'))
                continue;
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0) << name;
            const TarvoDate modified = TarvoDate(std::chrono::seconds(st.st_mtim.tv_sec)) +
                std::chrono::duration_cast<TarvoDate::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
            onDisk[name] = {S_ISDIR(st.st_mode) ? "" : TarvoDirInfo::sizeStr_longStyle(uint64_t(st.st_size), false),
                            TarvoDirInfo::dateStr(modified)};
        }
        const int sizeColumn = int(TarvoLocalTreeModel::columnIdentifiers().indexOf("size"));
        const int dateColumn = int(TarvoLocalTreeModel::columnIdentifiers().indexOf("dateM"));
        for (int row = 0; row < localModel->rowCount(parent); ++row) {
            const QModelIndex index = localModel->index(row, 0, parent);
            const std::string name = index.data().toString().toStdString();
            shown[name] = {localModel->index(row, sizeColumn, parent).data().toString().toStdString(),
                           localModel->index(row, dateColumn, parent).data().toString().toStdString()};
            if (local().outlineView()->isExpanded(index))
                expectLocalRowsBelow(index);
        }
        EXPECT_EQ(shown, onDisk);
    }
    // The names of the rows shown below a folder's row, as the pane labels them.
    std::vector<std::string> rowLabels(const std::string &folder) const
    {
        const auto n = node(folder);
        const QModelIndex parent = n == model()->root() ? model()->index(0, 0) : model()->indexForNode(n);
        std::vector<std::string> out;
        for (int row = 0; row < model()->rowCount(parent); ++row)
            out.push_back(model()->index(row, 0, parent).data().toString().toStdString());
        std::sort(out.begin(), out.end());
        return out;
    }

    tarvolive::QuietShell shell;
    std::unique_ptr<AppDelegate> delegate;
    FilesViewController *files = nullptr;
    std::vector<TarvoColorString> messages;
};

}  // namespace panelive
