// The history window over its collection: the filter drawer's boxes and
// the collection's filter slots, the date drawer's reads, the context menu
// and what "Copy as Text" copies, finding a row's object in the storage
// pane, the columns of the plain list and the drawers.
#include "FilesViewController.h"
#include "HistoryDateDrawer.h"
#include "HistoryFilterDrawer.h"
#include "HistoryWindowController.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"
#include "storage_tree_fixture.h"

#include "platform/guikit/pasteboard.h"

#include <QAction>
#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest/QTest>

#include <limits>

using namespace halvane::history;
using HRecord = halvane::history::TarvoHistoryRecord;

namespace {

const TarvoDate kNow = TarvoDateFromSeconds(1760000000);

// Reads wait until the test answers them.
struct PendingReads {
    struct Read {
        std::optional<std::string> vault;
        TarvoDate from, to;
        std::function<void(std::vector<HRecord>)> done;
    };
    std::vector<Read> reads;
    HistoryCollection::Reader reader()
    {
        return [this](const std::optional<std::string> &vault, TarvoDate from, TarvoDate to,
                      std::function<void(std::vector<HRecord>)> done) {
            reads.push_back({vault, from, to, std::move(done)});
        };
    }
};

// A session of vault "Docs" an hour before now: a login, a folder made, a
// file read twice in a row (one download of two reads), and "a/inner" made.
std::vector<HRecord> session()
{
    const TarvoDate t = kNow - std::chrono::hours(1);
    auto at = [&](int64_t i, const char *path, int32_t op, int64_t second, uint64_t size = 0) {
        return HRecord::record(i, std::string(path), op, t + std::chrono::seconds(second), size);
    };
    return {at(0, "/Docs", kOpLogin, 0), at(1, "/Docs/a", kOpMkdir, 5), at(2, "/Docs/b.txt", kOpRead, 100, 10),
            at(3, "/Docs/b.txt", kOpRead, 101, 6), at(4, "/Docs/a/inner", kOpMkdir, 300)};
}

// The window's text for an operation code.
std::string opText(int32_t op)
{
    HRecord r;
    r.op = op;
    return r.historyOperationStr().value_or("");
}

std::vector<std::string> lines(const QString &text)
{
    std::vector<std::string> out;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        out.push_back(line.toStdString());
    return out;
}

std::vector<QString> titles(QMenu *menu)
{
    std::vector<QString> out;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            out.push_back(a->text());
    return out;
}

bool has(const std::vector<QString> &items, const char *title)
{
    return std::find(items.begin(), items.end(), QString::fromLatin1(title)) != items.end();
}

void choose(QMenu *menu, const char *title)
{
    for (QAction *a : menu->actions())
        if (a->text() == QLatin1String(title)) {
            a->trigger();
            return;
        }
    ADD_FAILURE() << "no item " << title;
}

// A history window whose reads the test answers, with its clock at kNow.
class HistoryWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApp();
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        controller = std::make_unique<HistoryWindowController>(reads.reader(), 12, [] { return kNow; });
        controller->window()->resize(900, 500);
    }
    void TearDown() override
    {
        controller.reset();
        TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
        halvane::dispatch::runMainQueuePending();
    }
    // The session loaded as a read of the vault would leave it.
    void load()
    {
        controller->showWindow();
        HistoryCollection &c = *controller->historyCollection();
        c.historyVaultName = "Docs";
        c.historyRecords = session();
        controller->reloadHistoryView();
        layOut();
    }
    // Rows have their places once the view laid them out.
    void layOut()
    {
        QCoreApplication::processEvents();
        controller->outlineView()->doItemsLayout();
    }
    QPoint pointOfRow(int row)
    {
        HistoryOutlineView *view = controller->outlineView();
        // Column 0 (the index) is hidden: aim at the date.
        return view->visualRect(view->indexForRow(row).siblingAtColumn(1)).center();
    }
    QString copyRows(const std::vector<int> &rows)
    {
        halvane::gui::Pasteboard::general().clearContents();
        HistoryOutlineView *view = controller->outlineView();
        view->selectionModel()->clear();
        for (int row : rows)
            view->selectionModel()->select(view->indexForRow(row),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        std::unique_ptr<QMenu> menu(view->menuForEvent(pointOfRow(rows.front()), false));
        if (!menu)
            return {};
        choose(menu.get(), "Copy as Text");
        return halvane::gui::Pasteboard::general().string().value_or(QString());
    }

    PendingReads reads;
    std::unique_ptr<HistoryWindowController> controller;
};

}  // namespace

TEST_F(HistoryWindowTest, CheckBoxesWriteTheFilterSlots)
{
    TarvoRightDrawerView *drawer = controller->rightDrawerView();
    auto &slot = controller->historyCollection()->getFilters();
    // From the collection's first slots: every box on but empty logins.
    EXPECT_TRUE(drawer->checkBoxDownload->isChecked());
    EXPECT_FALSE(drawer->checkBoxEmptyLogin->isChecked());
    EXPECT_EQ(drawer->checkBoxRead, drawer->checkBoxDownload);
    EXPECT_EQ(drawer->checkBoxWrite, drawer->checkBoxUpload);

    struct Case {
        const char *name;
        QCheckBox *TarvoRightDrawerView::*box;  // turned off (or on for the plain list and empty logins)
        bool plain;
        std::vector<int> off;  // slots off afterwards; every other slot named in `watched` on
    };
    const std::vector<int> watched{1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16};
    const Case cases[] = {
        {"nothing changed", nullptr, false, {1}},
        {"move off: renames and moved folders too", &TarvoRightDrawerView::checkBoxMove, false, {1, 11, 12, 16}},
        {"delete off: trash rows too", &TarvoRightDrawerView::checkBoxDelete, false, {1, 8, 9}},
        {"mkdir off: moved folders too", &TarvoRightDrawerView::checkBoxMkDir, false, {1, 4, 12}},
        {"create off: copies too", &TarvoRightDrawerView::checkBoxCreate, false, {1, 3, 15}},
        {"download off", &TarvoRightDrawerView::checkBoxDownload, false, {1, 14}},
        {"upload off", &TarvoRightDrawerView::checkBoxUpload, false, {1, 13}},
        {"login off", &TarvoRightDrawerView::checkBoxLogin, false, {1, 2}},
        // In the plain list the dual boxes are read and write; download and
        // upload keep their grouped values.
        {"plain list, read off", &TarvoRightDrawerView::checkBoxRead, true, {1, 5}},
        {"plain list, write off", &TarvoRightDrawerView::checkBoxWrite, true, {1, 6}},
        {"plain list, move off", &TarvoRightDrawerView::checkBoxMove, true, {1, 11, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool &s : slot)
            s = true;
        slot[kOpEmptyLogin] = false;
        controller->historyCollection()->planeView = false;
        drawer->setCheckBoxFromFilters();
        drawer->checkBoxPlaneView->setChecked(c.plain);
        if (c.box)
            (drawer->*c.box)->setChecked(false);
        drawer->setFiltersFromCheckBox();
        EXPECT_EQ(controller->historyCollection()->planeView, c.plain);
        for (int s : watched) {
            const bool expectedOn = std::find(c.off.begin(), c.off.end(), s) == c.off.end();
            EXPECT_EQ(slot[size_t(s)], expectedOn) << "slot " << s;
        }
        // Slots no box names keep their values.
        for (int s : {0, 7, 10, 17, 18, 19, 20, 21, 22})
            EXPECT_TRUE(slot[size_t(s)]) << "slot " << s;
    }

    // Empty logins and hidden items on; the boxes read back from the slots.
    drawer->checkBoxPlaneView->setChecked(false);
    drawer->checkBoxEmptyLogin->setChecked(true);
    drawer->checkBoxHiddenItems->setChecked(true);
    drawer->checkBoxUpload->setChecked(false);
    drawer->setFiltersFromCheckBox();
    EXPECT_TRUE(slot[kOpEmptyLogin]);
    EXPECT_TRUE(controller->historyCollection()->showHiddenItems);
    drawer->checkBoxUpload->setChecked(true);
    drawer->checkBoxEmptyLogin->setChecked(false);
    drawer->setCheckBoxFromFilters();
    EXPECT_FALSE(drawer->checkBoxUpload->isChecked());
    EXPECT_TRUE(drawer->checkBoxEmptyLogin->isChecked());
}

TEST_F(HistoryWindowTest, AReadFillsTheOutlineNewestFirstWithCountsAndDates)
{
    // The storage pane shows vault "Docs": its history is read.
    TarvoCore &core = TarvoCore::sharedInstance();
    core.removeAllObjects();
    core.createObjectTable();
    auto root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
    core.setTarvoRoot(root);
    auto vault = TarvoTreeNode::tarvoTreeNodeWithType(1, "Docs");
    root->addNode(vault);
    auto folder = TarvoTreeNode::tarvoTreeNodeWithType(2, "a");
    vault->addNode(folder);
    root->fillIndexPath();
    core.setRightRoot(folder);

    controller->showWindow();
    EXPECT_TRUE(controller->isOpened());
    EXPECT_TRUE(controller->inProcess());
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reads.reads[0].vault, "Docs");
    EXPECT_EQ(controller->rightDrawerView()->textFieldMkDir->text(), "... ?");
    EXPECT_FALSE(controller->rightDrawerView()->checkBoxMove->isEnabled());
    EXPECT_FALSE(controller->progressIndicator()->isHidden());
    reads.reads[0].done(session());

    EXPECT_FALSE(controller->inProcess());
    EXPECT_TRUE(controller->progressIndicator()->isHidden());
    HistoryTreeModel *model = controller->outlineView()->historyModel();
    // Newest first: "a/inner" made, the download, "a" made, the login.
    ASSERT_EQ(model->rowCount(), 4);
    const int operation = int(HistoryTreeModel::columnIdentifiers().indexOf("operation"));
    const int source = int(HistoryTreeModel::columnIdentifiers().indexOf("source"));
    EXPECT_EQ(model->index(0, source).data().toString(), "/Docs/a/inner");
    EXPECT_EQ(model->index(1, operation).data().toString().toStdString(), opText(kOpDownload));
    EXPECT_EQ(model->rowCount(model->index(1, 0)), 2);
    EXPECT_EQ(model->index(3, operation).data().toString().toStdString(), opText(kOpLogin));
    // A login row is a group row, lower than the others.
    EXPECT_EQ(model->index(3, 0).data(Qt::SizeHintRole).toSize().height(), 14);
    EXPECT_EQ(model->index(0, 0).data(Qt::SizeHintRole).toSize().height(), 18);
    EXPECT_EQ(controller->rightDrawerView()->textFieldMkDir->text(), "2 records");
    EXPECT_EQ(controller->rightDrawerView()->textFieldDownload->text(), "1 records");
    EXPECT_TRUE(controller->rightDrawerView()->checkBoxEmptyLogin->isEnabled());

    // A filter click rebuilds the rows without reading.
    controller->rightDrawerView()->checkBoxMkDir->click();
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_EQ(reads.reads.size(), 1u);
    // Counts change only when the controls are enabled again.
    EXPECT_EQ(controller->rightDrawerView()->textFieldMkDir->text(), "2 records");

    // A failed read's red text goes to the footer.
    TarvoColorString::postHistoryMessage_color("Unable to read history", TarvoColorRed);
    halvane::dispatch::runMainQueuePending();
    EXPECT_EQ(controller->footerTextField()->text(), "Unable to read history");
    EXPECT_NE(controller->footerTextField()->styleSheet().indexOf("red"), -1);

    // Closed, the window hears nothing; opened again, it reads for the
    // current selection and keeps its records.
    controller->closeHistory();
    EXPECT_FALSE(controller->isOpened());
    TarvoColorString::postHistoryMessage_color("later", TarvoColorBlack);
    halvane::dispatch::runMainQueuePending();
    EXPECT_EQ(controller->footerTextField()->text(), "Unable to read history");
    EXPECT_EQ(controller->historyCollection()->historyRecords.size(), 5u);

    core.setRightRoot(nullptr);
    core.setTarvoRoot(nullptr);
    core.removeAllObjects();
}

// The counts beside the boxes say what the loaded records hold: a box
// turned off keeps its count, and rebuilds of the rows on box clicks do not
// add up in the counts the drawer shows next.
TEST_F(HistoryWindowTest, CountsStayWithTheirBoxOffAndDoNotAddUpOverClicks)
{
    load();
    TarvoRightDrawerView *drawer = controller->rightDrawerView();
    auto counts = [&] {
        return std::vector<std::string>{drawer->textFieldLogin->text().toStdString(),
                                        drawer->textFieldMkDir->text().toStdString(),
                                        drawer->textFieldDownload->text().toStdString()};
    };
    const std::vector<std::string> loaded{"1 records", "2 records", "1 records"};
    EXPECT_EQ(counts(), loaded);

    drawer->checkBoxLogin->click();
    drawer->checkBoxMkDir->click();
    drawer->checkBoxMkDir->click();
    drawer->checkBoxDownload->click();
    ASSERT_FALSE(drawer->checkBoxLogin->isChecked());
    ASSERT_FALSE(drawer->checkBoxDownload->isChecked());
    // The controls enabled again without a new read (no vault in the
    // storage pane to read for).
    controller->readHistoryForSelectedKeys();
    ASSERT_FALSE(controller->inProcess());
    EXPECT_EQ(counts(), loaded);
    // The records numbered and the rows built again, the boxes still off.
    controller->reloadHistoryView();
    EXPECT_EQ(counts(), loaded);
    EXPECT_EQ(controller->outlineView()->historyModel()->rowCount(), 2);  // the two folders made
}

TEST_F(HistoryWindowTest, WithoutAReadVaultNothingIsReadAndTheControlsAreEnabled)
{
    TarvoCore &core = TarvoCore::sharedInstance();
    core.removeAllObjects();
    core.createObjectTable();
    auto root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
    core.setTarvoRoot(root);
    auto vault = TarvoTreeNode::tarvoTreeNodeWithType(1, "Docs");  // never read: a black folder
    root->addNode(vault);
    root->fillIndexPath();
    core.setRightRoot(root);
    controller->showWindow();
    EXPECT_TRUE(reads.reads.empty());
    EXPECT_FALSE(controller->inProcess());

    // Read once, the vault's history is read from the storage root too.
    vault->coreObject()->connectionStatus = TarvoStatusDone;
    controller->readHistoryForSelectedKeys();
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reads.reads[0].vault, "Docs");
    core.setRightRoot(nullptr);
    core.setTarvoRoot(nullptr);
    core.removeAllObjects();
}

TEST_F(HistoryWindowTest, ContextMenuItemsFollowTheRowsAndTheView)
{
    load();
    HistoryOutlineView *view = controller->outlineView();
    // Nothing under the mouse: no menu, whatever is selected.
    view->selectAll();
    EXPECT_EQ(view->menuForEvent(QPoint(5, view->viewport()->height() - 2), false), nullptr);

    // A right click outside the selection selects that row alone.
    view->selectionModel()->clear();
    view->selectionModel()->select(view->indexForRow(0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    std::unique_ptr<QMenu> menu(view->menuForEvent(pointOfRow(2), false));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "History context menu");
    EXPECT_EQ(view->selectionModel()->selectedRows(0).size(), 1);
    EXPECT_EQ(view->rowForIndex(view->selectionModel()->selectedRows(0).front()), 2);
    EXPECT_EQ(TarvoCore::sharedInstance().selectedKeys(), std::vector<TarvoObjectKey>{2});
    EXPECT_EQ(titles(menu.get()),
              (std::vector<QString>{"Locate item in Tarvo Safe Storage", "Refresh content", "Expand All",
                                    "Collapse All", "Select All", "Copy as Text"}));

    // Two rows: no locating; the developer modifier adds its items.
    view->selectionModel()->select(view->indexForRow(0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    menu.reset(view->menuForEvent(pointOfRow(0), true));
    ASSERT_TRUE(menu);
    EXPECT_EQ(titles(menu.get()),
              (std::vector<QString>{"Refresh content", "Reload content", "Developer test", "Expand All", "Collapse All",
                                    "Select All", "Copy as Text", "Copy as Records"}));

    // The plain list has nothing to expand.
    controller->rightDrawerView()->checkBoxPlaneView->click();
    menu.reset(view->menuForEvent(pointOfRow(0), false));
    ASSERT_TRUE(menu);
    EXPECT_FALSE(has(titles(menu.get()), "Expand All"));
    EXPECT_FALSE(has(titles(menu.get()), "Collapse All"));

    // A menu notification without a title, or with no selected row, does nothing.
    const QString before = halvane::gui::Pasteboard::general().string().value_or(QString());
    halvane::notify::Center::defaultCenter().post("TarvohistoryContextMenu", view, {{"row", int64_t(0)}});
    TarvoCore::sharedInstance().setSelectedKeys(std::nullopt);
    view->historyMenuAction("Copy as Text", 0);
    EXPECT_EQ(halvane::gui::Pasteboard::general().string().value_or(QString()), before);
}

TEST_F(HistoryWindowTest, CopyAsTextMarksGroupsAndIndentsTheirRows)
{
    load();
    HistoryOutlineView *view = controller->outlineView();
    // The download (row 1) collapsed: "-"; a row without children: " ".
    auto copied = lines(copyRows({0, 1}));
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0][0], ' ');
    EXPECT_NE(copied[0][1], ' ');
    EXPECT_EQ(copied[1][0], '-');
    EXPECT_NE(copied[1].find("/Docs/b.txt"), std::string::npos);
    // Expanded: "+", and its two rows indented by three blanks.
    view->expand(view->indexForRow(1));
    layOut();
    copied = lines(copyRows({1, 2, 3}));
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(copied[0][0], '+');
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(copied[i].substr(0, 3), "   ");
        EXPECT_NE(copied[i][3], ' ');
    }
    // Columns: the operation at 28, the size at 38.
    const std::string &group = copied[0];
    EXPECT_EQ(group.substr(28, opText(kOpDownload).size()), opText(kOpDownload));
    // "Expand All" and "Collapse All" from the menu.
    std::unique_ptr<QMenu> menu(view->menuForEvent(pointOfRow(0), false));
    choose(menu.get(), "Collapse All");
    EXPECT_FALSE(view->isExpanded(view->indexForRow(1)));
    menu.reset(view->menuForEvent(pointOfRow(0), false));
    choose(menu.get(), "Expand All");
    EXPECT_TRUE(view->isExpanded(view->indexForRow(1)));
    // The records form: index and chain link first.
    view->selectionModel()->clear();
    menu.reset(view->menuForEvent(pointOfRow(2), true));
    choose(menu.get(), "Copy as Records");
    const auto records = lines(halvane::gui::Pasteboard::general().string().value_or(QString()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 16), "      3:    0:  ");
}

TEST_F(HistoryWindowTest, DatePickersAndTheReadButtons)
{
    load();
    TarvoLeftDrawerView *dates = controller->leftDrawerView();
    // The range shown: to now, from the collection's start.
    EXPECT_EQ(dates->dateTo(), kNow);
    EXPECT_EQ(dates->calendarPickerTo->selectedDate(), QDateTime::fromSecsSinceEpoch(1760000000).date());

    struct Case {
        const char *name;
        std::chrono::seconds back;
        TarvoDate expectedTo;
    };
    const Case cases[] = {
        {"within the last day: moved to now", std::chrono::hours(20), kNow},
        {"two days back: kept", std::chrono::hours(48), kNow - std::chrono::hours(48)},
    };
    int days = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reads.reads.clear();
        dates->setDateTo(kNow - c.back);
        EXPECT_EQ(dates->calendarPickerTo->selectedDate(), dates->datePickerTo->date());
        // Each time an earlier start than the loaded one, so the storage is read.
        days += 10;
        const TarvoDate from = kNow - std::chrono::hours(24 * days);
        dates->setDateFrom(from);
        dates->clickButtonReadHistory();
        ASSERT_EQ(reads.reads.size(), 1u);
        EXPECT_EQ(reads.reads[0].to, c.expectedTo);
        EXPECT_EQ(reads.reads[0].from, from);
        EXPECT_TRUE(controller->inProcess());
        reads.reads[0].done(session());
    }

    // The full history starts at the earliest date the picker allows.
    reads.reads.clear();
    dates->clickButtonReadFullHistory();
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reads.reads[0].from, TarvoHistoryEarliestDate());
    EXPECT_EQ(dates->minDateFrom(), TarvoHistoryEarliestDate());
    reads.reads[0].done(session());
    // Read from the earliest date, the range starts at the first record.
    EXPECT_EQ(dates->dateFrom(), session().front().date);

    // With a name filter the empty-login box is off limits.
    controller->historyCollection()->historyObjectsNames = {"/b.txt"};
    controller->enableOutlets(true);
    EXPECT_FALSE(controller->rightDrawerView()->checkBoxEmptyLogin->isEnabled());
    EXPECT_TRUE(dates->buttonReadHistory->isEnabled());
    controller->enableOutlets(false);
    EXPECT_FALSE(dates->buttonReadHistory->isEnabled());
    EXPECT_FALSE(dates->datePickerFrom->isEnabled());
}

TEST_F(HistoryWindowTest, PlainListColumnsAndDrawers)
{
    load();
    HistoryOutlineView *view = controller->outlineView();
    HistoryTreeModel *model = view->historyModel();
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    const int index = int(ids.indexOf("index"));
    const int source = int(ids.indexOf("source"));
    const int destination = int(ids.indexOf("destination"));
    EXPECT_TRUE(view->isColumnHidden(index));
    EXPECT_FALSE(controller->rightDrawerView()->checkBoxShowIndexes->isChecked());
    const int sourceWidth = view->header()->sectionSize(source);
    const int destinationWidth = view->header()->sectionSize(destination);

    controller->rightDrawerView()->checkBoxPlaneView->click();
    EXPECT_TRUE(view->isColumnHidden(destination));
    EXPECT_EQ(model->headerData(source, Qt::Horizontal, Qt::DisplayRole).toString(), "Path");
    EXPECT_EQ(view->header()->sectionSize(source), sourceWidth + destinationWidth);
    EXPECT_EQ(model->rowCount(), 5);  // one row per record
    controller->rightDrawerView()->checkBoxPlaneView->click();
    EXPECT_FALSE(view->isColumnHidden(destination));
    EXPECT_EQ(model->headerData(source, Qt::Horizontal, Qt::DisplayRole).toString(), "Source Path");
    EXPECT_EQ(view->header()->sectionSize(source), sourceWidth);
    EXPECT_EQ(view->header()->sectionSize(destination), destinationWidth);

    controller->rightDrawerView()->checkBoxShowIndexes->click();
    EXPECT_FALSE(view->isColumnHidden(index));
    EXPECT_EQ(model->index(0, index).data().toString(), "4");

    // Both drawers open at load; a drawer made narrower than 85 closes and
    // its button turns on; a click on it opens the drawer again.
    EXPECT_TRUE(controller->leftDrawer()->isOpen());
    EXPECT_TRUE(controller->rightDrawer()->isOpen());
    EXPECT_EQ(controller->leftDrawer()->contentSize().width(), 170.0);
    EXPECT_EQ(controller->rightDrawer()->contentSize().width(), 187.0);
    controller->leftDrawer()->userResized(QSizeF(90, 300));
    EXPECT_TRUE(controller->leftDrawer()->isOpen());
    controller->leftDrawer()->userResized(QSizeF(84, 300));
    EXPECT_FALSE(controller->leftDrawer()->isOpen());
    EXPECT_TRUE(controller->buttonLeftDrawer()->isChecked());
    controller->buttonLeftDrawer()->click();
    EXPECT_TRUE(controller->leftDrawer()->isOpen());
    controller->buttonRightDrawer()->click();
    EXPECT_FALSE(controller->rightDrawer()->isOpen());
}

// The columns fill the window at any width, as a file manager's do: the
// two path columns share what the others leave (the one path column takes
// all of it when the plain list hides the destination), and the date,
// operation and size columns keep their texts whole.
TEST_F(HistoryWindowTest, ThePathColumnsShareTheWidthTheOthersLeave)
{
    load();
    HistoryOutlineView *view = controller->outlineView();
    QHeaderView *header = view->header();
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    const int source = int(ids.indexOf("source"));
    const int destination = int(ids.indexOf("destination"));
    const int size = int(ids.indexOf("size"));
    const int sizeText = view->fontMetrics().horizontalAdvance(QStringLiteral("1023.9 MB  (1073741823 bytes)"));
    const int date = int(ids.indexOf("dateC"));
    QFont bold = view->font();
    bold.setBold(true);
    const int dateText = QFontMetrics(bold).horizontalAdvance(QStringLiteral("12/30/2025 12:59:59 PM"));
    struct Case {
        int windowWidth;
        bool plainList;
    };
    // Both drawers open: the outline has the window less the drawers.
    const Case cases[] = {{900, false}, {1600, false}, {1900, false}, {1600, true}, {1900, true}, {1900, false}};
    int paths1600 = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.windowWidth) + (c.plainList ? " plain list" : " grouped"));
        if (controller->rightDrawerView()->checkBoxPlaneView->isChecked() != c.plainList)
            controller->rightDrawerView()->checkBoxPlaneView->click();
        controller->window()->resize(c.windowWidth, 500);
        layOut();
        int others = 0;
        for (int column = 0; column < header->count(); ++column)
            if (!header->isSectionHidden(column) && column != source && column != destination)
                others += header->sectionSize(column);
        const int room = view->viewport()->width() - others;
        const int paths = header->sectionSize(source) + (c.plainList ? 0 : header->sectionSize(destination));
        // Where the others leave less than the path columns' minimum, the
        // view scrolls rather than cutting a column short.
        EXPECT_EQ(paths, std::max(room, c.plainList ? 150 : 300)) << "the columns do not fill the window";
        EXPECT_GE(header->sectionSize(source), 150);
        if (!c.plainList) {
            EXPECT_LE(std::abs(header->sectionSize(source) - header->sectionSize(destination)), 1)
                << "the path columns do not share evenly";
        }
        EXPECT_GE(header->sectionSize(size), sizeText);
        EXPECT_GE(header->sectionSize(date), dateText + 2 * view->indentation());
        if (c.windowWidth == 1600 && !c.plainList)
            paths1600 = paths;
        if (c.windowWidth == 1900 && !c.plainList) {
            EXPECT_EQ(paths, paths1600 + 300) << "the path columns did not grow";
        }
    }
    if (const char *folder = ::getenv("HALVANE_SCREENSHOT_DIR")) {
        EXPECT_TRUE(controller->window()->grab().save(QString::fromUtf8(folder) + "/history-columns-offscreen.png"));
    }
}

// The window opens wide enough for both drawers beside every column: the
// date (beside the marks of the deepest row), operation and size texts
// whole, the paths sharing the rest, no sideways scrolling; a path longer
// than its column loses its middle instead. On a screen too narrow for
// that, the window takes the screen's width.
TEST_F(HistoryWindowTest, AtItsDefaultSizeWithBothDrawersNoColumnNeedsSidewaysScrolling)
{
    // A window as the application makes it, not resized by the test.
    controller = std::make_unique<HistoryWindowController>(reads.reader(), 12, [] { return kNow; });
    QMainWindow *window = controller->window();
    const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_EQ(window->width(), controller->defaultWindowWidth(screen));
    EXPECT_EQ(controller->defaultWindowWidth(700), 700);
    controller->showWindow();
    HistoryCollection &c = *controller->historyCollection();
    c.historyVaultName = "Docs";
    std::vector<HRecord> records = session();
    const std::string deep = "/Docs/quarterly reports of the northern region/2026/first half/drafts and final "
                             "versions/summary of the meetings with every branch office.txt";
    const TarvoDate t = kNow - std::chrono::minutes(30);
    records.push_back(HRecord::record(5, deep, kOpUpload, t, 1073741000));
    records.push_back(HRecord::record(6, std::string("/Docs/a/inner/notes.txt"), kOpRead, t, 1000000000));
    c.historyRecords = records;
    controller->reloadHistoryView();
    HistoryOutlineView *view = controller->outlineView();
    QHeaderView *header = view->header();
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    const int source = int(ids.indexOf("source"));
    const int destination = int(ids.indexOf("destination"));
    EXPECT_EQ(view->textElideMode(), Qt::ElideMiddle);
    // The widest text a column shows in the rows' own fonts, beside the
    // tree's marks in the date column.
    auto widest = [view, &ids](int column) {
        int widest = 0;
        for (QModelIndex row = view->model()->index(0, 0); row.isValid(); row = view->indexBelow(row)) {
            const QModelIndex cell = row.siblingAtColumn(column);
            const QVariant font = cell.data(Qt::FontRole);
            const QFontMetrics metrics(font.isValid() ? font.value<QFont>() : view->font());
            int width = metrics.horizontalAdvance(cell.data().toString());
            if (column == int(ids.indexOf("dateC"))) {
                int depth = 1;  // the marks of the top rows too
                for (QModelIndex up = row.parent(); up.isValid(); up = up.parent())
                    ++depth;
                width += depth * view->indentation();
            }
            widest = std::max(widest, width);
        }
        return widest;
    };
    ASSERT_TRUE(controller->leftDrawer()->isOpen());
    ASSERT_TRUE(controller->rightDrawer()->isOpen());

    // Screens with room for the window: just enough, and wider (the test's
    // own screen may be narrower, and its font is larger than a desktop's).
    const int wanted = controller->defaultWindowWidth(std::numeric_limits<int>::max());
    for (const int room : {wanted, 1920, 2560}) {
        for (const bool plainList : {false, true}) {
            SCOPED_TRACE(std::to_string(room) + (plainList ? " plain list" : " grouped"));
            if (controller->rightDrawerView()->checkBoxPlaneView->isChecked() != plainList)
                controller->rightDrawerView()->checkBoxPlaneView->click();
            window->resize(controller->defaultWindowWidth(room), 520);
            controller->contextMenuExpandAll();
            layOut();
            EXPECT_LE(window->width(), room);
            EXPECT_GE(window->width(), 900);
            EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "the outline scrolls sideways";
            for (const char *id : {"dateC", "operation", "size"}) {
                const int column = int(ids.indexOf(id));
                EXPECT_GE(header->sectionSize(column), widest(column)) << id << " is cut";
            }
            EXPECT_GE(header->sectionSize(source), 150);
            if (!plainList) {
                EXPECT_GE(header->sectionSize(destination), 150);
            }
            // The long path is wider than its column: it is elided.
            EXPECT_GT(widest(source), header->sectionSize(source));
        }
    }
}

// ---- with the storage pane ---------------------------------------------------

namespace {

class HistoryWithStorageTest : public StorageTreeTest {
protected:
    void SetUp() override
    {
        StorageTreeTest::SetUp();
        app = std::make_unique<AppDelegate>(core, TarvoWindowSettings{}, shell);
        app->setHistoryReader(reads.reader());
        files = app->viewFilesController();
        files->view()->resize(700, 400);
        files->view()->show();
        files->reloadFileView(int64_t(keyOf(vault)));
    }
    void TearDown() override
    {
        app.reset();
        StorageTreeTest::TearDown();
    }

    FakeCore core;
    RecordingShell shell;
    PendingReads reads;
    std::unique_ptr<AppDelegate> app;
    FilesViewController *files = nullptr;
};

}  // namespace

TEST_F(HistoryWithStorageTest, LocateItemSelectsTheNodeInTheStoragePane)
{
    // The menu item reads the history of the vault the pane shows.
    app->clickMenuVaultHistory();
    HistoryWindowController *history = app->historyWindowController();
    ASSERT_TRUE(history);
    ASSERT_EQ(reads.reads.size(), 1u);
    EXPECT_EQ(reads.reads[0].vault, "Docs");
    const TarvoDate t = std::chrono::system_clock::now() - std::chrono::hours(2);
    reads.reads[0].done({HRecord::record(0, std::string("/Docs/a/inner"), kOpMkdir, t, 0),
                         HRecord::record(1, std::string("/Docs/gone.txt"), kOpMkdir, t + std::chrono::minutes(5), 0)});
    EXPECT_EQ(app->historyVaultName(), "Docs");
    ASSERT_EQ(app->historyRecorsArray()->size(), 2u);

    HistoryOutlineView *view = history->outlineView();
    QCoreApplication::processEvents();
    view->doItemsLayout();
    // Newest first: row 1 is "a/inner".
    std::unique_ptr<QMenu> menu(
        view->menuForEvent(view->visualRect(view->indexForRow(1).siblingAtColumn(1)).center(), false));
    ASSERT_TRUE(menu);
    choose(menu.get(), "Locate item in Tarvo Safe Storage");
    menu.reset();
    // The pane shows the folder and selects the item in it.
    ASSERT_TRUE(waitUntil([&] {
        const auto rows = files->outlineView()->selectionModel()->selectedRows(0);
        return rows.size() == 1 && files->outlineView()->treeModel()->nodeForIndex(rows.front()) == inner;
    }));
    EXPECT_EQ(files->outlineView()->treeModel()->root(), a);
    EXPECT_NE(history->footerTextField()->text().indexOf("/Docs/a/inner"), -1);

    // The same menu item closes the open window; a lost key closes it too
    // and the cleaned-up authorisation starts the next opening afresh.
    app->clickMenuVaultHistory();
    EXPECT_FALSE(history->isOpened());
    app->clickMenuVaultHistory();
    EXPECT_TRUE(app->historyWindowController()->isOpened());
    app->cleanupAuthorization();
    EXPECT_EQ(app->historyWindowController(), nullptr);
}

TEST_F(HistoryWithStorageTest, QuitAndTheHistorySwitchAnswerFromTheHistoryWindow)
{
    // The main window is on the screen, as in the program: its menus own
    // the two shortcuts.
    app->mainWindow()->show();
    app->clickMenuVaultHistory();
    HistoryWindowController *history = app->historyWindowController();
    ASSERT_TRUE(history);
    QMainWindow *window = history->window();
    QApplication::setActiveWindow(window);
    ASSERT_EQ(QApplication::activeWindow(), window);

    // Ctrl+H typed in the history window closes it, as in the main window.
    QTest::keyClick(window, Qt::Key_H, Qt::ControlModifier);
    EXPECT_FALSE(history->isOpened());

    app->clickMenuVaultHistory();
    ASSERT_TRUE(history->isOpened());
    QApplication::setActiveWindow(window);
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(shell.quits, std::vector<int>{0});
    // The simulated release of Ctrl still reports Ctrl held; the next test
    // in this process must not start with it.
    QTest::keyRelease(window, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(QGuiApplication::keyboardModifiers(), Qt::NoModifier);
}
