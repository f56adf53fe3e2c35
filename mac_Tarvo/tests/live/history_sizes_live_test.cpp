// The sizes the history window tells of uploads, downloads and copies, set
// against the sizes the storage server lists for the same files, after a
// session over the real storage library against the simulated server, key
// and front end, with the window on a virtual display under a window
// manager. Files of several blocks, a file smaller than one cipher block
// and a folder of files: each row tells the size of the file it moved, as
// the server lists it (and as the local disk holds the download), not the
// bytes of the cipher's padding, of the placeholder that announced the
// transfer, or of both directions of a copy together. Then the full history
// read again, and filters turned off: the footer and the counts beside the
// filters still tell what the window holds. Screenshots go to
// $HALVANE_SCREENSHOT_DIR when it is set.
#include "history_live_fixture.h"
#include "HistoryDateDrawer.h"
#include "HistoryFilterDrawer.h"
#include "HistoryWindowController.h"
#include "TarvoCoreOparations.h"
#include "TarvoDispatch.h"
#include "TarvoHistoryOperations.h"
#include "live_rig.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using Ops = TarvoCoreOparations;

namespace {

using tarvolive::key;
using tarvolive::node;
using tarvolive::pumpUntil;

constexpr int64_t kReportSize = 2400000;  // several transfer blocks, not a whole number of them
constexpr int64_t kTinySize = 9;          // less than one cipher block
constexpr int64_t kPartSize = 423480;
constexpr int kParts = 5;

// The plaintext sizes of the files the server keeps, by storage path.
std::map<std::string, int64_t> listedSizes(tarvolive::LiveRig &rig)
{
    std::map<std::string, int64_t> out;
    std::istringstream lines(rig.server().dumpTree(rig.serial()));
    for (std::string line; std::getline(lines, line);) {
        const size_t size = line.find(" size=");
        const size_t real = line.find(" realsize=");
        if (size == std::string::npos || real == std::string::npos)
            continue;
        const std::string value = line.substr(real + 10);
        out[line.substr(0, size)] = value == "none" ? -1 : std::stoll(value);
    }
    return out;
}

// The bytes a size text names: "9 bytes", or "  2.3 MB  (2400000 bytes)";
// -1 for any other text.
int64_t bytesOf(const QString &text)
{
    static const QRegularExpression exact(QStringLiteral("\\((\\d+) bytes\\)"));
    static const QRegularExpression small(QStringLiteral("^\\s*(\\d+) bytes\\s*$"));
    QRegularExpressionMatch m = exact.match(text);
    if (!m.hasMatch())
        m = small.match(text);
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

struct Row {
    QModelIndex index;
    std::string operation, source, destination;
    QString size;
};

Row rowAt(const HistoryTreeModel &model, const QModelIndex &index)
{
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    auto text = [&](const char *id) {
        return model.index(index.row(), int(ids.indexOf(QLatin1String(id))), index.parent()).data().toString();
    };
    return {index, text("operation").toStdString(), text("source").toStdString(), text("destination").toStdString(),
            text("size")};
}

// Every row below parent (parent itself not), depth first.
std::vector<Row> rowsBelow(const HistoryTreeModel &model, const QModelIndex &parent)
{
    std::vector<Row> out;
    for (int r = 0; r < model.rowCount(parent); ++r) {
        const QModelIndex at = model.index(r, 0, parent);
        out.push_back(rowAt(model, at));
        for (Row &below : rowsBelow(model, at))
            out.push_back(std::move(below));
    }
    return out;
}

bool isTransfer(const Row &r) { return r.operation == "upload" || r.operation == "download" || r.operation == "copy"; }

}  // namespace

TEST(TarvoHistorySizesLive, RowsTellTheSizesTheServerListsForTheFilesMoved)
{
    historylive::runSession("tarvo_history_sizes_live_tests", [](historylive::Session &session) {
        const std::string &home = session.home;
        tarvolive::LiveRig &rig = session.rig;
        const auto &nextAction = session.nextAction;

        const std::string local = home + "/local";
        fs::create_directories(local + "/five");
        fs::create_directories(local + "/back");
        tarvolive::writeLocal(local + "/report.pdf", std::string(size_t(kReportSize), 'r'));
        tarvolive::writeLocal(local + "/tiny.txt", std::string(size_t(kTinySize), 't'));
        for (int i = 0; i < kParts; ++i)
            tarvolive::writeLocal(local + "/five/part" + std::to_string(i) + ".bin",
                                  std::string(size_t(kPartSize), 'p'));

        for (const char *item : {"/report.pdf", "/tiny.txt", "/five"}) {
            ASSERT_NO_FATAL_FAILURE(nextAction());
            Ops::coreOparation_upload({local + item}, node("/Docs"), nullptr, false);
            tarvolive::settle();
        }
        ASSERT_TRUE(node("/Docs/report.pdf"));
        ASSERT_TRUE(node("/Docs/tiny.txt"));
        ASSERT_TRUE(node("/Docs/five"));
        ASSERT_NO_FATAL_FAILURE(nextAction());
        node("/Docs/report.pdf")->coreObject()->fileURL = local + "/back/report.pdf";
        node("/Docs/report.pdf")->coreObject()->preExist = false;
        Ops::coreOparation_download({key("/Docs/report.pdf")}, nullptr, false);
        tarvolive::settle();
        for (const char *item : {"/Docs/report.pdf", "/Docs/tiny.txt"}) {
            ASSERT_NO_FATAL_FAILURE(nextAction());
            Ops::coreOparation_copy_move({key(item)}, node("/Docs/keep"), nullptr, false);
            tarvolive::settle();
        }

        // What the server lists: the files' own sizes.
        const std::map<std::string, int64_t> listed = listedSizes(rig);
        auto listedSize = [&](const std::string &path) {
            const auto at = listed.find(path);
            EXPECT_NE(at, listed.end()) << path << " is not on the server";
            return at == listed.end() ? int64_t(-2) : at->second;
        };
        for (const char *path : {"/Docs/report.pdf", "/Docs/keep/report.pdf"})
            EXPECT_EQ(listedSize(path), kReportSize) << path;
        for (const char *path : {"/Docs/tiny.txt", "/Docs/keep/tiny.txt"})
            EXPECT_EQ(listedSize(path), kTinySize) << path;
        int64_t five = 0;
        for (int i = 0; i < kParts; ++i) {
            const std::string path = "/Docs/five/part" + std::to_string(i) + ".bin";
            EXPECT_EQ(listedSize(path), kPartSize) << path;
            five += listedSize(path);
        }
        EXPECT_EQ(int64_t(fs::file_size(local + "/back/report.pdf")), listedSize("/Docs/report.pdf"));

        HistoryWindowController history(halvane::history::TarvoHistoryOperations::historyReader(), 12);
        ASSERT_NO_FATAL_FAILURE(historylive::readHistory(history));
        HistoryTreeModel *model = history.outlineView()->historyModel();

        // The top row of each action, found by the file it moved.
        const std::vector<Row> all = rowsBelow(*model, QModelIndex());
        auto topRowOf = [&](const std::string &operation, const std::function<bool(const Row &)> &names) {
            for (int r = 0; r < model->rowCount(); ++r) {
                const Row top = rowAt(*model, model->index(r, 0));
                if (top.operation != operation)
                    continue;
                if (names(top))
                    return std::optional<Row>(top);
                for (const Row &below : rowsBelow(*model, top.index))
                    if (isTransfer(below) && names(below))
                        return std::optional<Row>(top);
            }
            return std::optional<Row>();
        };
        auto destination = [](const std::string &path) {
            return [path](const Row &r) { return r.destination == path; };
        };
        auto source = [](const std::string &path) { return [path](const Row &r) { return r.source == path; }; };
        struct Action {
            const char *what;
            std::optional<Row> top;
            int64_t size;
        };
        const Action actions[] = {
            {"upload of report.pdf", topRowOf("upload", destination("/Docs/report.pdf")),
             listedSize("/Docs/report.pdf")},
            {"upload of tiny.txt", topRowOf("upload", destination("/Docs/tiny.txt")), listedSize("/Docs/tiny.txt")},
            {"upload of the folder five", topRowOf("upload", destination("/Docs/five")), five},
            {"download of report.pdf", topRowOf("download", source("/Docs/report.pdf")),
             int64_t(fs::file_size(local + "/back/report.pdf"))},
            {"copy of report.pdf", topRowOf("copy", destination("/Docs/keep/report.pdf")),
             listedSize("/Docs/keep/report.pdf")},
            {"copy of tiny.txt", topRowOf("copy", destination("/Docs/keep/tiny.txt")),
             listedSize("/Docs/keep/tiny.txt")},
        };
        for (const Action &a : actions) {
            SCOPED_TRACE(a.what);
            ASSERT_TRUE(a.top) << "no row";
            EXPECT_EQ(bytesOf(a.top->size), a.size) << a.top->size.toStdString();
        }
        // Every transfer row below names a file; it tells that file's size.
        int checked = 0;
        for (const Row &r : all) {
            if (!isTransfer(r))
                continue;
            const std::string object = r.operation == "download" ? r.source : r.destination;
            const auto at = listed.find(object);
            if (at == listed.end())
                continue;  // a folder, or a local file
            ++checked;
            EXPECT_EQ(bytesOf(r.size), at->second) << r.operation << " " << object << ": " << r.size.toStdString();
        }
        EXPECT_GE(checked, 2 + kParts + 2);

        if (const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR")) {
            history.contextMenuExpandAll();
            pumpUntil([] { return false; }, 500);  // the expanded rows drawn
            session.screen.shot("history-sizes");
        }

        // The full history read twice: the second time only what came
        // since is read, and the footer still tells every record shown.
        const std::string vault = "Docs";
        auto footerSaysAllRead = [&] {
            const QString all = QStringLiteral("Read %1 records from history of Vault: /Docs")
                                    .arg(qulonglong(history.historyRecorsArray()->size()));
            return !history.inProcess() && history.footerTextField()->text() == all;
        };
        for (int i = 0; i < 2; ++i) {
            history.leftDrawerView()->buttonReadFullHistory->click();
            EXPECT_TRUE(pumpUntil(footerSaysAllRead)) << i << ": " << history.footerTextField()->text().toStdString();
        }
        EXPECT_EQ(history.historyVaultName(), vault);
        // Logins and downloads unticked: their counts stay after a read.
        TarvoRightDrawerView *filters = history.rightDrawerView();
        const QString logins = filters->textFieldLogin->text();
        const QString downloads = filters->textFieldDownload->text();
        EXPECT_NE(logins, QStringLiteral("0 records"));
        EXPECT_NE(downloads, QStringLiteral("0 records"));
        filters->checkBoxLogin->click();
        filters->checkBoxDownload->click();
        history.leftDrawerView()->buttonReadHistory->click();
        EXPECT_TRUE(pumpUntil(footerSaysAllRead)) << history.footerTextField()->text().toStdString();
        EXPECT_FALSE(filters->checkBoxLogin->isChecked());
        EXPECT_EQ(filters->textFieldLogin->text(), logins);
        EXPECT_EQ(filters->textFieldDownload->text(), downloads);
        for (const Row &r : rowsBelow(*model, QModelIndex()))
            EXPECT_NE(r.operation, "download");
        if (const char *shots = ::getenv("HALVANE_SCREENSHOT_DIR")) {
            pumpUntil([] { return false; }, 500);  // the boxes and rows drawn
            session.screen.shot("history-counts");
        }

        history.closeHistory();
    });
}
