// The status column of the storage views: what the cell of one storage
// object shows (a spinning or bar indicator while an operation runs, or a
// small state image with a tooltip, and a command button), computed as a
// plain value from the object's state and painted by a delegate.
#ifndef TARVO_PROGRESS_INDICATOR_CELL_VIEW_H
#define TARVO_PROGRESS_INDICATOR_CELL_VIEW_H

#include "TarvoCoreObject.h"

#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <string>

// What a status cell shows.
struct TarvoCellState {
    enum class Indicator { None, Spinning, Bar };
    Indicator indicator = Indicator::None;
    double progress = 0;  // bar value, 0..100
    bool imageShown = false;
    std::string image;  // icon property name of the application ("undoIcon", ...); empty: no image
    std::string toolTip;
    std::string buttonTitle;  // empty: no command
    bool buttonEnabled = true;
    bool buttonTransparent = false;
    TarvoObjectKey tag = 0;  // the row's object key

    bool operator==(const TarvoCellState &) const = default;
};

// Everything of a row that the cell depends on.
struct TarvoCellInput {
    TarvoObjectKey key = 0;
    uint32_t connectionStatus = TarvoStatusNotRead;
    double connectionProgress = 0;
    uint32_t lastOperation = TarvoOperationNone;
    bool isFolder = false;
    bool isVault = false;
    bool inTrash = false;
    std::optional<std::string> sourcePath;
    std::optional<std::string> fileURLPath;
    bool fileExists = false;                       // the local file of fileURLPath still exists
    std::optional<std::string> metaDataURLString;  // local copies found; none: none
    bool showUploadDownloadIcons = false;
    bool expertView = false;

    // The input of a storage node from the core's object, tree and settings;
    // checks the disk for the local files.
    static std::optional<TarvoCellInput> forNode(const TarvoTreeNodePtr &node);
};

// The fill of a cell: the first row of the state table that matches. Every
// call starts from a fresh cell, so a reused row never keeps the
// transparency or title of an earlier object.
TarvoCellState TarvoCellStateFor(const TarvoCellInput &in);

// The cell of a node (none for no node or a node without object).
std::optional<TarvoCellState> makeForObject(const TarvoTreeNodePtr &node);

// Paints the status cell of a row: the model gives the cell state through
// `stateForIndex`; images come from `iconForName`. A click on the painted
// button calls `buttonClicked` with the row's key and the button title;
// buttons without a title send nothing.
class ProgressIndicatorCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using StateFn = std::function<std::optional<TarvoCellState>(const QModelIndex &)>;
    using IconFn = std::function<QIcon(const std::string &)>;
    ProgressIndicatorCellDelegate(StateFn stateForIndex, IconFn iconForName, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // The width of the status column.
    static constexpr int kColumnWidth = 23;

signals:
    void buttonClicked(TarvoObjectKey key, const QString &title);

private:
    StateFn stateForIndex_;
    IconFn iconForName_;
};

#endif
