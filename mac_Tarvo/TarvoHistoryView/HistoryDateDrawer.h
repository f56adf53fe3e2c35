// The date drawer on the left edge of the history window: the range of the
// history to show, chosen with two pickers for each end (a text field and
// a calendar that always show the same date), and the buttons that read it.
#ifndef TARVO_HISTORY_DATE_DRAWER_H
#define TARVO_HISTORY_DATE_DRAWER_H

#include "TarvoCoreObject.h"

#include <QWidget>

class HistoryWindowController;
class QCalendarWidget;
class QDateTimeEdit;
class QPushButton;

class TarvoLeftDrawerView : public QWidget {
    Q_OBJECT
public:
    explicit TarvoLeftDrawerView(QWidget *parent = nullptr);

    // Keeps the controller and shows the collection's range.
    void initWithViewController(HistoryWindowController *controller);

    // Each copies the chosen date into the other picker of its end.
    void datePickerToSelected();
    void datePickerFromSelected();
    void calendarPickerToSelected();
    void calendarPickerFromSelected();

    // Both ends from the collection's shown range.
    void getDateFromCollection();
    // The latest date of every picker becomes now; a to date within the
    // last day (or after now) becomes now.
    void refreshCurrentDate();
    void enableOutlets(bool enable);

    // Reads the chosen range; the full read starts at the earliest date the
    // from picker allows; rereadHistory reads the range afresh.
    void clickButtonReadHistory();
    void clickButtonReadFullHistory();
    void rereadHistory();

    TarvoDate dateFrom() const;
    TarvoDate dateTo() const;
    TarvoDate minDateFrom() const;
    void setDateFrom(TarvoDate date);
    void setDateTo(TarvoDate date);

    QDateTimeEdit *datePickerTo = nullptr;
    QDateTimeEdit *datePickerFrom = nullptr;
    QCalendarWidget *calendarPickerTo = nullptr;
    QCalendarWidget *calendarPickerFrom = nullptr;
    QPushButton *buttonReadHistory = nullptr;
    QPushButton *buttonReadFullHistory = nullptr;

    HistoryWindowController *viewController() const { return viewController_; }

private:
    void read(TarvoDate from, bool force);

    HistoryWindowController *viewController_ = nullptr;
};

// The earliest date the history can be read from.
TarvoDate TarvoHistoryEarliestDate();

#endif
