// The status cell: the fill for each state of a storage row, and the
// delegate's click routing.
#include "ProgressIndicatorCellView.h"
#include "windows_fixture.h"

#include <QMouseEvent>
#include <QStandardItemModel>

#include <gtest/gtest.h>

namespace {

using Ind = TarvoCellState::Indicator;

// Every input carries key 42, which each expected cell returns as its tag.
TarvoCellInput file(uint32_t status, uint32_t lastOp = TarvoOperationNone)
{
    TarvoCellInput in;
    in.key = 42;
    in.connectionStatus = status;
    in.lastOperation = lastOp;
    return in;
}

// A folder input always has `TarvoOperationRead` as its last operation.
TarvoCellInput folder(uint32_t status)
{
    auto in = file(status, TarvoOperationRead);
    in.isFolder = true;
    return in;
}

// One case: an input and every field of the cell state it should produce.
struct Row {
    const char *name;
    TarvoCellInput in;
    Ind indicator;
    double progress;
    bool imageShown;
    const char *image;
    const char *toolTip;
    const char *title;
    bool transparent;
};

// Takes the input by value, so the change edits a copy and the shared base inputs stay untouched.
TarvoCellInput with(TarvoCellInput in, const std::function<void(TarvoCellInput &)> &change)
{
    change(in);
    return in;
}

}  // namespace

TEST(StatusCell, FillFollowsTheFirstMatchingStateRow)
{
    const auto showIcons = [](TarvoCellInput &in) { in.showUploadDownloadIcons = true; };
    const auto expert = [](TarvoCellInput &in) { in.expertView = true; };
    const std::vector<Row> rows = {
        {"download at 0.5% spins", with(file(1, TarvoOperationDownload), [](auto &in) { in.connectionProgress = 0.5; }),
         Ind::Spinning, 0, false, "", "Click on to quit retrieving information from server", "Cancel", false},
        {"download at 37% shows the bar",
         with(file(1, TarvoOperationDownload), [](auto &in) { in.connectionProgress = 37; }), Ind::Bar, 37, false, "",
         "Click on to quit retrieving information from server", "Cancel", false},
        {"copy at 50% shows the bar", with(file(1, TarvoOperationCopy), [](auto &in) { in.connectionProgress = 50; }),
         Ind::Bar, 50, false, "", "Click on to quit retrieving information from server", "Cancel", false},
        {"a read never shows a bar", with(folder(1), [](auto &in) { in.connectionProgress = 80; }), Ind::Spinning, 0,
         false, "", "Click on to quit retrieving information from server", "Cancel", false},
        {"in process wins over the trash",
         with(file(1, TarvoOperationRemove),
              [](auto &in) {
                  in.inTrash = true;
                  in.sourcePath = "/Docs/a.txt";
              }),
         Ind::Spinning, 0, false, "", "Click on to quit retrieving information from server", "Cancel", false},
        {"trashed with source path",
         with(file(2),
              [](auto &in) {
                  in.inTrash = true;
                  in.sourcePath = "/Docs/a.txt";
              }),
         Ind::None, 0, true, "undoIcon", "Click on this arrow to restore\n/Docs/a.txt", "PutBack", false},
        {"in trash without source path: normal state", with(file(2), [](auto &in) { in.inTrash = true; }), Ind::None, 0,
         true, "", "", "", false},
        {"folder read", folder(2), Ind::None, 0, true, "", "Folder content successfully retrieved from server", "",
         false},
        {"uploaded, local file kept",
         with(file(2, TarvoOperationUpload),
              [&](auto &in) {
                  showIcons(in);
                  in.fileURLPath = "/home/u/a.txt";
                  in.fileExists = true;
              }),
         Ind::None, 0, true, "uploadIcon", "Copied from /home/u/a.txt", "Uploaded", false},
        {"uploaded, local file gone",
         with(file(2, TarvoOperationUpload),
              [&](auto &in) {
                  showIcons(in);
                  in.fileURLPath = "/home/u/a.txt";
              }),
         Ind::None, 0, true, "uploadIconBW", "Moved from /home/u/a.txt", "Uploaded", false},
        {"uploaded without local file", with(file(2, TarvoOperationUpload), showIcons), Ind::None, 0, false, "",
         "File uploaded", "Uploaded", false},
        {"downloaded, copy present",
         with(file(2, TarvoOperationDownload),
              [&](auto &in) {
                  showIcons(in);
                  in.fileURLPath = "/home/u/b.txt";
                  in.fileExists = true;
              }),
         Ind::None, 0, true, "downloadIcon", "Copied to /home/u/b.txt", "Downloaded", true},
        {"downloaded, copy deleted stays clickable",
         with(file(2, TarvoOperationDownload),
              [&](auto &in) {
                  showIcons(in);
                  in.fileURLPath = "/home/u/b.txt";
              }),
         Ind::None, 0, true, "downloadIconBW", "Copied to /home/u/b.txt", "Downloaded", true},
        {"downloaded without local file", with(file(2, TarvoOperationDownload), showIcons), Ind::None, 0, false, "",
         "File downloaded", "Downloaded", false},
        {"icons off: downloaded file with a local copy",
         with(file(2, TarvoOperationDownload),
              [](auto &in) {
                  in.fileURLPath = "/home/u/b.txt";
                  in.metaDataURLString = "/home/u/copy/b.txt";
              }),
         Ind::None, 0, true, "localComputerIcon", "/home/u/copy/b.txt", "Finder", false},
        {"done file, nothing local", file(2, TarvoOperationRead), Ind::None, 0, true, "", "", "", false},
        {"cancelled upload, expert off", file(3, TarvoOperationUpload), Ind::None, 0, false, "", "", "", false},
        {"cancelled upload, expert on", with(file(3, TarvoOperationUpload), expert), Ind::None, 0, true,
         "fileWarningIcon", "Cancelled upload file to server", "Resume", false},
        {"cancelled download, expert on", with(file(3, TarvoOperationDownload), expert), Ind::None, 0, true,
         "fileWarningIcon", "Cancelled download file from server", "Resume", false},
        {"cancelled folder read, expert on", with(folder(3), expert), Ind::None, 0, true, "fileWarningIcon",
         "Cancelled retrieving folder content from server", "Resume", false},
        {"failed copy, expert on", with(file(3, TarvoOperationCopy), expert), Ind::None, 0, true, "fileWarningIcon",
         "Last operation was unfinished", "Resume", false},
        {"vault not read", with(folder(0), [](auto &in) { in.isVault = true; }), Ind::None, 0, true, "questionIcon",
         "Vault content did not retrieved from server", "", false},
        {"folder not read", folder(0), Ind::None, 0, true, "", "Folder content did not retrieved from server", "",
         false},
        {"file not read", file(0), Ind::None, 0, true, "", "File information did not retrieved from server", "", false},
        {"local status counts as not read", file(TarvoStatusLocal), Ind::None, 0, true, "",
         "File information did not retrieved from server", "", false},
    };
    // Each row is checked field by field, and `SCOPED_TRACE` names the failing case.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto cell = TarvoCellStateFor(row.in);
        EXPECT_EQ(cell.indicator, row.indicator);
        EXPECT_DOUBLE_EQ(cell.progress, row.progress);
        EXPECT_EQ(cell.imageShown, row.imageShown);
        EXPECT_EQ(cell.image, row.image);
        EXPECT_EQ(cell.toolTip, row.toolTip);
        EXPECT_EQ(cell.buttonTitle, row.title);
        EXPECT_EQ(cell.buttonTransparent, row.transparent);
        // The button is expected to be enabled in every row.
        EXPECT_TRUE(cell.buttonEnabled);
        EXPECT_EQ(cell.tag, 42u);
    }
}

TEST(StatusCell, DelegateSendsOnlyButtonsWithATitle)
{
    testApp();
    QStandardItemModel model(2, 1);
    std::map<int, TarvoCellState> states;
    states[0].buttonTitle = "Cancel";
    states[0].tag = 7;
    states[1].tag = 8;  // no title: no command
    // `std::map::operator[]` adds a default state for any row it has not seen.
    ProgressIndicatorCellDelegate delegate(
        [&](const QModelIndex &i) -> std::optional<TarvoCellState> { return states[i.row()]; },
        [](const std::string &) { return QIcon(); });
    std::vector<std::pair<TarvoObjectKey, QString>> clicks;
    QObject::connect(&delegate, &ProgressIndicatorCellDelegate::buttonClicked,
                     [&](TarvoObjectKey key, const QString &title) { clicks.emplace_back(key, title); });
    QStyleOptionViewItem option;
    // A 23 by 18 cell: a release at (10, 9) falls inside it, one at (40, 9) does not.
    option.rect = QRect(0, 0, 23, 18);
    for (int row : {0, 1}) {
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(10, 9), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // Row 0 has the title "Cancel" and sends it; row 1 has no title and sends nothing.
        delegate.editorEvent(&release, &model, option, model.index(row, 0));
    }
    // A release outside the cell does nothing either.
    QMouseEvent outside(QEvent::MouseButtonRelease, QPointF(40, 9), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    delegate.editorEvent(&outside, &model, option, model.index(0, 0));
    // Exactly one click is sent: row 0's key and title.
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, 7u);
    EXPECT_EQ(clicks[0].second, "Cancel");
}
