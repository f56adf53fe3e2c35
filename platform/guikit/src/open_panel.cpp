#include "platform/guikit/open_panel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QVariant>

namespace halvane::gui {

namespace {

// Where the chooser keeps what it accepted.
constexpr const char *kChosenProperty = "halvaneChosenPaths";

// A chooser of files and folders in one choice. The plain dialog in a
// files mode enters a selected folder when asked to accept; this one
// returns the folder with the files instead (a double click still enters
// a folder to look inside it).
class FilesAndFoldersDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        const QStringList files = selectedFiles();
        if (files.isEmpty())
            return;
        for (const QString &file : files) {
            if (!QFileInfo::exists(file)) {
                // The dialog's own answer to a name that is not there.
                QFileDialog::accept();
                return;
            }
        }
        setProperty(kChosenProperty, files);
        QDialog::accept();
    }
};

}  // namespace

QFileDialog *OpenPanel::makeDialog(QWidget *parent) const
{
    const bool both = options_.canChooseFiles && options_.canChooseDirectories;
    QFileDialog *dialog = both ? new FilesAndFoldersDialog(parent) : new QFileDialog(parent);
    // Our own chooser (not the desktop's), so that a folder can be chosen
    // beside files in one panel.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::ReadOnly, !options_.canCreateDirectories);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (options_.canChooseDirectories && !options_.canChooseFiles) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else if (options_.allowsMultipleSelection) {
        dialog->setFileMode(QFileDialog::ExistingFiles);
    } else {
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    if (!options_.prompt.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, options_.prompt);
    if (!options_.directory.isEmpty())
        dialog->setDirectory(options_.directory);
    return dialog;
}

QStringList OpenPanel::acceptable(const QStringList &paths, const Options &options)
{
    QStringList out;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        if (info.isDir() ? options.canChooseDirectories : options.canChooseFiles)
            out << info.absoluteFilePath();
        if (!options.allowsMultipleSelection && !out.isEmpty())
            break;
    }
    return out;
}

void OpenPanel::beginSheetModalForWindow(QWidget *window, Completion completion)
{
    QFileDialog *dialog = makeDialog(window);
    dialog_ = dialog;
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const Options options = options_;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, options, completion](int result) {
        const QVariant chosen = dialog->property(kChosenProperty);
        const QStringList selected = chosen.isValid() ? chosen.toStringList() : dialog->selectedFiles();
        const QStringList paths = result == QDialog::Accepted ? acceptable(selected, options) : QStringList{};
        if (completion)
            completion(!paths.isEmpty(), paths);
    });
    dialog->open();
}

}  // namespace halvane::gui
