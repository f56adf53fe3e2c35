// The open panel: a chooser of local files and/or folders, shown as a sheet
// on a window, answering the chosen paths through a completion.
#ifndef HALVANE_GUIKIT_OPEN_PANEL_H
#define HALVANE_GUIKIT_OPEN_PANEL_H

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include <QFileDialog>
class QWidget;

namespace halvane::gui {

class OpenPanel {
public:
    struct Options {
        bool canChooseFiles = true;
        bool canChooseDirectories = false;
        bool allowsMultipleSelection = false;
        bool canCreateDirectories = false;
        QString prompt;     // the accept button's title
        QString directory;  // where the panel starts
    };
    // True with the paths chosen; false with none when cancelled.
    using Completion = std::function<void(bool ok, const QStringList &paths)>;

    explicit OpenPanel(Options options) : options_(std::move(options)) {}
    // The dialog as configured (not shown); the caller owns it.
    QFileDialog *makeDialog(QWidget *parent) const;
    void beginSheetModalForWindow(QWidget *window, Completion completion);
    QFileDialog *dialog() const { return dialog_; }

    // Which of the selected paths the options allow (files and folders both
    // may be chosen in one panel; the dialog itself only knows one mode).
    static QStringList acceptable(const QStringList &paths, const Options &options);

private:
    Options options_;
    QPointer<QFileDialog> dialog_;
};

}  // namespace halvane::gui

#endif
