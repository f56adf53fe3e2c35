// The operations' questions as window alerts: the replace question's box,
// its four answers, the window brought forward before it shows, and a
// question asked from a worker thread shown on the main thread.
#include "TarvoQtAlertAsker.h"
#include "windows_fixture.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Shown {
    std::string text;
    std::string informative;
    std::vector<std::string> buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool onMainThread = false;
};

// Presses the titled button of the first box that shows, from inside the
// box's own loop, and keeps what the box showed.
void pressWhenShown(const QString &title, Shown *shown)
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, title, shown] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        shown->text = box->text().toStdString();
        shown->informative = box->informativeText().toStdString();
        shown->icon = box->icon();
        shown->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        QAbstractButton *press = nullptr;
        for (QAbstractButton *b : box->buttons()) {
            shown->buttons.push_back(b->text().toStdString());
            if (b->text() == title)
                press = b;
        }
        ASSERT_TRUE(press) << title.toStdString();
        press->click();
    });
    timer->start(10);
}

TEST(TarvoQtAlertAskerTest, EachButtonOfTheReplaceQuestionGivesItsAnswer)
{
    testApp();
    int fronts = 0;
    TarvoQtAlertAsker asker([&] { ++fronts; });
    const std::pair<QString, TarvoReplaceAnswer> cases[] = {{"Replace", TarvoReplaceAnswer::Replace},
                                                            {"Replace All", TarvoReplaceAnswer::ReplaceAll},
                                                            {"No", TarvoReplaceAnswer::No},
                                                            {"Cancel", TarvoReplaceAnswer::Cancel}};
    for (const auto &[title, expected] : cases) {
        SCOPED_TRACE(title.toStdString());
        Shown shown;
        pressWhenShown(title, &shown);
        const auto answer = asker.askReplace("Replace file \"a.txt\"?", "File already exists in /V/f.");
        EXPECT_EQ(answer, expected);
        EXPECT_EQ(shown.text, "Replace file \"a.txt\"?");
        EXPECT_EQ(shown.informative, "File already exists in /V/f.");
        EXPECT_EQ(shown.icon, QMessageBox::Critical);
        EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Replace", "Replace All", "No", "Cancel"}));
    }
    // The window came forward before each question.
    EXPECT_EQ(fronts, 4);
}

TEST(TarvoQtAlertAskerTest, AQuestionFromAWorkerShowsOnTheMainThread)
{
    testApp();
    TarvoQtAlertAsker asker;
    Shown shown;
    pressWhenShown("No", &shown);
    std::optional<TarvoReplaceAnswer> answer;
    std::thread worker([&] { answer = asker.askReplace("Replace file \"b.txt\"?", "File already exists in /V."); });
    EXPECT_TRUE(waitUntil([&] { return !shown.text.empty(); }));
    worker.join();
    EXPECT_TRUE(shown.onMainThread);
    EXPECT_EQ(answer, TarvoReplaceAnswer::No);
}

}  // namespace
