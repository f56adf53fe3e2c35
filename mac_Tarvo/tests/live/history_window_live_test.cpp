// A scripted session over the real storage library against the simulated
// storage server, key and front end (upload, download, rename, copy, move,
// trash, put back, delete), then the history window with both drawers on a
// virtual display under a window manager reading that vault's history back,
// at the size it opens with: every column's text fits or loses its middle,
// nothing scrolls sideways. Screenshots go to $HALVANE_SCREENSHOT_DIR when it
// is set.
#include "history_live_fixture.h"
#include "HistoryDateDrawer.h"
#include "HistoryFilterDrawer.h"
#include "HistoryWindowController.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoHistoryOperations.h"
#include "live_rig.h"

#include "halvane/program.h"

#include "platform/guikit/pasteboard.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QHeaderView>
#include <QFontMetrics>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using Ops = TarvoCoreOparations;
using HRecord = halvane::history::TarvoHistoryRecord;

namespace {

using tarvolive::key;
using tarvolive::node;
using tarvolive::readLocal;
using tarvolive::writeLocal;

// Makes a record that carries only the operation code and returns its display text, or "?" when
// the record gives none; the operation-column cells are compared with exactly these strings.
std::string opText(int32_t op)
{
    HRecord r;
    r.op = op;
    return r.historyOperationStr().value_or("?");
}

using tarvolive::pumpUntil;

}  // namespace

TEST(TarvoHistoryWindowLive, AScriptedSessionReadsBackInTheHistoryWindow)
{
    // The session hands over the home folder, the core, the screen for shots, and nextAction,
    // which each step below calls and asserts without fatal failure before starting its operation.
    historylive::runSession("tarvo_history_window_live_tests", [](historylive::Session &session) {
        const std::string &home = session.home;
        TarvoCore &core = session.core;
        const auto &nextAction = session.nextAction;

        // Upload, download, rename, copy, move, trash, put back, delete.
        const std::string local = home + "/local";
        // The back folder must exist before the download, because the download is pointed into it.
        fs::create_directories(local + "/back");
        writeLocal(local + "/report.txt", "quarterly report");
        writeLocal(local + "/a.txt", "notes");
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_upload({local + "/report.txt", local + "/a.txt"}, node("/Docs"), nullptr, false);
        tarvolive::settle();
        ASSERT_TRUE(node("/Docs/report.txt"));
        ASSERT_TRUE(node("/Docs/a.txt"));
        // Points the download of report.txt at back/ instead of the uploaded original in local/,
        // so the read-back below proves the bytes came from the server.
        node("/Docs/report.txt")->coreObject()->fileURL = local + "/back/report.txt";
        node("/Docs/report.txt")->coreObject()->preExist = false;
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_download({key("/Docs/report.txt")}, nullptr, false);
        tarvolive::settle();
        EXPECT_EQ(readLocal(local + "/back/report.txt"), "quarterly report");
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_rename(node("/Docs/report.txt"), "summary.txt", nullptr);
        tarvolive::settle();
        ASSERT_NO_FATAL_FAILURE(nextAction());
        // The final flag picks the kind: false here copies summary.txt into keep and leaves it in
        // /Docs, while true below moves a.txt out of /Docs.
        Ops::coreOparation_copy_move({key("/Docs/summary.txt")}, node("/Docs/keep"), nullptr, false);
        tarvolive::settle();
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_copy_move({key("/Docs/a.txt")}, node("/Docs/keep"), nullptr, true);
        tarvolive::settle();
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_trash({key("/Docs/keep/summary.txt")}, nullptr);
        tarvolive::settle();
        // Trashing creates the vault's .Trash folder, and it must hold exactly the one entry; put
        // back takes that entry as its argument.
        ASSERT_TRUE(node("/Docs/.Trash"));
        ASSERT_EQ(node("/Docs/.Trash")->childNodes().size(), 1u);
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_untrash(node("/Docs/.Trash")->childNodes().front(), nullptr);
        tarvolive::settle();
        ASSERT_TRUE(node("/Docs/keep/summary.txt"));
        ASSERT_NO_FATAL_FAILURE(nextAction());
        Ops::coreOparation_deleteNode(node("/Docs/keep/a.txt"), std::nullopt, false);
        tarvolive::settle();
        // The listing is sorted, so ".Trash" sorts before "keep" and "summary.txt". /Docs keeps
        // the copy's source, and keep is left with only the restored summary.txt once the moved
        // a.txt is deleted.
        EXPECT_EQ(tarvolive::listed(core, "/Docs"), (std::vector<std::string>{".Trash", "keep", "summary.txt"}));
        EXPECT_EQ(tarvolive::listed(core, "/Docs/keep"), (std::vector<std::string>{"summary.txt"}));

        // The history of the vault the storage pane shows.
        HistoryWindowController history(halvane::history::TarvoHistoryOperations::historyReader(), 12);
        ASSERT_NO_FATAL_FAILURE(historylive::readHistory(history));
        HistoryTreeModel *model = history.outlineView()->historyModel();
        EXPECT_EQ(history.historyVaultName(), "Docs");
        EXPECT_NE(history.footerTextField()->text().indexOf("records from history of Vault: /Docs"), -1)
            << history.footerTextField()->text().toStdString();

        // One row per user action, newest first.
        const int operation = int(HistoryTreeModel::columnIdentifiers().indexOf("operation"));
        std::vector<std::string> actions;
        for (int row = 0; row < model->rowCount(); ++row)
            actions.push_back(model->index(row, operation).data().toString().toStdString());
        // Joins all operation texts with " | " for the failure messages below.
        std::ostringstream shown;
        for (const auto &a : actions)
            shown << a << " | ";
        // Each expected operation must appear at least once; its order is not checked here. The
        // login record comes from the session's sign-in.
        const std::set<std::string> seen(actions.begin(), actions.end());
        for (int32_t op : {halvane::history::kOpLogin, halvane::history::kOpUpload, halvane::history::kOpDownload,
                           halvane::history::kOpRename, halvane::history::kOpCopy, halvane::history::kOpMove,
                           halvane::history::kOpTrash, halvane::history::kOpDelete})
            EXPECT_TRUE(seen.count(opText(op))) << opText(op) << " missing in " << shown.str();
        // Rows are newest first, so the delete done last must head the list.
        EXPECT_EQ(actions.front(), opText(halvane::history::kOpDelete)) << shown.str();

        // Both drawers beside the outline.
        EXPECT_TRUE(history.leftDrawer()->isOpen());
        EXPECT_TRUE(history.rightDrawer()->isOpen());
        EXPECT_TRUE(history.leftDrawer()->isVisible());
        EXPECT_TRUE(history.rightDrawer()->isVisible());
        EXPECT_NE(history.rightDrawerView()->textFieldDownload->text(), "... ?");
        history.contextMenuExpandAll();
        // The predicate is never true, so this is a fixed wait of 1500 ms that lets the expansion
        // and the layout run through the event loop.
        pumpUntil([] { return false; }, 1500);

        // At the size it opens with, on the screen, nothing scrolls
        // sideways, and the date, operation and size texts are whole.
        HistoryOutlineView *outline = history.outlineView();
        QHeaderView *header = outline->header();
        const QStringList &ids = HistoryTreeModel::columnIdentifiers();
        const int screenWidth = QGuiApplication::primaryScreen()->availableGeometry().width();
        // The window must open at the width the controller derives from the screen's available
        // width, stay narrower than that, and keep its whole frame inside the available area.
        EXPECT_EQ(history.window()->width(), history.defaultWindowWidth(screenWidth));
        EXPECT_LT(history.window()->width(), screenWidth) << "the window needs more than the screen";
        EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(history.window()->frameGeometry()));
        EXPECT_EQ(outline->horizontalScrollBar()->maximum(), 0) << "the outline scrolls sideways";
        for (const char *id : {"dateC", "operation", "size"}) {
            const int column = int(ids.indexOf(id));
            // Walks every visible row in display order, children included after the expansion
            // above, until indexBelow gives an invalid index.
            for (QModelIndex row = model->index(0, 0); row.isValid(); row = outline->indexBelow(row)) {
                const QModelIndex cell = row.siblingAtColumn(column);
                const QVariant font = cell.data(Qt::FontRole);
                // Measures with the cell's own font when it sets one, else the outline's font, so
                // that rows drawn in another font are measured as drawn.
                int width = QFontMetrics(font.isValid() ? font.value<QFont>() : outline->font())
                                .horizontalAdvance(cell.data().toString());
                // The tree column is also indented once per level, and this loop counts the row
                // itself too. A child of a top-level row with a 120-pixel text and an indentation
                // of 20 therefore needs 160 pixels of section.
                if (column == int(ids.indexOf("dateC")))
                    for (QModelIndex up = row; up.isValid(); up = up.parent())
                        width += outline->indentation();
                EXPECT_LE(width, header->sectionSize(column)) << id << " cut: " << cell.data().toString().toStdString();
            }
        }
        // Text in the other columns is allowed to lose its middle instead of widening them.
        EXPECT_EQ(outline->textElideMode(), Qt::ElideMiddle);
        session.screen.shot("history-window");

        // Every row copied as text names the files of the session.
        HistoryOutlineView *view = history.outlineView();
        view->selectAll();
        std::unique_ptr<QMenu> menu(
            view->menuForEvent(view->visualRect(view->indexForRow(0).siblingAtColumn(1)).center(), false));
        ASSERT_TRUE(menu);
        for (QAction *a : menu->actions())
            if (a->text() == "Copy as Text")
                a->trigger();
        // An empty pasteboard gives an empty string, so each path check below then fails with its
        // own message.
        const QString text = halvane::gui::Pasteboard::general().string().value_or(QString());
        for (const char *path : {"/Docs/report.txt", "/Docs/keep/summary.txt", "/Docs/keep/a.txt"})
            EXPECT_NE(text.indexOf(QLatin1String(path)), -1) << path << "\n" << text.toStdString();
        // Deletes the menu before the drawer is changed and the window closed.
        menu.reset();

        // The plain list: one row per storage entry.
        history.rightDrawerView()->checkBoxPlaneView->click();
        // Switching to the plain list must give more rows than the per-action list counted
        // earlier.
        EXPECT_GT(model->rowCount(), int(actions.size()));

        history.closeHistory();
        // After closeHistory the controller no longer reports itself opened.
        EXPECT_FALSE(history.isOpened());
    });
}
