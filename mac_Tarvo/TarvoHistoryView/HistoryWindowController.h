// The history window: the history of one vault, or of chosen objects of
// one vault, as an outline of user actions (or of storage entries in the
// plain list), newest first, with a date drawer on its left edge, a filter
// drawer on its right edge, a footer line for the reads' messages, a busy
// indicator while a read runs, and a context menu that copies rows as text
// and finds a row's object in the storage pane. The controller owns the
// history collection; the window stays made once shown.
#ifndef TARVO_HISTORY_WINDOW_CONTROLLER_H
#define TARVO_HISTORY_WINDOW_CONTROLLER_H

#include "HistoryCollection.h"
#include "HistoryOutlineView.h"
#include "HistoryTreeModel.h"

#include "platform/guikit/drawer.h"
#include "platform/notify.h"

#include <QAbstractItemModel>
#include <QPointer>
#include <QTreeView>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class HistoryWindowController;
class QLabel;
class QMainWindow;
class QMenu;
class QProgressBar;
class QToolButton;
class TarvoLeftDrawerView;
class TarvoRightDrawerView;

// The widths of the history outline's columns that do not share the rest
// of the window, from the outline's font.
struct HistoryColumnWidths {
    int index = 0, date = 0, operation = 0, size = 0;
};
HistoryColumnWidths HistoryColumnWidthsFor(const QTreeView &view);

class HistoryWindowController : public QObject, public halvane::gui::DrawerDelegate {
    Q_OBJECT
public:
    using Clock = halvane::history::HistoryCollection::Clock;

    // historyDepthMonths: the setting "defaultHistoryDepth".
    HistoryWindowController(halvane::history::HistoryCollection::Reader reader, int32_t historyDepthMonths,
                            Clock clock = {}, QObject *parent = nullptr);
    ~HistoryWindowController() override;

    // The window, made and set up on first use.
    QMainWindow *window();
    // The width the window opens with on a screen with that much room:
    // both drawers beside every column, the path columns at their first
    // width.
    int defaultWindowWidth(int availableWidth) const;
    void showWindow();
    void closeHistory();
    bool isOpened() const { return opened_; }
    bool isLoaded() const { return loaded_; }
    bool inProcess() const { return inProcess_; }

    // ---- drawers ----
    void leftDrawerOpen();
    void leftDrawerClose();
    void rightDrawerOpen();
    void rightDrawerClose();
    void clickButtonLeftDrawer();
    void clickButtonRightDrawer();
    QSizeF drawerWillResizeContents_toSize(halvane::gui::Drawer *drawer, QSizeF size) override;
    TarvoLeftDrawerView *leftDrawerView() const { return leftDrawerView_; }
    TarvoRightDrawerView *rightDrawerView() const { return rightDrawerView_; }
    halvane::gui::Drawer *leftDrawer() const { return leftDrawer_; }
    halvane::gui::Drawer *rightDrawer() const { return rightDrawer_; }
    QToolButton *buttonLeftDrawer() const { return buttonLeftDrawer_; }
    QToolButton *buttonRightDrawer() const { return buttonRightDrawer_; }

    // ---- columns ----
    void hideDestinationColumn(bool hide);
    void hideIndexColumn(bool hide);
    bool isHiddenIndexColumn() const;

    void enableOutlets(bool enable);

    // ---- model ----
    halvane::history::HistoryCollection *historyCollection() const { return historyCollection_.get(); }
    const std::vector<halvane::history::TarvoHistoryRecord> *historyRecorsArray() const;
    std::optional<std::string> historyVaultName() const;
    TarvoDate now() const;

    // ---- reads ----
    void readHistoryForSelectedKeys();
    void readHistoryByDateFrom_andDateTo_force(std::optional<TarvoDate> from, std::optional<TarvoDate> to, bool force);

    // ---- notification handlers ----
    void reloadHistoryView();
    void refreshHistoryView();
    void setWaitingState();
    void statusMessage(const halvane::notify::Notification &notification);
    void contextMenu(const halvane::notify::Notification &notification);

    // ---- context-menu actions ----
    void contextMenuExpandAll();
    void contextMenuCollapseAll();
    void contextMenuLocateFileOnTarvo(int row);
    void contextMenuCopyAsTextWithIndexes(bool full);
    std::string textForRow(int row, bool full) const;
    void developerTest();

    HistoryOutlineView *outlineView() const { return outlineView_; }
    QLabel *footerTextField() const { return footerTextField_; }
    QProgressBar *progressIndicator() const { return progressIndicator_; }

    float rightDrawerSize = 187.0f;
    float leftDrawerSize = 170.0f;

private:
    void windowDidLoad();
    void windowWillClose();
    void registerObservers();
    void unregisterObservers();

    float widthColumnDestination_ = 0;
    float widthColumnSource_ = 0;
    bool loaded_ = false;
    bool opened_ = false;
    bool inProcess_ = true;
    bool observing_ = false;
    QPointer<QMainWindow> window_;
    halvane::gui::Drawer *leftDrawer_ = nullptr;
    halvane::gui::Drawer *rightDrawer_ = nullptr;
    HistoryOutlineView *outlineView_ = nullptr;
    QToolButton *buttonLeftDrawer_ = nullptr;
    QToolButton *buttonRightDrawer_ = nullptr;
    QLabel *footerTextField_ = nullptr;
    QProgressBar *progressIndicator_ = nullptr;
    TarvoLeftDrawerView *leftDrawerView_ = nullptr;
    TarvoRightDrawerView *rightDrawerView_ = nullptr;
    std::unique_ptr<halvane::history::HistoryCollection> historyCollection_;
    Clock clock_;
};

// What the history collection knows of a stored object, from the core's
// table and tree; none for a key without an object.
std::optional<halvane::history::TarvoHistoryObjectInfo> TarvoHistoryObjectInfoForKey(TarvoObjectKey key);

#endif
