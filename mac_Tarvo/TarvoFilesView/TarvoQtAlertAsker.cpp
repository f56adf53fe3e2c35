/*
 * Shows the operations' critical alerts and the replace question by building an Alert inside a
 * synchronous dispatch onto the main queue, so the asking thread blocks until the user answers.
 * The replace answer is then mapped from the button return code.
 */
#include "TarvoQtAlertAsker.h"

#include "platform/dispatch.h"
#include "platform/guikit/alert.h"

TarvoQtAlertAsker::TarvoQtAlertAsker(std::function<void()> bringToFront) : bringToFront_(std::move(bringToFront)) {}

void TarvoQtAlertAsker::runCriticalAlert(const std::string &message, const std::string &informativeText)
{
    // Capturing by reference is sound here because sync() returns only after the lambda has run.
    auto show = [&] {
        halvane::gui::Alert alert;
        alert.setStyle(halvane::gui::Alert::Style::Critical);
        alert.setMessageText(QString::fromStdString(message));
        alert.setInformativeText(QString::fromStdString(informativeText));
        alert.runModal();
    };
    // Windows belong to the main thread; sync from the main thread runs in place.
    halvane::dispatch::mainQueue()->sync(show);
}

TarvoReplaceAnswer TarvoQtAlertAsker::askReplace(const std::string &message, const std::string &informativeText)
{
    int answer = halvane::gui::kAlertFirstButtonReturn;
    auto ask = [&] {
        // bringToFront runs on the main thread, just before the question appears.
        if (bringToFront_)
            bringToFront_();
        halvane::gui::Alert alert;
        alert.setStyle(halvane::gui::Alert::Style::Critical);
        alert.setMessageText(QString::fromStdString(message));
        alert.setInformativeText(QString::fromStdString(informativeText));
        for (const char *title : {"Replace", "Replace All", "No", "Cancel"})
            alert.addButtonWithTitle(QString::fromLatin1(title));
        answer = alert.runModal();
    };
    halvane::dispatch::mainQueue()->sync(ask);
    // The first three return codes follow the order of the buttons added above; the fourth button
    // and any other code give Cancel.
    switch (answer) {
    case halvane::gui::kAlertFirstButtonReturn:
        return TarvoReplaceAnswer::Replace;
    case halvane::gui::kAlertSecondButtonReturn:
        return TarvoReplaceAnswer::ReplaceAll;
    case halvane::gui::kAlertThirdButtonReturn:
        return TarvoReplaceAnswer::No;
    default:
        return TarvoReplaceAnswer::Cancel;
    }
}
