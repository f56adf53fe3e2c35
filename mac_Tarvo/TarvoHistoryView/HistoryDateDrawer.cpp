/*
 * Builds the history window's left drawer: From and To date-time pickers, each paired with a
 * calendar kept in sync, and two buttons that ask the HistoryWindowController to read history.
 * initWithViewController seeds the range from the controller's history collection and connects the
 * sync signals; until then a read reaches no controller. The range is bounded below by the
 * earliest date and above by the controller's current time, refreshed before each read. Dates
 * cross between TarvoDate and QDateTime as whole seconds since the epoch.
 */
#include "HistoryDateDrawer.h"

#include "HistoryCollection.h"
#include "HistoryWindowController.h"

#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Seconds per day: a To date less than this behind now is moved to now.
constexpr int64_t kOneDay = 86400;

// Whole seconds only, so fractions of a second are lost in both directions.
QDateTime toQt(TarvoDate date) { return QDateTime::fromSecsSinceEpoch(TarvoSecondsFromDate(date)); }

TarvoDate fromQt(const QDateTime &date) { return TarvoDateFromSeconds(date.toSecsSinceEpoch()); }

// A calendar's day at the time of day its text picker shows.
QDateTime withDay(const QDateTime &time, const QDate &day) { return QDateTime(day, time.time()); }

}  // namespace

// The QDateTime is built in local time, so the resulting seconds depend on the time zone.
TarvoDate TarvoHistoryEarliestDate()
{
    // The storage service keeps no history from before 2014.
    return fromQt(QDateTime(QDate(2014, 1, 1), QTime(0, 0)));
}

TarvoLeftDrawerView::TarvoLeftDrawerView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TarvoLeftDrawerView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    // Twelve-hour display with an AM/PM marker and seconds.
    auto picker = [this](const char *name) {
        auto *p = new QDateTimeEdit(this);
        p->setObjectName(QLatin1String(name));
        p->setDisplayFormat(QStringLiteral("MM/dd/yyyy hh:mm:ss AP"));
        return p;
    };
    auto calendar = [this](const char *name) {
        auto *c = new QCalendarWidget(this);
        c->setObjectName(QLatin1String(name));
        c->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
        c->setHorizontalHeaderFormat(QCalendarWidget::SingleLetterDayNames);
        c->setNavigationBarVisible(true);
        return c;
    };
    layout->addWidget(new QLabel(QStringLiteral("From:"), this));
    datePickerFrom = picker("datePickerFrom");
    layout->addWidget(datePickerFrom);
    calendarPickerFrom = calendar("calendarPickerFrom");
    layout->addWidget(calendarPickerFrom);
    layout->addSpacing(6);
    layout->addWidget(new QLabel(QStringLiteral("To:"), this));
    datePickerTo = picker("datePickerTo");
    layout->addWidget(datePickerTo);
    calendarPickerTo = calendar("calendarPickerTo");
    layout->addWidget(calendarPickerTo);
    layout->addSpacing(6);
    buttonReadHistory = new QPushButton(QStringLiteral("Read History"), this);
    buttonReadHistory->setObjectName(QStringLiteral("buttonReadHistory"));
    layout->addWidget(buttonReadHistory);
    buttonReadFullHistory = new QPushButton(QStringLiteral("Read Full History"), this);
    buttonReadFullHistory->setObjectName(QStringLiteral("buttonReadFullHistory"));
    layout->addWidget(buttonReadFullHistory);
    layout->addStretch(1);

    // Only the From side gets a lower bound; the upper bounds come from refreshCurrentDate.
    const QDateTime earliest = toQt(TarvoHistoryEarliestDate());
    datePickerFrom->setMinimumDateTime(earliest);
    calendarPickerFrom->setMinimumDate(earliest.date());
    // The buttons work before a controller is set, but read then does nothing.
    connect(buttonReadHistory, &QPushButton::clicked, this, [this] { clickButtonReadHistory(); });
    connect(buttonReadFullHistory, &QPushButton::clicked, this, [this] { clickButtonReadFullHistory(); });
}

void TarvoLeftDrawerView::initWithViewController(HistoryWindowController *controller)
{
    // A null controller leaves the drawer unbound and the pickers at their defaults.
    if (!controller)
        return;
    viewController_ = controller;
    // The range is seeded before the sync signals are connected, so the initial values fire no
    // handlers.
    getDateFromCollection();
    connect(datePickerTo, &QDateTimeEdit::dateTimeChanged, this, [this] { datePickerToSelected(); });
    connect(datePickerFrom, &QDateTimeEdit::dateTimeChanged, this, [this] { datePickerFromSelected(); });
    connect(calendarPickerTo, &QCalendarWidget::clicked, this, [this] { calendarPickerToSelected(); });
    connect(calendarPickerFrom, &QCalendarWidget::clicked, this, [this] { calendarPickerFromSelected(); });
}

// Picker to calendar copies only the day; calendar to picker keeps the picker's time of day.
void TarvoLeftDrawerView::datePickerToSelected() { calendarPickerTo->setSelectedDate(datePickerTo->date()); }

void TarvoLeftDrawerView::datePickerFromSelected() { calendarPickerFrom->setSelectedDate(datePickerFrom->date()); }

void TarvoLeftDrawerView::calendarPickerToSelected()
{
    // Example: picker 03/05/2020 02:30:00 PM, calendar click on the 9th gives 03/09/2020 02:30:00
    // PM.
    datePickerTo->setDateTime(withDay(datePickerTo->dateTime(), calendarPickerTo->selectedDate()));
}

void TarvoLeftDrawerView::calendarPickerFromSelected()
{
    datePickerFrom->setDateTime(withDay(datePickerFrom->dateTime(), calendarPickerFrom->selectedDate()));
}

TarvoDate TarvoLeftDrawerView::dateFrom() const { return fromQt(datePickerFrom->dateTime()); }

TarvoDate TarvoLeftDrawerView::dateTo() const { return fromQt(datePickerTo->dateTime()); }

// This is the earliest date, the only minimum set on the From picker.
TarvoDate TarvoLeftDrawerView::minDateFrom() const { return fromQt(datePickerFrom->minimumDateTime()); }

void TarvoLeftDrawerView::setDateFrom(TarvoDate date)
{
    // QDateTimeEdit clamps to its bounds, so the calendar takes the picker's resulting date and
    // both agree after clamping.
    const QDateTime d = toQt(date);
    datePickerFrom->setDateTime(d);
    calendarPickerFrom->setSelectedDate(datePickerFrom->date());
}

void TarvoLeftDrawerView::setDateTo(TarvoDate date)
{
    const QDateTime d = toQt(date);
    datePickerTo->setDateTime(d);
    calendarPickerTo->setSelectedDate(datePickerTo->date());
}

void TarvoLeftDrawerView::getDateFromCollection()
{
    const halvane::history::HistoryCollection *collection =
        viewController_ ? viewController_->historyCollection() : nullptr;
    if (!collection)
        return;
    // Let the latest dates allow what is shown before the range is set.
    refreshCurrentDate();
    setDateTo(collection->show_DateTo);
    // A From date after the minimum is shown as is. Otherwise the collection was read from the
    // earliest date, and the first record's date is used when there is one.
    if (collection->show_DateFrom > minDateFrom())
        setDateFrom(collection->show_DateFrom);
    else if (!collection->historyRecords.empty())
        // A read from the earliest date: the range starts at the first record.
        setDateFrom(collection->historyRecords.front().date);
    else
        setDateFrom(collection->show_DateFrom);
    // Refreshed again after the range is set, so a To date under a day old is pinned to now.
    refreshCurrentDate();
}

void TarvoLeftDrawerView::refreshCurrentDate()
{
    // Without a controller the system clock gives the current time.
    const TarvoDate now = viewController_ ? viewController_->now() : std::chrono::system_clock::now();
    const QDateTime latest = toQt(now);
    for (QDateTimeEdit *p : {datePickerFrom, datePickerTo})
        p->setMaximumDateTime(latest);
    for (QCalendarWidget *c : {calendarPickerFrom, calendarPickerTo})
        c->setMaximumDate(latest.date());
    // Example: now 12:00 and To 09:00 the same day gives 10800 s behind, below 86400, so To
    // becomes now. A To date two days old stays.
    const int64_t behind = TarvoSecondsFromDate(now) - TarvoSecondsFromDate(dateTo());
    if (behind < kOneDay)
        setDateTo(now);
}

void TarvoLeftDrawerView::enableOutlets(bool enable)
{
    for (QWidget *w :
         std::initializer_list<QWidget *>{datePickerFrom, datePickerTo, buttonReadHistory, buttonReadFullHistory})
        w->setEnabled(enable);
}

void TarvoLeftDrawerView::read(TarvoDate from, bool force)
{
    // The end of the range is always the To picker's value.
    if (viewController_)
        viewController_->readHistoryByDateFrom_andDateTo_force(from, dateTo(), force);
}

void TarvoLeftDrawerView::clickButtonReadHistory()
{
    refreshCurrentDate();
    read(dateFrom(), false);
}

void TarvoLeftDrawerView::clickButtonReadFullHistory()
{
    refreshCurrentDate();
    // Reads from the earliest date without moving the From picker.
    read(minDateFrom(), false);
}

void TarvoLeftDrawerView::rereadHistory()
{
    refreshCurrentDate();
    // Rereads the shown range with force set.
    read(dateFrom(), true);
}
