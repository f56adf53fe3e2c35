// The information popover: the kind of a file, the values of folders and
// files, and where it opens beside the row.
#include "TarvoInfoPopover.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoViewController.h"
#include "commands_fixture.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

namespace {

// A minimal controller whose loadView returns a bare widget, so a TarvoOutlineView can be
// initialised in these tests without a real pane behind it.
class PaneController : public TarvoViewController {
public:
    QWidget *loadView() override { return new QWidget; }
};

}  // namespace

// The kind comes from the name's extension alone; "photo.JPG" shows the match ignores case, and
// "a.xyz" shows that an unlisted extension falls back to the extension followed by " file".
TEST(InfoPopoverKinds, ByExtension)
{
    testApp();
    const std::vector<std::pair<QString, QString>> cases{
        {"photo.JPG", "Image file"},
        {"clip.mp4", "Movie file"},
        {"paper.pdf", "Adobe PDF file"},
        {"song.mp3", "Audio file"},
        {"letter.rtf", "Rich Text file"},
        {"page.html", "HTML file"},
        {"tool.deb", "Packege file"},
        {"main.cpp", "Source code file"},
        {"a.h", "Source code file"},
        {"Main.java", "Source code file"},
        {"readme.txt", "Plain Text file"},
        {"table.csv", "Text file"},
        {"a.xyz", "xyz file"},
        {"notes", " file"},
    };
    // The name is streamed into each failure, so a failing case says which file name produced the
    // wrong kind.
    for (const auto &[name, kind] : cases)
        EXPECT_EQ(TarvoFileKindForName(name), kind) << name.toStdString();
    // A default-constructed TarvoDate carries no time and is shown as "Unknown" rather than as a
    // formatted date.
    EXPECT_EQ(TarvoInfoDateText(TarvoDate{}), QStringLiteral("Unknown"));
}

TEST_F(CommandsTest, PopoverValuesForFoldersFilesAndPlaceholders)
{
    // The icon callback returns an empty QIcon, so these values never depend on real icon lookup.
    TarvoInfoPopover popover(ops, [](const TarvoTreeNodePtr &) { return QIcon(); });
    // The storage root: nothing shown.
    EXPECT_FALSE(popover.infoForNode(TarvoInfoPopover::Pane::Storage, root));
    // The Other pane yields no info, even for an ordinary folder such as a.
    EXPECT_FALSE(popover.infoForNode(TarvoInfoPopover::Pane::Other, a));

    // A folder whose file's size and own times are still missing.
    inner->coreObject()->timeCreated = TarvoDate{};
    const auto f = add(inner, 3, "data.bin");
    // The not-read status leaves the file's size unknown, so the folder's total below is shown as
    // "--" rather than a partial sum.
    f->coreObject()->connectionStatus = TarvoStatusNotRead;
    auto info = popover.infoForNode(TarvoInfoPopover::Pane::FolderTree, inner);
    ASSERT_TRUE(info);
    // A folder's kind counts its direct children; here only the file just added.
    EXPECT_EQ(info->kind, QStringLiteral("Folder with 1 object(s)"));
    EXPECT_EQ(info->sizeCaption, QStringLiteral("Total size"));
    EXPECT_EQ(info->sizeText, QStringLiteral("--"));
    // The FolderTree pane anchors the popover on its MinX edge, while the Storage pane uses MaxX,
    // as checked further on.
    EXPECT_EQ(info->edge, halvane::gui::Popover::Edge::MinX);
    EXPECT_EQ(info->path, QStringLiteral("/Docs/a"));
    EXPECT_EQ(info->created, QStringLiteral("Unknown"));
    // The folder's creation time was cleared above, so building its info issues exactly one
    // fileInfo request for the folder's own path; ops records each call as a string.
    EXPECT_EQ(ops.calls, std::vector<std::string>{"fileInfo /Docs/a/inner"});  // its times are missing

    // Once known, the total size in its long form.
    f->coreObject()->connectionStatus = TarvoStatusDone;
    f->coreObject()->sizeEncrypted = 2048;
    info = popover.infoForNode(TarvoInfoPopover::Pane::Storage, inner);
    // With the file read, the total is its encrypted size, 2048, formatted by the same long-style
    // helper the popover uses.
    EXPECT_EQ(info->sizeText, QString::fromStdString(TarvoDirInfo::sizeStr_longStyle(2048, true)));
    EXPECT_EQ(info->edge, halvane::gui::Popover::Edge::MaxX);
    EXPECT_EQ(popover.infoForNode(TarvoInfoPopover::Pane::Storage, vault)->kind, QStringLiteral("Vault"));

    // A file with everything known reads nothing; a placeholder is a service file.
    ops.calls.clear();
    f->coreObject()->timeCreated = TarvoDateFromSeconds(1700000000);
    f->coreObject()->timeModified = TarvoDateFromSeconds(1700000100);
    info = popover.infoForNode(TarvoInfoPopover::Pane::Storage, f);
    // With both times set and the file read, nothing is missing, so building the info issues no
    // call.
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_EQ(info->sizeCaption, QStringLiteral("Size:"));
    EXPECT_EQ(info->kind, QStringLiteral("bin file"));
    EXPECT_NE(info->created, QStringLiteral("Unknown"));
    // Setting mimicOP to this marker makes the node count as a placeholder, and its kind overrides
    // the extension-based one.
    f->coreObject()->mimicOP = "~.<u>";
    EXPECT_EQ(popover.infoForNode(TarvoInfoPopover::Pane::Storage, f)->kind, QStringLiteral("Internal Service file"));
}

TEST_F(CommandsTest, PopoverOpensBesideTheRowOnItsSide)
{
    PaneController controller;
    TarvoOutlineView view;
    view.initWithViewController(&controller, {}, {});
    view.treeModel()->setRoot(root);
    view.expandAll();
    // A narrow pane at the screen's left edge: room on its right.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A 120-pixel-wide pane at the screen's left edge leaves room for the popover on its right.
    view.setGeometry(screen.left(), screen.top() + 40, 120, 300);
    view.show();
    TarvoInfoPopover popover(ops, [](const TarvoTreeNodePtr &) { return QIcon(); });
    // The Other pane yields no info, so no popover window is created.
    popover.showPopoverInfo(&view, TarvoInfoPopover::Pane::Other, b);
    EXPECT_FALSE(popover.popover());
    view.collapse(view.treeModel()->indexForNode(a));
    // Collapsing a hides inner, so it has no visual row to anchor to and nothing opens.
    popover.showPopoverInfo(&view, TarvoInfoPopover::Pane::Storage, inner);  // no visible row
    EXPECT_FALSE(popover.popover());

    popover.showPopoverInfo(&view, TarvoInfoPopover::Pane::Storage, b);
    ASSERT_TRUE(popover.popover());
    EXPECT_TRUE(popover.popover()->isVisible());
    EXPECT_EQ(popover.field("popoverNameField")->text(), QStringLiteral("b.txt"));
    EXPECT_EQ(popover.field("popoverKindField")->text(), QStringLiteral("Plain Text file"));
    EXPECT_EQ(popover.field("popoverPathField")->text(), QStringLiteral("/Docs"));
    const QRect row = view.visualRect(view.treeModel()->indexForNode(b));
    const QPoint rightEdge = view.viewport()->mapToGlobal(QPoint(view.viewport()->width(), row.top()));
    // The popover must start at or beyond the viewport's right edge, with one pixel of tolerance
    // for rounding.
    EXPECT_GE(popover.popover()->geometry().left(), rightEdge.x() - 1);

    bool refreshed = false;
    // Hiding the popover posts TarvorefreshTarvoViews. The observer is removed before the check,
    // so the lambda never outlives the local flag it captures.
    TarvoNotification::addObserver(this, TarvorefreshTarvoViews, [&](const auto &) { refreshed = true; });
    popover.popover()->hide();
    TarvoNotification::removeObserver(this, TarvorefreshTarvoViews);
    EXPECT_TRUE(refreshed);

    // At the screen's right edge: room on its left, the folder tree's side.
    view.setGeometry(screen.right() - 119, screen.top() + 40, 120, 300);
    // Lets the move take effect before the popover reads the view's position; row keeps its
    // earlier top because the view's size is unchanged.
    QCoreApplication::processEvents();
    popover.showPopoverInfo(&view, TarvoInfoPopover::Pane::FolderTree, b);
    const QPoint leftEdge = view.viewport()->mapToGlobal(QPoint(0, row.top()));
    // On the folder tree's side, the popover must end at or left of the viewport's left edge.
    EXPECT_LE(popover.popover()->geometry().right(), leftEdge.x() + 1);
    view.treeModel()->setRoot(nullptr);
}

// The pane is placed at the right edge, the left edge, and across the full screen width, so the
// preferred side has no room; each time, the whole popover must still fit on the screen.
TEST_F(CommandsTest, PopoverStaysOnTheScreenBesideAWindowAtTheScreensEdge)
{
    PaneController controller;
    TarvoOutlineView view;
    view.initWithViewController(&controller, {}, {});
    view.treeModel()->setRoot(root);
    view.expandAll();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Placements of the pane against the screen: at its right edge (no room
    // on the storage pane's side), at its left edge (none on the folder
    // tree's side), and as wide as the screen (none on either side).
    struct Case {
        const char *what;
        QRect frame;
        TarvoInfoPopover::Pane pane;
    };
    const Case cases[] = {
        {"at the right edge", {screen.right() - 299, screen.top() + 40, 300, 300}, TarvoInfoPopover::Pane::Storage},
        {"at the left edge", {screen.left(), screen.top() + 40, 300, 300}, TarvoInfoPopover::Pane::FolderTree},
        {"as wide as the screen",
         {screen.left(), screen.bottom() - 299, screen.width(), 300},
         TarvoInfoPopover::Pane::Storage},
    };
    TarvoInfoPopover popover(ops, [](const TarvoTreeNodePtr &) { return QIcon(); });
    for (const Case &c : cases) {
        // Tags each failure with the placement being tested.
        SCOPED_TRACE(c.what);
        view.setGeometry(c.frame);
        view.show();
        QCoreApplication::processEvents();
        popover.showPopoverInfo(&view, c.pane, b);
        ASSERT_TRUE(popover.popover());
        // frameGeometry includes the window frame, so the check covers decorations as well as
        // content.
        const QRect shown = popover.popover()->frameGeometry();
        EXPECT_TRUE(screen.contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x"
                                            << shown.height() << " on " << screen.width() << "x" << screen.height();
        // Hidden before the next placement, so each case shows the popover afresh.
        popover.popover()->hide();
    }
    view.treeModel()->setRoot(nullptr);
}
