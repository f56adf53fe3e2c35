#include "platform/guikit/open_panel.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QVariant>

#include <algorithm>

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

    // The plain dialog, in a files mode, tells only of the files chosen:
    // its button turns to "Open" as soon as a folder is among them, and its
    // name field leaves the folders out. Here the button keeps its prompt
    // (the folder is taken, not entered) and the field names every choice.
    void keepChoicesWhole(const QString &prompt)
    {
        prompt_ = prompt;
        auto *list = findChild<QListView *>(QStringLiteral("listView"));
        auto *names = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (list && list->selectionModel())
            connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                    [this, list, names] { showChoices(list, names); });
        // After the dialog's own answers to the same signals, which set the
        // button's title again.
        if (names)
            connect(names, &QLineEdit::textChanged, this, [this] { keepPrompt(); });
        connect(this, &QFileDialog::directoryEntered, this, [this] { keepPrompt(); });
    }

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

private:
    void showChoices(QListView *list, QLineEdit *names)
    {
        // Not while the user types there; and an empty field would stand
        // for the folder shown.
        if (names && !names->hasFocus() && list->selectionModel()->hasSelection()) {
            QStringList chosen;
            for (const QModelIndex &index : list->selectionModel()->selectedRows())
                chosen << index.data().toString();
            QString text;
            if (chosen.size() == 1) {
                text = chosen.front();
            } else {
                for (const QString &name : chosen)
                    text +=
                        (text.isEmpty() ? QString() : QStringLiteral(" ")) + QLatin1Char('"') + name + QLatin1Char('"');
            }
            if (names->text() != text)
                names->setText(text);
        }
        keepPrompt();
    }
    void keepPrompt()
    {
        auto *buttons = findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        QPushButton *accept = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
        if (accept && !prompt_.isEmpty() && accept->text() != prompt_)
            accept->setText(prompt_);
    }

    QString prompt_;
};

// Once shown, the panel as wide as the detail view's columns need, within
// the screen: its first width leaves the last column out of sight.
void widenToTheColumns(QFileDialog *dialog, QTreeView *tree)
{
    if (!dialog->isVisible() || !tree->isVisible())
        return;
    const QHeaderView *header = tree->header();
    int needed = 0;
    for (int column = 0; column < header->count(); ++column)
        needed += header->isSectionHidden(column) ? 0 : header->sectionSize(column);
    const int missing = needed - tree->viewport()->width();
    if (missing <= 0)
        return;
    const QScreen *screen = dialog->screen();
    const QRect room = screen ? screen->availableGeometry() : QRect();
    const int frame = dialog->frameGeometry().width() - dialog->width();
    const int width =
        room.isValid() ? std::min(dialog->width() + missing, room.width() - frame) : dialog->width() + missing;
    dialog->resize(width, dialog->height());
    if (room.isValid() && dialog->frameGeometry().right() > room.right())
        dialog->move(std::max(room.left(), room.right() - dialog->frameGeometry().width() + 1), dialog->y());
}

// The detail view's size and date columns as wide as their longest texts:
// the plain dialog's first widths cut a size of some MiB short. Then the
// panel as wide as its columns.
// The detail view's columns of sizes and dates.
constexpr int kSizeColumn = 1;
constexpr int kDateColumn = 3;

void widenSizeAndDateColumns(QFileDialog *dialog)
{
    auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!tree)
        return;
    QHeaderView *header = tree->header();
    const QFontMetrics content(tree->font());
    const QFontMetrics titles(header->font());
    const int margin = 2 * tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 16;
    const QLocale locale = QLocale::system();
    // The widest a size and a date of the file system model's texts get.
    const QString size = locale.formattedDataSize(Q_INT64_C(1073741823));
    const QString date = locale.toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat);
    for (const auto &[column, sample] : {std::pair{kSizeColumn, size}, std::pair{kDateColumn, date}}) {
        if (column >= header->count())
            continue;
        const QString title = tree->model() ? tree->model()->headerData(column, Qt::Horizontal).toString() : QString();
        const int width = std::max(content.horizontalAdvance(sample), titles.horizontalAdvance(title)) + margin;
        if (header->sectionSize(column) < width)
            header->resizeSection(column, width);
    }
    // Once a folder's entries are in: as wide as the ones shown, should one
    // be wider still.
    if (auto *files = qobject_cast<QFileSystemModel *>(tree->model())) {
        QObject::connect(
            files, &QFileSystemModel::directoryLoaded, tree,
            [dialog, tree] {
                for (int column : {kSizeColumn, kDateColumn}) {
                    const int width = static_cast<QAbstractItemView *>(tree)->sizeHintForColumn(column);
                    if (tree->header()->sectionSize(column) < width)
                        tree->header()->resizeSection(column, width);
                }
                widenToTheColumns(dialog, tree);
            },
            Qt::QueuedConnection);
    }
}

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
    if (both)
        static_cast<FilesAndFoldersDialog *>(dialog)->keepChoicesWhole(options_.prompt);
    widenSizeAndDateColumns(dialog);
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
    QTimer::singleShot(0, dialog, [dialog] {
        if (auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView")))
            widenToTheColumns(dialog, tree);
    });
}

}  // namespace halvane::gui
