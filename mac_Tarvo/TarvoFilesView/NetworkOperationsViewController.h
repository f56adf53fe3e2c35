// The network-operations drawer: every storage object with an operation
// running, waiting or cancelled, grouped under headings, each with a Cancel
// or Resume button; rebuilt whenever the storage views refresh.
#ifndef NETWORK_OPERATIONS_VIEW_CONTROLLER_H
#define NETWORK_OPERATIONS_VIEW_CONTROLLER_H

#include "TarvoCommandOperations.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTableWidget>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

// One row: a storage object (or a heading) with its path, key and type.
struct TarvoTableItem {
    enum Type : int {
        ActiveHeader = 0,
        Active = 1,
        PendingHeader = 2,
        Pending = 3,
        CancelledHeader = 4,
        Cancelled = 5,
        NoneHeader = 6
    };
    std::shared_ptr<TarvoCoreObject> coreObject;
    std::string path;
    TarvoObjectKey key = 0;
    int type = NoneHeader;

    static std::optional<TarvoTableItem> itemForKey(std::optional<TarvoObjectKey> key);
    static bool isHeaderType(int type)
    {
        return type == ActiveHeader || type == PendingHeader || type == CancelledHeader || type == NoneHeader;
    }
    static QString headerText(int type);
    std::string name() const;
};

// The "status" cell of a row: the name of the shared icon (empty: none)
// and the cell's tool tip, by the row's state and last operation.
struct TarvoDrawerStatusCell {
    std::string image;
    QString toolTip;
    bool operator==(const TarvoDrawerStatusCell &) const = default;
};

class NetworkOperationsViewController : public QObject {
    Q_OBJECT
public:
    explicit NetworkOperationsViewController(TarvoCommandOperations &operations, QObject *parent = nullptr);
    ~NetworkOperationsViewController() override;

    QWidget *view();
    // Shown in the drawer: builds the rows and follows the refreshes.
    void addToSuperview(QWidget *container);
    void removeFromSuperview();
    void controllerWillTerminate();

    // The rows for the object table as it is now.
    static std::vector<TarvoTableItem> rowsForTable();
    void createNetworkOperationsArray();
    const std::vector<TarvoTableItem> &rows() const { return rows_; }
    // The title of a row's button ("Cancel", "Resume") or "" when it has none.
    static QString buttonTitle(const TarvoTableItem &item);
    static TarvoDrawerStatusCell statusCell(const TarvoTableItem &item);
    // The shared icons by name ("cloudIcon", ...); without it no images.
    void setIconProvider(std::function<QIcon(const std::string &)> icon) { icon_ = std::move(icon); }
    // The button of the row at index (the row number given to its cell).
    void btnActionCancelResume(int row);
    // Header click on a column ("name" or "status").
    void didClickTableColumn(const QString &identifier);
    void doSingleClick(int row);
    void doDoubleClick(int row);
    QTableWidget *tableView() const { return table_; }

private:
    void reloadTable();

    TarvoCommandOperations &operations_;
    std::function<QIcon(const std::string &)> icon_;
    // Owned by the drawer it is shown in, else by this controller.
    QPointer<QTableWidget> table_;
    std::vector<TarvoTableItem> rows_;
    bool sortPathAscending_ = true;
    bool sortOperationAscending_ = false;
    bool observing_ = false;
};

#endif
