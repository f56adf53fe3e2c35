/*
 * Builds and drives the history window. The window holds the outline, a footer with a drawer
 * button on each side, a status label and a busy bar, plus the date drawer and the filter drawer.
 * The controller owns the history collection and starts its reads. It listens for history
 * notifications while the window is open: reloads that rebuild the collection from newly read
 * records, refreshes that rebuild it after a filter change, waiting states and status messages.
 * enableOutlets locks every control during a read and unlocks it again. A read for the selected
 * keys runs once the window has been both built and shown, whichever happens last.
 */
#include "HistoryWindowController.h"
#include "TarvoFilesViewFrame.h"

#include "HistoryDateDrawer.h"
#include "HistoryFilterDrawer.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"
#include "TarvoStoragePath.h"
#include "HistoryWindowText.h"

#include "platform/guikit/pasteboard.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

using namespace halvane::history;
using namespace history_window;
// The model's record, not the bridge's entry of the same name.
using HRecord = halvane::history::TarvoHistoryRecord;

namespace {

// A drawer may be dragged down to 80 pixels wide, but anything under 85 closes it. That leaves a
// small band where a drawer stays open yet is already being closed.
constexpr float kDrawerMinWidth = 80.0f;
constexpr float kDrawerCloseWidth = 85.0f;
// The source and destination path columns.
constexpr TarvoColumnWidth kPathColumn{150, 4000, 200};
// The outline's item padding (3 on each side) and the style's text margins.
constexpr int kCellPadding = 16;
// Levels of the grouped tree: a folder row, its actions, their records.
constexpr int kTreeLevels = 3;

// A window whose closing the controller hears of.
class HistoryMainWindow : public QMainWindow {
public:
    // Set by the controller. It runs after the base class has handled the close.
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        QMainWindow::closeEvent(event);
        if (willClose)
            willClose();
    }
};

}  // namespace

// Returns nothing when the key has no tree node or the node has no core object.
std::optional<TarvoHistoryObjectInfo> TarvoHistoryObjectInfoForKey(TarvoObjectKey key)
{
    const auto node = TarvoTreeNode::objectForKey(key);
    const auto object = node ? node->coreObject() : nullptr;
    if (!object)
        return std::nullopt;
    TarvoHistoryObjectInfo info;
    info.type = object->type();
    info.path = node->path();
    info.name = object->name();
    return info;
}

HistoryColumnWidths HistoryColumnWidthsFor(const QTreeView &view)
{
    // Widths are measured in the view's own font, so they follow its font size.
    const QFontMetrics metrics(view.font());
    // Login rows are bold; a bold text is the widest a row shows.
    QFont boldFont = view.font();
    boldFont.setBold(true);
    const QFontMetrics bold(boldFont);
    HistoryColumnWidths widths;
    widths.index = metrics.horizontalAdvance(QStringLiteral("0000000")) + kCellPadding;
    // The date sits beside the tree's marks of the deepest row.
    widths.date = bold.horizontalAdvance(QStringLiteral("12/30/2025 12:59:59 PM")) + kTreeLevels * view.indentation() +
        kCellPadding;
    int operation = 0;
    // Walks the operation codes from 0 upward and stops at the first one with no text. The widest
    // bold name, or the "Operation" title if that is wider, sets the column.
    for (int32_t op = 0;; ++op) {
        HRecord record;
        record.op = op;
        const auto text = record.historyOperationStr();
        if (!text)
            break;
        operation = std::max(operation, bold.horizontalAdvance(QString::fromStdString(*text)));
    }
    widths.operation = std::max(operation, bold.horizontalAdvance(QStringLiteral("Operation"))) + kCellPadding;
    // Sizes up to a gigabyte show whole.
    widths.size = metrics.horizontalAdvance(QStringLiteral("1023.9 MB  (1073741823 bytes)")) + kCellPadding;
    return widths;
}

int HistoryWindowController::defaultWindowWidth(int availableWidth) const
{
    // 900 is also the lower bound of the computed width. Without an outline there is nothing to
    // measure.
    if (!outlineView_)
        return 900;
    const HistoryColumnWidths widths = HistoryColumnWidthsFor(*outlineView_);
    // Both drawers beside the outline with every column at its width and
    // the path columns at their first width, within the screen.
    const QStyle *style = window_->style();
    const int outline = widths.date + widths.operation + widths.size + 2 * kPathColumn.width +
        2 * outlineView_->frameWidth() + style->pixelMetric(QStyle::PM_ScrollBarExtent);
    // A drawer is no narrower than its content allows (the date drawer's
    // calendars).
    const int drawers = std::max(int(leftDrawerSize), leftDrawer_->minimumSizeHint().width()) +
        std::max(int(rightDrawerSize), rightDrawer_->minimumSizeHint().width()) +
        2 *
            (style->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent) +
             2 * style->pixelMetric(QStyle::PM_DockWidgetFrameWidth));
    // The central layout's margins and a little room.
    const int margins = 2 * 4 + 8;
    // The result is at least 900 pixels, but never wider than the screen allows. For example, a
    // 1216-pixel total on a 1440-pixel screen gives 1216, while on an 800-pixel screen it gives
    // 800.
    return std::min(std::max(900, outline + drawers + margins), availableWidth);
}

// ---- the window controller --------------------------------------------------

HistoryWindowController::HistoryWindowController(HistoryCollection::Reader reader, int32_t historyDepthMonths,
                                                 Clock clock, QObject *parent)
    : QObject(parent), clock_(clock)
{
    // The collection looks up each key's type, path and name through the object tree.
    historyCollection_ = std::make_unique<HistoryCollection>(
        std::move(reader), [](TarvoObjectKey key) { return TarvoHistoryObjectInfoForKey(key); }, historyDepthMonths,
        std::move(clock));
    // Starting as busy makes the first enableOutlets in windowDidLoad lock the controls until a
    // read finishes.
    inProcess_ = true;
    rightDrawerSize = 187.0f;
    leftDrawerSize = 170.0f;
    loaded_ = opened_ = false;
}

HistoryWindowController::~HistoryWindowController()
{
    unregisterObservers();
    // The window is not a child of the controller, so it is deleted here. It is skipped if Qt has
    // already destroyed it.
    delete window_.data();
}

TarvoDate HistoryWindowController::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

QMainWindow *HistoryWindowController::window()
{
    // The window is built lazily on first use. showWindow relies on this.
    if (!window_)
        windowDidLoad();
    return window_;
}

void HistoryWindowController::windowDidLoad()
{
    auto *window = new HistoryMainWindow;
    window->setObjectName(QStringLiteral("HistoryWindowController"));
    window->setWindowTitle(QStringLiteral("Vault History"));
    window->willClose = [this] { windowWillClose(); };
    window_ = window;

    auto *central = new QWidget(window);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    outlineView_ = new HistoryOutlineView(central);
    outlineView_->setObjectName(QStringLiteral("historyOutlineView"));
    layout->addWidget(outlineView_, 1);
    auto *footer = new QHBoxLayout;
    QStyle *style = QApplication::style();
    buttonLeftDrawer_ = new QToolButton(central);
    buttonLeftDrawer_->setObjectName(QStringLiteral("buttonLeftDrawer"));
    buttonLeftDrawer_->setCheckable(true);
    buttonLeftDrawer_->setAutoRaise(true);
    buttonLeftDrawer_->setToolTip(QStringLiteral("Dates"));
    footer->addWidget(buttonLeftDrawer_);
    footerTextField_ = new QLabel(central);
    footerTextField_->setObjectName(QStringLiteral("footerTextField"));
    footer->addWidget(footerTextField_, 1);
    progressIndicator_ = new QProgressBar(central);
    progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
    progressIndicator_->setMaximumWidth(60);
    progressIndicator_->setTextVisible(false);
    footer->addWidget(progressIndicator_);
    buttonRightDrawer_ = new QToolButton(central);
    buttonRightDrawer_->setObjectName(QStringLiteral("buttonRightDrawer"));
    buttonRightDrawer_->setCheckable(true);
    buttonRightDrawer_->setAutoRaise(true);
    buttonRightDrawer_->setToolTip(QStringLiteral("Filters"));
    footer->addWidget(buttonRightDrawer_);
    layout->addLayout(footer);
    window->setCentralWidget(central);
    buttonLeftDrawer_->setIcon(style->standardIcon(QStyle::SP_ArrowLeft));
    buttonRightDrawer_->setIcon(style->standardIcon(QStyle::SP_ArrowRight));
    connect(buttonLeftDrawer_, &QToolButton::clicked, this, [this] { clickButtonLeftDrawer(); });
    connect(buttonRightDrawer_, &QToolButton::clicked, this, [this] { clickButtonRightDrawer(); });

    leftDrawerView_ = new TarvoLeftDrawerView;
    rightDrawerView_ = new TarvoRightDrawerView;
    leftDrawer_ = new halvane::gui::Drawer(window, halvane::gui::Drawer::Edge::Left, leftDrawerView_);
    leftDrawer_->setObjectName(QStringLiteral("leftDrawer"));
    rightDrawer_ = new halvane::gui::Drawer(window, halvane::gui::Drawer::Edge::Right, rightDrawerView_);
    rightDrawer_->setObjectName(QStringLiteral("rightDrawer"));

    // 2: delegates, the outline, the columns, the drawers' sizes and views.
    leftDrawer_->setDelegate(this);
    rightDrawer_->setDelegate(this);
    outlineView_->initWithViewController(this);
    // The index column is hidden at first: the tree's marks go with the date.
    outlineView_->setTreePosition(int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("dateC"))));
    QHeaderView *header = outlineView_->header();
    header->setStretchLastSection(false);
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    // The date, operation and size columns are as wide as their longest
    // texts in the outline's font; the two path columns share what they
    // leave of the window, as the name column of a file manager does, and
    // a path longer than its column loses its middle, so both ends show.
    outlineView_->setTextElideMode(Qt::ElideMiddle);
    const HistoryColumnWidths widths = HistoryColumnWidthsFor(*outlineView_);
    header->resizeSection(int(ids.indexOf(QStringLiteral("index"))), widths.index);
    header->resizeSection(int(ids.indexOf(QStringLiteral("dateC"))), widths.date);
    header->resizeSection(int(ids.indexOf(QStringLiteral("operation"))), widths.operation);
    header->resizeSection(int(ids.indexOf(QStringLiteral("size"))), widths.size);
    header->resizeSection(int(ids.indexOf(QStringLiteral("source"))), kPathColumn.width);
    header->resizeSection(int(ids.indexOf(QStringLiteral("destination"))), kPathColumn.width);
    TarvoFillViewWithColumns(
        outlineView_, {int(ids.indexOf(QStringLiteral("source"))), int(ids.indexOf(QStringLiteral("destination")))},
        kPathColumn);
    TLogNotice("Loaded");
    // The index column must be hidden before the filter drawer is initialized, since that drawer
    // turns its show-indexes box off by asking whether the column is hidden.
    hideIndexColumn(true);
    leftDrawer_->setContentSize({leftDrawerSize, leftDrawer_->contentSize().height()});
    leftDrawer_->setMinContentSize({kDrawerMinWidth, 0});
    rightDrawer_->setContentSize({rightDrawerSize, rightDrawer_->contentSize().height()});
    rightDrawer_->setMinContentSize({kDrawerMinWidth, 0});
    leftDrawerView_->initWithViewController(this);
    rightDrawerView_->initWithViewController(this);
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Sizing needs both drawers and the outline to exist already. Without a primary screen, a
    // width of 1440 is assumed.
    window->resize(defaultWindowWidth(screen ? screen->availableGeometry().width() : 1440), 520);
    leftDrawerOpen();
    rightDrawerOpen();
    enableOutlets(!inProcess_);
    loaded_ = true;
    // When the window is built from inside showWindow, opened_ is still false here, so the read
    // happens once, in showWindow.
    if (opened_)
        readHistoryForSelectedKeys();
}

void HistoryWindowController::registerObservers()
{
    // Guarded so that a repeated showWindow does not register the handlers twice.
    if (observing_)
        return;
    observing_ = true;
    TarvoNotification::addObserver(this, TarvohistoryStatusMessage,
                                   [this](const halvane::notify::Notification &n) { statusMessage(n); });
    TarvoNotification::addObserver(this, TarvohistoryContextMenu,
                                   [this](const halvane::notify::Notification &n) { contextMenu(n); });
    TarvoNotification::addObserver(this, TarvoreloadHistory,
                                   [this](const halvane::notify::Notification &) { reloadHistoryView(); });
    TarvoNotification::addObserver(this, TarvorefreshHistory,
                                   [this](const halvane::notify::Notification &) { refreshHistoryView(); });
    TarvoNotification::addObserver(this, TarvoHistoryInProcess,
                                   [this](const halvane::notify::Notification &) { setWaitingState(); });
}

void HistoryWindowController::unregisterObservers()
{
    if (!observing_)
        return;
    observing_ = false;
    for (const char *name : {TarvohistoryStatusMessage, TarvohistoryContextMenu, TarvoreloadHistory,
                             TarvorefreshHistory, TarvoHistoryInProcess})
        TarvoNotification::removeObserver(this, name);
}

void HistoryWindowController::showWindow()
{
    registerObservers();
    TLogNotice("Opened");
    QMainWindow *w = window();
    w->show();
    w->raise();
    w->activateWindow();
    // Every show, including showing the window again after it was closed, starts a new read for
    // the current selection.
    opened_ = true;
    if (loaded_)
        readHistoryForSelectedKeys();
}

void HistoryWindowController::closeHistory()
{
    if (window_)
        window_->close();
}

void HistoryWindowController::windowWillClose()
{
    unregisterObservers();
    TLogNotice("Closed");
    opened_ = false;
}

// ---- drawers ----------------------------------------------------------------

void HistoryWindowController::leftDrawerOpen()
{
    leftDrawer_->open();
    // The arrow points the way the drawer will go on the next click. The button's checked state is
    // left to the click itself.
    buttonLeftDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowRight));
}

void HistoryWindowController::leftDrawerClose()
{
    leftDrawer_->close();
    buttonLeftDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowLeft));
    // Checked means closed. Setting it here keeps the button in step when a resize, rather than a
    // click, closed the drawer.
    buttonLeftDrawer_->setChecked(true);
}

void HistoryWindowController::rightDrawerOpen()
{
    rightDrawer_->open();
    buttonRightDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowLeft));
}

void HistoryWindowController::rightDrawerClose()
{
    rightDrawer_->close();
    buttonRightDrawer_->setIcon(QApplication::style()->standardIcon(QStyle::SP_ArrowRight));
    buttonRightDrawer_->setChecked(true);
}

void HistoryWindowController::clickButtonLeftDrawer()
{
    // The click has already turned the button: on means close.
    buttonLeftDrawer_->isChecked() ? leftDrawerClose() : leftDrawerOpen();
}

void HistoryWindowController::clickButtonRightDrawer()
{
    buttonRightDrawer_->isChecked() ? rightDrawerClose() : rightDrawerOpen();
}

QSizeF HistoryWindowController::drawerWillResizeContents_toSize(halvane::gui::Drawer *drawer, QSizeF size)
{
    if (size.width() < kDrawerCloseWidth) {
        if (drawer == leftDrawer_)
            leftDrawerClose();
        else if (drawer == rightDrawer_)
            rightDrawerClose();
    }
    // The size is returned unchanged even when the drawer is being closed.
    return size;
}

// ---- columns ----------------------------------------------------------------

void HistoryWindowController::hideDestinationColumn(bool hide)
{
    if (!outlineView_)
        return;
    const QStringList &ids = HistoryTreeModel::columnIdentifiers();
    const int source = int(ids.indexOf(QStringLiteral("source")));
    const int destination = int(ids.indexOf(QStringLiteral("destination")));
    QHeaderView *header = outlineView_->header();
    HistoryTreeModel *model = outlineView_->historyModel();
    if (hide) {
        // Repeated calls return early, so the saved widths are never overwritten by the sizes the
        // columns have while merged.
        if (outlineView_->isColumnHidden(destination))
            return;
        widthColumnSource_ = float(header->sectionSize(source));
        widthColumnDestination_ = float(header->sectionSize(destination));
        outlineView_->setColumnHidden(destination, true);
        model->setHeaderData(source, Qt::Horizontal, QStringLiteral("Path"), Qt::DisplayRole);
        // The single path column takes both widths. For example, 200 and 300 pixels give one
        // 500-pixel "Path" column.
        header->resizeSection(source, int(widthColumnSource_ + widthColumnDestination_));
    } else {
        if (!outlineView_->isColumnHidden(destination))
            return;
        outlineView_->setColumnHidden(destination, false);
        // The widths saved when the column was hidden are restored. Before the first hide, nothing
        // has been saved to restore.
        header->resizeSection(source, int(widthColumnSource_));
        header->resizeSection(destination, int(widthColumnDestination_));
        model->setHeaderData(source, Qt::Horizontal, QStringLiteral("Source Path"), Qt::DisplayRole);
    }
}

void HistoryWindowController::hideIndexColumn(bool hide)
{
    if (outlineView_)
        outlineView_->setColumnHidden(int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("index"))),
                                      hide);
}

bool HistoryWindowController::isHiddenIndexColumn() const
{
    // With no outline yet, the column counts as hidden.
    return !outlineView_ ||
        outlineView_->isColumnHidden(int(HistoryTreeModel::columnIdentifiers().indexOf(QStringLiteral("index"))));
}

void HistoryWindowController::enableOutlets(bool enable)
{
    // The busy flag follows every lock and unlock. windowDidLoad reads it to choose the initial
    // state.
    inProcess_ = !enable;
    TLogNotice(enable ? "Enabled" : "Disabled");
    if (progressIndicator_) {
        if (enable) {
            // A 0..1 range stops the busy animation before the bar is hidden.
            progressIndicator_->setRange(0, 1);
            progressIndicator_->hide();
        } else {
            // A range of nothing turns the bar into a busy indicator.
            progressIndicator_->setRange(0, 0);
            progressIndicator_->show();
        }
    }
    if (leftDrawerView_)
        leftDrawerView_->enableOutlets(enable);
    if (rightDrawerView_)
        rightDrawerView_->enableOutlets(enable);
}

// ---- model access -----------------------------------------------------------

const std::vector<HRecord> *HistoryWindowController::historyRecorsArray() const
{
    return historyCollection_ ? &historyCollection_->historyRecords : nullptr;
}

std::optional<std::string> HistoryWindowController::historyVaultName() const
{
    return historyCollection_ ? historyCollection_->historyVaultName : std::nullopt;
}

// ---- reads ------------------------------------------------------------------

void HistoryWindowController::readHistoryForSelectedKeys()
{
    if (!historyCollection_)
        return;
    enableOutlets(false);
    // The old tree is dropped and the view reset before reading, so no rows from the previous read
    // stay on screen.
    historyCollection_->collection.reset();
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
    std::vector<TarvoObjectKey> keys = core().selectedKeys().value_or(std::vector<TarvoObjectKey>{});
    TLogAction("readHistoryForSelectedKeys: count=%ld", long(keys.size()));
    if (keys.empty()) {
        // With nothing selected, the storage pane's root picks the vaults. At the storage root
        // these are all vault children that are not black folders. Inside a vault, it is the one
        // named by the first part of the pane's path.
        if (const auto paneRoot = core().rightRoot()) {
            const auto storageRoot = core().tarvoRoot();
            if (paneRoot == storageRoot) {
                // The vaults that were read at least once.
                for (const auto &vault : storageRoot->childNodes())
                    if (!vault->isBlackFolder())
                        if (const auto key = vault->key())
                            keys.push_back(*key);
            } else {
                // The vault the pane shows, from the first name of its path.
                const std::string vault = tarvo_storage_path::vaultName(paneRoot->path());
                if (!vault.empty())
                    if (const auto node = core().objectForPath("/" + vault))
                        if (const auto key = node->key())
                            keys.push_back(*key);
            }
        }
    }
    TLogAction("readHistoryForSelectedKeys: selected=%ld", long(keys.size()));
    // With no key at all, no read starts and the controls are unlocked again.
    if (keys.empty()) {
        enableOutlets(true);
        return;
    }
    enableOutlets(false);
    // The controls stay locked after this call. reloadHistoryView is the handler that unlocks them
    // once records exist.
    historyCollection_->readHistoryForKeys(keys);
}

void HistoryWindowController::readHistoryByDateFrom_andDateTo_force(std::optional<TarvoDate> from,
                                                                    std::optional<TarvoDate> to, bool force)
{
    if (!historyCollection_)
        return;
    enableOutlets(false);
    historyCollection_->collection.reset();
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
    // The same clearing happens here as for a read by keys, so a date read also starts from an
    // empty view.
    historyCollection_->readHistoryByDateFrom_andDateTo_force(from, to, force);
}

// ---- notification handlers --------------------------------------------------

void HistoryWindowController::reloadHistoryView()
{
    TLogTest("reloadHistoryView:");
    HistoryCollection *c = historyCollection_.get();
    // Without a vault name, the controls stay locked and the collection is cleared. With an empty
    // record list, the controls are unlocked and only the tree is dropped. Only when records exist
    // is the collection initialized and built, and the date drawer takes the range it shows.
    if (!c) {
        enableOutlets(false);
    } else if (!c->historyVaultName) {
        enableOutlets(false);
        c->clear();
    } else if (c->historyRecords.empty()) {
        enableOutlets(true);
        c->collection.reset();
    } else {
        enableOutlets(false);
        c->initHistoryCollection();
        c->createHistoryCollection();
        if (leftDrawerView_)
            leftDrawerView_->getDateFromCollection();
        enableOutlets(true);
    }
    // The model is reset in every case, so the view always matches the collection's new tree or
    // its absence.
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
}

void HistoryWindowController::refreshHistoryView()
{
    TLogTest("refreshHistoryView:");
    // A refresh rebuilds the tree from the records already read, without initializing the
    // collection again. This is how a filter change redraws.
    if (HistoryCollection *c = historyCollection_.get()) {
        if (c->historyRecords.empty())
            c->collection.reset();
        else
            c->createHistoryCollection();
        if (leftDrawerView_)
            leftDrawerView_->getDateFromCollection();
    }
    if (outlineView_)
        outlineView_->historyModel()->reloadData();
}

void HistoryWindowController::setWaitingState() { enableOutlets(false); }

void HistoryWindowController::statusMessage(const halvane::notify::Notification &notification)
{
    if (!footerTextField_)
        return;
    // The notification's object must be a colour string. A null object clears the footer and sets
    // its text back to black.
    const auto *message = static_cast<const TarvoColorString *>(notification.object);
    if (!message) {
        footerTextField_->setText(QString());
        footerTextField_->setStyleSheet(QStringLiteral("color: black;"));
        return;
    }
    const bool red = message->color == TarvoColorRed;
    // Red and blue map to those colours, and any other colour value shows black.
    const QString colour = red             ? QStringLiteral("red")
        : message->color == TarvoColorBlue ? QStringLiteral("blue")
                                           : QStringLiteral("black");
    footerTextField_->setText(QString::fromStdString(message->string));
    footerTextField_->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    // Non-empty messages are also logged, red ones as errors and the rest as plain messages.
    if (!message->string.empty()) {
        if (red)
            TLogError("%s", message->string.c_str());
        else
            TLogMsg("%s", message->string.c_str());
    }
}
