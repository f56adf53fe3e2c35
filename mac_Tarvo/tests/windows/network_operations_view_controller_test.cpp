// The network-operations drawer's rows and buttons over the fixture's tree.
#include "NetworkOperationsViewController.h"
#include "commands_fixture.h"

#include <QPixmap>
#include <QTableWidget>

namespace {

// Reduces each drawer row to its type and path, blanking the path of header types, so cases
// compare only the table's layout. In the cases, 0, 2 and 4 head groups followed by rows of type
// 1, 3 and 5, and a lone 6 is what the table shows when nothing is running.
std::vector<std::pair<int, std::string>> shape(const std::vector<TarvoTableItem> &rows)
{
    std::vector<std::pair<int, std::string>> out;
    for (const auto &r : rows)
        out.emplace_back(r.type, TarvoTableItem::isHeaderType(r.type) ? "" : r.path);
    return out;
}

}  // namespace

TEST_F(CommandsTest, DrawerRowsByStateAndButtons)
{
    // A State sets the connection status, progress and last operation of one node for one case.
    struct State {
        TarvoTreeNodePtr node;
        uint32_t status;
        double progress;
        uint32_t lastOperation;
    };
    struct Case {
        std::string what;
        std::vector<State> states;
        std::vector<std::pair<int, std::string>> rows;
    };
    // Traces of the cases: in the second, inner at 35 % makes an active row (0/1) and b at 0 % a
    // pending row (2/3). In the third, the failed b goes under 4/5 and a's read at 0 % is pending.
    // Done and NotRead nodes give no row.
    const std::vector<Case> cases{
        {"nothing running", {}, {{6, ""}}},
        {"one at 0 %, one at 35 %",
         {{b, TarvoStatusInProcess, 0, TarvoOperationUpload}, {inner, TarvoStatusInProcess, 35, TarvoOperationUpload}},
         {{0, ""}, {1, "/Docs/a/inner"}, {2, ""}, {3, "/Docs/b.txt"}}},
        {"cancelled download and a folder read",
         {{b, TarvoStatusFailed, 0, TarvoOperationDownload}, {a, TarvoStatusInProcess, 0, TarvoOperationRead}},
         {{2, ""}, {3, "/Docs/a"}, {4, ""}, {5, "/Docs/b.txt"}}},
        {"done and unread objects give no row",
         {{b, TarvoStatusDone, 0, TarvoOperationUpload}, {a, TarvoStatusNotRead, 0, TarvoOperationRead}},
         {{6, ""}}},
    };
    for (const auto &c : cases) {
        // Every node is reset to Done before each case, so one case's states do not leak into the
        // next.
        for (const auto &node : {a, b, inner})
            node->coreObject()->connectionStatus = TarvoStatusDone;
        for (const auto &s : c.states) {
            s.node->coreObject()->connectionStatus = s.status;
            s.node->coreObject()->connectionProgress = s.progress;
            s.node->coreObject()->lastOperation = s.lastOperation;
        }
        EXPECT_EQ(shape(NetworkOperationsViewController::rowsForTable()), c.rows) << c.what;
    }
    // Buttons: Cancel while running; Resume only where it starts the work again.
    TarvoTableItem item;
    // A cancelled download gets no button, while a cancelled read gets Resume. A pending row
    // always gets Cancel, and a header gets nothing.
    item.type = TarvoTableItem::Cancelled;
    item.coreObject = b->coreObject();
    b->coreObject()->lastOperation = TarvoOperationDownload;
    EXPECT_EQ(NetworkOperationsViewController::buttonTitle(item), QString());
    item.coreObject = a->coreObject();
    a->coreObject()->lastOperation = TarvoOperationRead;
    EXPECT_EQ(NetworkOperationsViewController::buttonTitle(item), QStringLiteral("Resume"));
    item.type = TarvoTableItem::Pending;
    EXPECT_EQ(NetworkOperationsViewController::buttonTitle(item), QStringLiteral("Cancel"));
    item.type = TarvoTableItem::CancelledHeader;
    EXPECT_EQ(NetworkOperationsViewController::buttonTitle(item), QString());
}

TEST_F(CommandsTest, DrawerCancelAndResumeReallyActAndHeadingsPostNothing)
{
    NetworkOperationsViewController drawer(ops);
    QWidget container;
    // a is a failed read and b is running at 50 %, so b sits under the active header and a under
    // the cancelled one.
    a->coreObject()->connectionStatus = TarvoStatusFailed;
    a->coreObject()->lastOperation = TarvoOperationRead;
    b->coreObject()->connectionStatus = TarvoStatusInProcess;
    b->coreObject()->connectionProgress = 50;
    drawer.addToSuperview(&container);
    ASSERT_EQ(shape(drawer.rows()),
              (std::vector<std::pair<int, std::string>>{{0, ""}, {1, "/Docs/b.txt"}, {4, ""}, {5, "/Docs/a"}}));
    // The table widget has one row for each drawer row, headers included.
    EXPECT_EQ(drawer.tableView()->rowCount(), 4);

    std::vector<std::string> posted;
    for (const char *name : {"TarvosingleClick", "TarvodoubleClick", "TarvocancelProcess"})
        TarvoNotification::addObserver(this, name, [&posted, name](const halvane::notify::Notification &n) {
            posted.push_back(std::string(name) + " " +
                             std::to_string(TarvoNotification::keyForNotification(n).value_or(-1)));
        });
    // Row 0 and row 2 are headers, and tag 99 is past the rows. None of these clicks or buttons
    // may post anything.
    drawer.doSingleClick(0);
    drawer.doDoubleClick(2);
    drawer.btnActionCancelResume(0);
    drawer.btnActionCancelResume(99);  // a tag past the rows
    EXPECT_TRUE(posted.empty());

    // Resume of the cancelled read reads again and rejects nothing.
    drawer.btnActionCancelResume(3);
    EXPECT_EQ(ops.calls, std::vector<std::string>{"readFolder /Docs/a 0 0 0 TarvoexpandItem"});
    EXPECT_EQ(a->coreObject()->connectionStatus, uint32_t(TarvoStatusInProcess));
    EXPECT_TRUE(posted.empty());
    // The refresh rebuilt the rows: the read is pending now.
    EXPECT_EQ(shape(drawer.rows()),
              (std::vector<std::pair<int, std::string>>{{0, ""}, {1, "/Docs/b.txt"}, {2, ""}, {3, "/Docs/a"}}));
    // Row 1 is b running. Cancel marks it failed and posts cancelProcess with b's key.
    drawer.btnActionCancelResume(1);
    EXPECT_EQ(b->coreObject()->connectionStatus, uint32_t(TarvoStatusFailed));
    EXPECT_EQ(posted, std::vector<std::string>{"TarvocancelProcess " + std::to_string(keyOf(b))});

    // A click on "name" reverses paths inside each group; a refresh restores them.
    inner->coreObject()->connectionStatus = TarvoStatusInProcess;
    // With inner also in process, the pending group holds /Docs/a first, then /Docs/a/inner.
    drawer.createNetworkOperationsArray();
    ASSERT_EQ(shape(drawer.rows())[1].second, "/Docs/a");
    // The sort reverses paths only within each group; the cancelled b row stays under its own
    // header.
    drawer.didClickTableColumn("name");
    EXPECT_EQ(shape(drawer.rows()),
              (std::vector<std::pair<int, std::string>>{
                  {2, ""}, {3, "/Docs/a/inner"}, {3, "/Docs/a"}, {4, ""}, {5, "/Docs/b.txt"}}));
    TarvoNotification::postNotification_object_key(TarvorefreshFileView, this, std::nullopt);
    EXPECT_EQ(shape(drawer.rows())[1].second, "/Docs/a");
    drawer.removeFromSuperview();
    // The observers are removed because their lambdas hold a reference to the local posted vector.
    for (const char *name : {"TarvosingleClick", "TarvodoubleClick", "TarvocancelProcess"})
        TarvoNotification::removeObserver(this, name);
}

TEST_F(CommandsTest, DrawerStatusIconsAndTipsByStateAndOperation)
{
    struct Case {
        int type;
        uint32_t lastOperation;
        TarvoDrawerStatusCell cell;
    };
    // Each operation has its own icon and tip while active or pending. A cancelled row uses the
    // warning icon with a "Cancelled" tip, and removals and headers get neither.
    const std::vector<Case> cases{
        {TarvoTableItem::Active, TarvoOperationRead, {"cloudIcon", "Retrieving folder content from server"}},
        {TarvoTableItem::Pending, TarvoOperationUpload, {"uploadIcon", "Upload file to server"}},
        {TarvoTableItem::Active, TarvoOperationDownload, {"downloadIcon", "Download file from server"}},
        {TarvoTableItem::Pending, TarvoOperationRemove, {"", ""}},
        {TarvoTableItem::Cancelled,
         TarvoOperationRead,
         {"fileWarningIcon", "Cancelled retrieving folder content from server"}},
        {TarvoTableItem::Cancelled, TarvoOperationUpload, {"fileWarningIcon", "Cancelled upload file to server"}},
        {TarvoTableItem::Cancelled, TarvoOperationDownload, {"fileWarningIcon", "Cancelled download file from server"}},
        {TarvoTableItem::Cancelled, TarvoOperationRemove, {"", ""}},
        {TarvoTableItem::CancelledHeader, TarvoOperationRead, {"", ""}},
    };
    for (const auto &c : cases) {
        TarvoTableItem item;
        item.type = c.type;
        item.coreObject = b->coreObject();
        b->coreObject()->lastOperation = c.lastOperation;
        EXPECT_EQ(NetworkOperationsViewController::statusCell(item), c.cell)
            << "type " << c.type << " operation " << c.lastOperation;
    }

    // The table asks for the icons by those names.
    NetworkOperationsViewController drawer(ops);
    std::vector<std::string> asked;
    // The provider records each icon name the table asks for and returns an 8x8 red icon, so the
    // cell's icon can be checked as non-null.
    drawer.setIconProvider([&asked](const std::string &name) {
        asked.push_back(name);
        QPixmap pixmap(8, 8);
        pixmap.fill(Qt::red);
        return QIcon(pixmap);
    });
    QWidget container;
    b->coreObject()->connectionStatus = TarvoStatusInProcess;
    b->coreObject()->connectionProgress = 20;
    b->coreObject()->lastOperation = TarvoOperationDownload;
    drawer.addToSuperview(&container);
    // b as a running download at 20 % gives one header and one row, so exactly one icon,
    // downloadIcon, is asked for, and it appears in column 2 of row 1.
    ASSERT_EQ(drawer.rows().size(), 2u);
    EXPECT_EQ(asked, std::vector<std::string>{"downloadIcon"});
    EXPECT_FALSE(drawer.tableView()->item(1, 2)->icon().isNull());
    drawer.removeFromSuperview();
}
