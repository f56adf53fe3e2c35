// The information popover and the local pane's context menu as they show
// on a screen: both open within the screen beside what they belong to.
// With TARVO_SCREENSHOT_DIR set (a run on a virtual display), the screen is
// also saved there for a person to look at.
#include "LeftOutlineViewController.h"
#include "TarvoInfoPopover.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "TarvoViewController.h"
#include "commands_fixture.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSplitter>
#include <QTreeView>

#include <fstream>

namespace {

class PaneController : public TarvoViewController {
public:
    QWidget *loadView() override { return new QWidget; }
};

void screenshot(const QString &name)
{
    // Without the variable, nothing is saved and the test only checks geometry.
    const QString dir = qEnvironmentVariable("TARVO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // A condition that never holds, so this just waits 500 ms before the capture.
    waitUntil([] { return false; }, 500);
    // Captures the whole root window of the display named in `DISPLAY` as name.png in the
    // directory.
    QProcess::execute(QStringLiteral("import"),
                      {"-display", qEnvironmentVariable("DISPLAY"), "-window", "root", dir + "/" + name + ".png"});
}

}  // namespace

TEST_F(CommandsTest, PopoverAndLocalMenuOpenOnTheScreen)
{
    QWidget window;
    window.resize(760, 400);
    auto *split = new QSplitter(&window);
    split->resize(760, 400);
    QTemporaryDir home;
    // Names with a dot become one-byte files and the rest become folders, giving the local pane
    // both kinds of row.
    for (const char *name : {"Documents", "Pictures", "notes.txt", "report.pdf"}) {
        if (QString(name).contains('.'))
            std::ofstream(home.filePath(name).toStdString()) << "x";
        else
            QDir(home.path()).mkdir(name);
    }
    LeftOutlineViewController::Hooks hooks;
    LeftOutlineViewController local(hooks, ops, home.path().toStdString());
    split->addWidget(local.view());
    PaneController controller;
    auto *storage = new TarvoOutlineView(split);
    storage->initWithViewController(&controller, {}, {});
    storage->treeModel()->setRoot(root);
    storage->expandAll();
    window.show();
    ASSERT_TRUE(waitUntil([&] { return window.isVisible(); }));

    b->coreObject()->sizeEncrypted = 123456;
    // The icon callback returns an empty icon for every node.
    TarvoInfoPopover popover(ops, [](const TarvoTreeNodePtr &) { return QIcon(); });
    popover.showPopoverInfo(storage, TarvoInfoPopover::Pane::Storage, b);
    ASSERT_TRUE(popover.popover());
    ASSERT_TRUE(waitUntil([&] { return popover.popover()->isVisible(); }));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Only overlap with the screen is required, not full containment.
    EXPECT_TRUE(screen.intersects(popover.popover()->frameGeometry()));
    EXPECT_EQ(popover.field("popoverKindField")->text(), QStringLiteral("Plain Text file"));
    screenshot(QStringLiteral("info-popover"));
    popover.popover()->hide();

    // The selection is set before the menu is built, so the menu is built for key 2.
    TarvoCore::sharedInstance().setSelectedKeys(std::vector<TarvoObjectKey>{2});
    std::unique_ptr<QMenu> menu(local.rightClickMenu());
    ASSERT_TRUE(menu);
    local.selectRow(2);
    const QRect row = local.outlineView()->visualRect(local.model()->indexForNode(local.nodeAtRow(2).get()));
    // Opens the menu at the centre of local row 2, in global coordinates.
    menu->popup(local.outlineView()->viewport()->mapToGlobal(row.center()));
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    // Only the menu's top-left corner must lie on the primary screen.
    EXPECT_TRUE(screen.contains(menu->frameGeometry().topLeft()));
    screenshot(QStringLiteral("local-context-menu"));
    menu->hide();
    // Detaches the storage tree from the model before the fixture tears it down.
    storage->treeModel()->setRoot(nullptr);
}
