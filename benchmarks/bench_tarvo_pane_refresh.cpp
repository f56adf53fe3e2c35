// The storage pane during an upload of 1,000 small files into a vault of
// 10,000 files that the pane shows: every progress step posts the storage
// views' refresh signal, and every file adds its row. Measured: the main
// thread's busy share (its CPU time over the wall time of the upload).
// Baseline in the same run: the pane redrawing itself completely at every
// signal. Ours: requests merged, at most one redraw per refresh interval.
// Ours reports `busy_ratio`: its busy share over the baseline's (the target
// is its `pane_busy` under 0.3).
#include "RightOutlineViewController.h"
#include "TarvoCommandOperations.h"
#include "TarvoCore.h"
#include "TarvoNotification.h"
#include "TarvoTreeModel.h"

#include "platform/dispatch.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <ctime>
#include <memory>

#include "bench_ratio.h"

namespace {

constexpr int kRows = 10000;
constexpr int kUploads = 1000;
constexpr int kStepsPerFile = 2;

// The pane's requests go nowhere: only its redraws are measured. Reads
// finish at once, as the core's do once the tree is read.
class NoOperations : public TarvoCommandOperations {
public:
    void readContent(const std::vector<TarvoObjectKey> &, int64_t, bool, bool, const std::optional<std::string> &,
                     std::function<void()> post) override
    {
        if (post)
            post();
    }
    void readFolder(const TarvoTreeNodePtr &, int64_t, bool, bool, const std::optional<std::string> &,
                    std::function<void()> perform) override
    {
        if (perform)
            perform();
    }
    void fileInfo(const TarvoTreeNodePtr &) override {}
    void rename(const TarvoTreeNodePtr &, const std::string &, const TarvoSenderPtr &) override {}
    void deleteObjects(const std::vector<TarvoObjectKey> &) override {}
    void deleteNode(const TarvoTreeNodePtr &) override {}
    void trash(const std::vector<TarvoObjectKey> &, const TarvoSenderPtr &) override {}
    void untrash(const TarvoTreeNodePtr &, const TarvoSenderPtr &) override {}
    void emptyFolder(const TarvoTreeNodePtr &) override {}
    void copyMove(const std::vector<TarvoObjectKey> &, const TarvoTreeNodePtr &, const TarvoSenderPtr &, bool) override
    {}
    void upload(const std::vector<std::string> &, const TarvoTreeNodePtr &, const TarvoSenderPtr &, bool) override {}
    void download(const std::vector<TarvoObjectKey> &, const TarvoSenderPtr &, bool) override {}
    void createFolder(const std::string &, const TarvoSenderPtr &) override {}
    void cleanupVault(const TarvoTreeNodePtr &, std::function<void()> post) override
    {
        if (post)
            post();
    }
    void rejectProcess(TarvoObjectKey) override {}
    size_t numProcesses() override { return 0; }
    bool isConnected() override { return true; }
    std::string setting(const std::string &) override { return {}; }
};

QApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_tarvo_pane_refresh";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication *application = new QApplication(argc, argv);
    return *application;
}

double threadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A new file in the folder; the caller renumbers.
TarvoTreeNodePtr addFile(const TarvoTreeNodePtr &parent, const std::string &name, uint32_t status)
{
    auto node = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::File, name);
    node->coreObject()->connectionStatus = status;
    node->coreObject()->sizeEncrypted = 1024;
    parent->addChild(node);
    return node;
}

// One upload; baseline: every signal redraws the pane at once.
void runUpload(benchmark::State &state, bool merged)
{
    app();
    TarvoCore &core = TarvoCore::sharedInstance();
    NoOperations operations;
    for (auto _ : state) {
        state.PauseTiming();
        core.removeAllObjects();
        core.createObjectTable();
        auto root = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Root, "/");
        core.setTarvoRoot(root);
        auto vault = TarvoTreeNode::tarvoTreeNodeWithType(TarvoObjectType::Vault, "Docs");
        vault->coreObject()->connectionStatus = TarvoStatusDone;
        root->addNode(vault);
        for (int i = 0; i < kRows; ++i)
            addFile(vault, "file-" + std::to_string(i) + ".txt", TarvoStatusDone);
        vault->coreObject()->fullRead = true;
        root->fillIndexPath();
        core.setRightRoot(vault);

        auto pane =
            std::make_unique<RightOutlineViewController>(nullptr, RightOutlineViewController::Hooks{}, &operations);
        QWidget window;
        window.resize(900, 600);
        pane->addToSuperview(&window);
        window.show();
        pane->refreshView();
        QCoreApplication::processEvents();
        if (!merged) {
            // The pane as a plain observer: a full redraw per signal.
            TarvoNotification::removeObserver(pane.get(), TarvorefreshFileView);
            TarvoNotification::addObserver(
                pane.get(), TarvorefreshFileView,
                [p = pane.get()](const halvane::notify::Notification &) { p->refreshView(); });
        }
        const int before = pane->refreshCount();
        state.ResumeTiming();

        // The transfer's progress steps arrive on the main thread, one per
        // millisecond; each file's first step adds its row.
        int step = 0;
        TarvoTreeNodePtr current;
        QTimer progress;
        progress.setTimerType(Qt::PreciseTimer);
        progress.setInterval(1);
        double stepSeconds = 0;  // the transfer's own share: its tree changes and posts
        QObject::connect(&progress, &QTimer::timeout, [&] {
            const double stepStart = threadSeconds();
            if (step % kStepsPerFile == 0) {
                if (current)
                    current->coreObject()->connectionStatus = TarvoStatusDone;
                current =
                    addFile(vault, "upload-" + std::to_string(step / kStepsPerFile) + ".bin", TarvoStatusInProcess);
                vault->fillIndexPath();
            }
            current->coreObject()->connectionProgress = double(step % kStepsPerFile + 1) / kStepsPerFile;
            const double postStart = threadSeconds();
            stepSeconds += postStart - stepStart;
            // The post runs the pane's observer: its time is the pane's.
            TarvoNotification::postNotification_object_key(TarvorefreshFileView, &operations, std::nullopt);
            if (++step == kUploads * kStepsPerFile)
                progress.stop();
        });
        QEventLoop loop;
        QTimer done;
        QObject::connect(&done, &QTimer::timeout, [&] {
            if (step >= kUploads * kStepsPerFile && !pane->refreshPending())
                loop.quit();
        });
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = threadSeconds();
        progress.start();
        done.start(5);
        loop.exec();
        done.stop();
        const double cpu = threadSeconds() - cpu0;
        const double seconds = double(wall.nsecsElapsed()) / 1e9;

        state.PauseTiming();
        state.counters["busy"] = cpu / seconds;
        state.counters["pane_busy"] = (cpu - stepSeconds) / seconds;
        state.counters["wall_s"] = seconds;
        state.counters["redraws"] = pane->refreshCount() - before;
        state.counters["ms_per_redraw"] = 1000.0 * (cpu - stepSeconds) / std::max(1, pane->refreshCount() - before);
        pane.reset();
        core.setRightRoot(nullptr);
        core.setTarvoRoot(nullptr);
        core.removeAllObjects();
        halvane::dispatch::runMainQueuePending();
        state.ResumeTiming();
    }
}

void BM_PaneRefreshEverySignal_Baseline(benchmark::State &state) { runUpload(state, false); }
void BM_PaneRefreshMerged(benchmark::State &state) { runUpload(state, true); }

BENCHMARK(BM_PaneRefreshEverySignal_Baseline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaneRefreshMerged)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    using benchsupport::RatioPair;
    return benchsupport::runWithRatios(
        argc, argv,
        {{"BM_PaneRefreshMerged", "BM_PaneRefreshEverySignal_Baseline", RatioPair::Time, "busy_ratio", "pane_busy"}});
}
