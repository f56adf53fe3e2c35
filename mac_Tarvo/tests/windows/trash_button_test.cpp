// The trash button: image, visibility and state for each state of the
// trash; the drops it takes and refuses; its menu.
#include "TarvoTrashButton.h"
#include "storage_tree_fixture.h"

#include "TarvoPasteboard.h"
#include "platform/guikit/pasteboard.h"

#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>

namespace {

// Builds drag data that holds only the private storage-pane pasteboard type, with an empty
// payload. The keys being dragged are not in the data: they come from the keys argument or from
// hooks.draggedKeys, so the format alone marks a drag as coming from the storage pane.
std::unique_ptr<QMimeData> storageDrag()
{
    auto data = std::make_unique<QMimeData>();
    data->setData(halvane::gui::privatePasteboardType(TarvoCustomOutlineViewPboardType), QByteArray());
    return data;
}

}  // namespace

using TrashButtonTest = StorageTreeTest;

// The arguments are the storage root (nullptr before authentication), the trash node and the pane
// root. The state's image and on fields follow the trash's read status, whether it has entries,
// and where the pane is.
TEST_F(TrashButtonTest, StateFollowsTheTrashAndThePane)
{
    // Before authentication, or on the storage root with no vault: hidden.
    EXPECT_EQ(TarvoTrashStateFor(nullptr, trash, vault), TarvoTrashState{});
    // With no trash node there is nothing to show, even though a storage root exists.
    EXPECT_EQ(TarvoTrashStateFor(root, nullptr, root), TarvoTrashState{});

    // Read, with one entry: full; the pane on the vault: off.
    EXPECT_EQ(TarvoTrashStateFor(root, trash, vault), (TarvoTrashState{true, false, "trashFull", false}));
    // A hidden entry counts as well.
    trash->removeNode(old);
    // Once old.txt is removed the trash is empty, so the image stays "trashFull" only because
    // ".hidden" is counted.
    const auto hidden = add(trash, 3, ".hidden");
    EXPECT_EQ(TarvoTrashStateFor(root, trash, vault).image, "trashFull");
    // Read and empty.
    trash->removeNode(hidden);
    EXPECT_EQ(TarvoTrashStateFor(root, trash, vault).image, "trashEmpty");
    // Never read: black.
    trash->coreObject()->connectionStatus = TarvoStatusNotRead;
    // The image comes from connectionStatus before any look at the entries, so an unread trash is
    // black whatever it holds.
    EXPECT_EQ(TarvoTrashStateFor(root, trash, vault).image, "trashBlack");
    // Being read: no image, animating.
    trash->coreObject()->connectionStatus = TarvoStatusInProcess;
    // While the trash is being read, the second field turns true and the image is empty.
    EXPECT_EQ(TarvoTrashStateFor(root, trash, vault), (TarvoTrashState{true, true, "", false}));

    // The pane showing the trash or a folder inside it: on.
    trash->coreObject()->connectionStatus = TarvoStatusDone;
    // on holds for the trash and any folder below it, such as sub, but not for a folder outside it
    // such as a.
    const auto sub = add(trash, 2, "sub");
    EXPECT_TRUE(TarvoTrashStateFor(root, trash, trash).on);
    EXPECT_TRUE(TarvoTrashStateFor(root, trash, sub).on);
    EXPECT_FALSE(TarvoTrashStateFor(root, trash, a).on);
}

// Each case changes one input from the accepted first case: move allowed, private format, a trash
// node, and dragged keys from outside the trash.
TEST_F(TrashButtonTest, DropRules)
{
    const auto data = storageDrag();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/x.txt")});
    struct Case {
        const char *name;
        Qt::DropActions possible;
        const QMimeData *data;
        TarvoTreeNodePtr trash;
        std::vector<TarvoObjectKey> keys;
        bool accepted;
    };
    // The keys are all checked: one bad key, the trash itself or old.txt inside it, refuses the
    // whole drag. An unknown key such as 99999 is skipped, so b alone still passes.
    const std::vector<Case> cases = {
        {"storage objects", Qt::MoveAction | Qt::CopyAction, data.get(), trash, {keyOf(a), keyOf(b)}, true},
        {"copy-only source", Qt::CopyAction, data.get(), trash, {keyOf(b)}, false},
        {"no trash folder", Qt::MoveAction, data.get(), nullptr, {keyOf(b)}, false},
        {"files from outside", Qt::MoveAction, &files, trash, {keyOf(b)}, false},
        {"no dragged keys", Qt::MoveAction, data.get(), trash, {}, false},
        {"the trash itself", Qt::MoveAction, data.get(), trash, {keyOf(b), keyOf(trash)}, false},
        {"something already in the trash", Qt::MoveAction, data.get(), trash, {keyOf(old)}, false},
        {"a stale key is skipped", Qt::MoveAction, data.get(), trash, {99999, keyOf(b)}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TarvoTrashAcceptsDrag(c.possible, c.data, c.trash, c.keys), c.accepted);
    }
}

TEST_F(TrashButtonTest, WidgetDropsMovesIntoTheTrashAndOffersItsMenu)
{
    QProgressBar indicator;
    TarvoTrashButton button;
    std::vector<std::vector<TarvoObjectKey>> trashed;
    std::vector<QString> actions;
    // The hooks capture these locals by reference, so changing currentTrash or dragged takes
    // effect the next time the button calls them.
    TarvoTreeNodePtr currentTrash;  // none yet: no vault shown
    std::vector<TarvoObjectKey> dragged = {keyOf(b)};
    TarvoTrashButton::Hooks hooks;
    hooks.storageRoot = [&] { return root; };
    hooks.trashNode = [&] { return currentTrash; };
    hooks.paneRoot = [&] { return trash; };
    hooks.draggedKeys = [&] { return dragged; };
    hooks.trash = [&](const std::vector<TarvoObjectKey> &keys) { trashed.push_back(keys); };
    hooks.menuAction = [&](const QString &title) { actions.push_back(title); };
    button.setViewController(hooks, &indicator);
    // With no trash node yet, the button is disabled and menuForEvent gives no menu.
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.menuForEvent(), nullptr);

    currentTrash = trash;
    // refresh reads the hooks again. Since paneRoot returns the trash, the button comes out
    // checked.
    button.refresh();
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(button.isChecked());
    // The test takes ownership of the returned menu.
    std::unique_ptr<QMenu> menu(button.menuForEvent());
    ASSERT_NE(menu, nullptr);
    const auto items = menu->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "Open Trash");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "Empty Trash");
    // Triggering an item passes its title to hooks.menuAction.
    items[2]->trigger();
    EXPECT_EQ(actions, std::vector<QString>{"Empty Trash"});

    const auto data = storageDrag();
    // The data has the private format and dragged holds b, so the enter is accepted and the button
    // highlights.
    QDragEnterEvent enter(QPoint(2, 2), Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(button.highlighted());
    // The drop clears the highlight and hands the dragged keys to hooks.trash exactly once.
    QDropEvent drop(QPointF(2, 2), Qt::MoveAction | Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &drop);
    EXPECT_FALSE(button.highlighted());
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0], std::vector<TarvoObjectKey>{keyOf(b)});

    // Dragging something inside the trash: refused, no highlight.
    dragged = {keyOf(old)};
    // old.txt is already in the trash, so the enter is refused, as in the drop-rules table.
    QDragEnterEvent again(QPoint(2, 2), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &again);
    EXPECT_FALSE(again.isAccepted());
    EXPECT_FALSE(button.highlighted());

    // A drop without the private format moves nothing.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/tmp/x.txt")});
    // Plain file URLs lack the private format, so trashed keeps its single entry.
    QDropEvent foreign(QPointF(2, 2), Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&button, &foreign);
    EXPECT_EQ(trashed.size(), 1u);
}
