/*
 * Drives alerts and sheets without a person. A zero-delay timer, started before a modal run, fires
 * inside that run's event loop and clicks a button or stops the sheet. Each test then checks the
 * answer the run returns.
 */
#include "gui_app.h"
#include "platform/guikit/alert.h"
#include "platform/guikit/sheet.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

using namespace halvane::gui;

namespace {
// Presses the button with that title of whatever alert shows next.
void pressLater(Alert &alert, const QString &title)
{
    // alert is captured by reference, so it must outlive the run in which the timer fires; box()
    // is looked up only when the timer fires, once the alert is showing.
    QTimer::singleShot(0, [&alert, title] {
        ASSERT_TRUE(alert.box());
        for (QAbstractButton *b : alert.box()->buttons())
            if (b->text() == title)
                return b->click();
        FAIL() << "no button " << title.toStdString();
    });
}
}  // namespace

TEST(GuiKitAlert, ButtonsAnswerInTheOrderTheyWereAdded)
{
    testApp();
    const QStringList titles{"Replace", "Skip", "Cancel"};
    // Each title gets a fresh alert, and pressing the third title, Cancel, must answer
    // kAlertFirstButtonReturn + 2.
    for (int i = 0; i < titles.size(); ++i) {
        Alert alert;
        alert.setStyle(Alert::Style::Critical);
        alert.setMessageText("Name taken");
        for (const QString &t : titles)
            alert.addButtonWithTitle(t);
        pressLater(alert, titles[i]);
        EXPECT_EQ(alert.runModal(), kAlertFirstButtonReturn + i) << titles[i].toStdString();
    }
}

TEST(GuiKitAlert, WithoutButtonsShowsOneOkThatAnswersTheFirstReturn)
{
    testApp();
    Alert alert;
    alert.setMessageText("Done");
    pressLater(alert, "OK");
    EXPECT_EQ(alert.runModal(), kAlertFirstButtonReturn);
}

TEST(GuiKitAlert, SheetIsWindowModalAndCompletesWithItsContext)
{
    testApp();
    QMainWindow window;
    window.show();
    Alert alert;
    alert.setMessageText("Move 3 items to the trash?");
    alert.addButtonWithTitle("Move");
    alert.addButtonWithTitle("Cancel");
    int answer = 0;
    std::string context;
    // Unlike runModal, this returns at once. The click below therefore happens here, and the
    // handler runs synchronously from it, receiving the second button's return and the context
    // passed as std::any.
    alert.beginSheetModalForWindow(
        &window,
        [&](int a, const std::any &c) {
            answer = a;
            context = std::any_cast<std::string>(c);
        },
        std::string("trash"));
    ASSERT_TRUE(alert.box());
    EXPECT_EQ(alert.box()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert.box()->parentWidget(), &window);
    EXPECT_EQ(answer, 0) << "the call returns before an answer";
    for (QAbstractButton *b : alert.box()->buttons())
        if (b->text() == "Cancel")
            b->click();
    EXPECT_EQ(answer, kAlertSecondButtonReturn);
    EXPECT_EQ(context, "trash");
}

TEST(GuiKitSheet, RunsItsOwnLoopUntilStoppedOrAbortedWithTimersFiring)
{
    testApp();
    QMainWindow window;
    window.show();
    QDialog dialog;
    Sheet sheet(&dialog);

    int ticks = 0;
    QTimer tick;
    tick.setInterval(10);
    // The timer keeps firing inside runModalForWindow; the third tick, about 30 ms in, stops the
    // run with 42.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++ticks == 3)
            sheet.stopModal(42);
    });
    tick.start();
    EXPECT_EQ(sheet.runModalForWindow(&window), 42);
    EXPECT_EQ(ticks, 3) << "the timer fired inside the sheet's loop";
    EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_FALSE(sheet.isRunning());
    tick.stop();

    // Each run resets its answer to the abort value first, so a later abort or dialog rejection
    // answers kModalResponseAbort, not the earlier 42.
    QTimer::singleShot(0, [&] { sheet.abortModal(); });
    EXPECT_EQ(sheet.runModalForWindow(&window), kModalResponseAbort);
    // Escape or the window's close button also abort.
    QTimer::singleShot(0, [&] { dialog.reject(); });
    EXPECT_EQ(sheet.runModalForWindow(&window), kModalResponseAbort);
    // Nothing happens outside a run.
    sheet.stopModal(7);
    EXPECT_FALSE(sheet.isRunning());
}
