// The filter drawer on the right edge of the history window: check boxes
// that switch the history collection's operation filters, the plain list,
// hidden items and the index column, and beside each filter the number of
// records of its kind that the last build found.
#ifndef TARVO_HISTORY_FILTER_DRAWER_H
#define TARVO_HISTORY_FILTER_DRAWER_H

#include <QWidget>

class HistoryWindowController;
class QCheckBox;
class QLabel;

class TarvoRightDrawerView : public QWidget {
    Q_OBJECT
public:
    explicit TarvoRightDrawerView(QWidget *parent = nullptr);

    // Keeps the controller, sets the boxes from the collection's filters
    // and turns the show-indexes box off while the index column is hidden.
    void initWithViewController(HistoryWindowController *controller);

    // Boxes -> the collection's filter slots, plain list and hidden items.
    void setFiltersFromCheckBox();
    // The collection's filter slots -> the boxes.
    void setCheckBoxFromFilters();
    // Titles, enabled states and record counts; only called when the
    // window enables or disables its controls.
    void enableOutlets(bool enable);

    // Check-box actions (a click calls them after the box changed).
    void clickCheckBox();
    void clickCheckBoxPlaneView();
    void clickCheckBoxShowIndexes();

    // One box serves as read filter in the plain list and as download
    // filter in the grouped view; another as write and upload filter; the
    // count fields pair the same way.
    QCheckBox *checkBoxRead = nullptr;
    QCheckBox *checkBoxWrite = nullptr;
    QCheckBox *checkBoxDownload = nullptr;
    QCheckBox *checkBoxUpload = nullptr;
    QCheckBox *checkBoxMkDir = nullptr;
    QCheckBox *checkBoxCreate = nullptr;
    QCheckBox *checkBoxDelete = nullptr;
    QCheckBox *checkBoxMove = nullptr;
    QCheckBox *checkBoxLogin = nullptr;
    QCheckBox *checkBoxEmptyLogin = nullptr;
    QCheckBox *checkBoxPlaneView = nullptr;
    QCheckBox *checkBoxShowIndexes = nullptr;
    QCheckBox *checkBoxHiddenItems = nullptr;
    QLabel *textFieldRead = nullptr;
    QLabel *textFieldWrite = nullptr;
    QLabel *textFieldDownload = nullptr;
    QLabel *textFieldUpload = nullptr;
    QLabel *textFieldMkDir = nullptr;
    QLabel *textFieldCreate = nullptr;
    QLabel *textFieldDelete = nullptr;
    QLabel *textFieldMove = nullptr;
    QLabel *textFieldLogin = nullptr;
    QLabel *textFieldEmptyLogin = nullptr;

    HistoryWindowController *viewController() const { return viewController_; }

private:
    HistoryWindowController *viewController_ = nullptr;
};

#endif
