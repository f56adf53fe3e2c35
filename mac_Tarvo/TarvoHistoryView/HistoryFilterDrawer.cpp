/*
 * Builds and runs the filter drawer on the right of the history window. Its check boxes write the
 * history collection's per-operation filter slots and view flags through setFiltersFromCheckBox,
 * and each click then posts TarvorefreshHistory so the window rebuilds its tree.
 * setCheckBoxFromFilters goes the other way when the controller is attached. enableOutlets
 * relabels the two shared boxes for the plain list or the grouped view and fills each count label
 * from the collection's counters. The drawer keeps no filter state of its own: the boxes and the
 * collection's slots are the only copies.
 */
#include "HistoryFilterDrawer.h"

#include "HistoryCollection.h"
#include "HistoryWindowController.h"
#include "TarvoLog.h"
#include "TarvoNotification.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>

using namespace halvane::history;

TarvoRightDrawerView::TarvoRightDrawerView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TarvoRightDrawerView"));
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setVerticalSpacing(2);
    int row = 0;
    // Adds one check box on its own grid row. When count is given, it also adds a smaller,
    // indented label on the next row. The label's object name is the box's name with "checkBox"
    // turned into "textField", e.g. "checkBoxMove" gives "textFieldMove".
    auto box = [&](const char *name, const QString &title, QLabel **count) {
        auto *b = new QCheckBox(title, this);
        b->setObjectName(QLatin1String(name));
        grid->addWidget(b, row++, 0);
        if (count) {
            *count = new QLabel(this);
            (*count)->setObjectName(
                QString::fromLatin1(name).replace(QLatin1String("checkBox"), QLatin1String("textField")));
            (*count)->setIndent(22);
            QFont small = (*count)->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            (*count)->setFont(small);
            grid->addWidget(*count, row++, 0);
        }
        return b;
    };
    // The read and download filters share one box and one label, and so do write and upload. Which
    // meaning they carry depends only on the plain-list box.
    checkBoxDownload = checkBoxRead = box("checkBoxDownload", QStringLiteral("Download"), &textFieldDownload);
    textFieldRead = textFieldDownload;
    checkBoxUpload = checkBoxWrite = box("checkBoxUpload", QStringLiteral("Upload"), &textFieldUpload);
    textFieldWrite = textFieldUpload;
    checkBoxMkDir = box("checkBoxMkDir", QStringLiteral("New folder"), &textFieldMkDir);
    checkBoxCreate = box("checkBoxCreate", QStringLiteral("Create"), &textFieldCreate);
    checkBoxDelete = box("checkBoxDelete", QStringLiteral("Delete"), &textFieldDelete);
    checkBoxMove = box("checkBoxMove", QStringLiteral("Move"), &textFieldMove);
    checkBoxLogin = box("checkBoxLogin", QStringLiteral("Login"), &textFieldLogin);
    checkBoxEmptyLogin = box("checkBoxEmptyLogin", QStringLiteral("Empty login"), &textFieldEmptyLogin);
    // An empty gap of 10 pixels separates the operation filters from the view options below.
    grid->setRowMinimumHeight(row++, 10);
    checkBoxPlaneView = box("checkBoxPlaneView", QStringLiteral("Plain list"), nullptr);
    checkBoxShowIndexes = box("checkBoxShowIndexes", QStringLiteral("Show indexes"), nullptr);
    checkBoxHiddenItems = box("checkBoxHiddenItems", QStringLiteral("Hidden items"), nullptr);
    grid->setRowStretch(row, 1);

    // These boxes change which records show, so their clicks rebuild the tree. The plain-list box
    // also switches a column first. The show-indexes box only toggles a column and triggers no
    // rebuild.
    for (QCheckBox *b : {checkBoxDownload, checkBoxUpload, checkBoxMkDir, checkBoxCreate, checkBoxDelete, checkBoxMove,
                         checkBoxLogin, checkBoxEmptyLogin, checkBoxHiddenItems})
        connect(b, &QCheckBox::clicked, this, [this] { clickCheckBox(); });
    connect(checkBoxPlaneView, &QCheckBox::clicked, this, [this] { clickCheckBoxPlaneView(); });
    connect(checkBoxShowIndexes, &QCheckBox::clicked, this, [this] { clickCheckBoxShowIndexes(); });
}

void TarvoRightDrawerView::initWithViewController(HistoryWindowController *controller)
{
    if (!controller)
        return;
    viewController_ = controller;
    setCheckBoxFromFilters();
    if (controller->isHiddenIndexColumn())
        checkBoxShowIndexes->setChecked(false);
}

void TarvoRightDrawerView::setFiltersFromCheckBox()
{
    // Without an attached controller, or a controller without a collection, nothing is written.
    HistoryCollection *collection = viewController_ ? viewController_->historyCollection() : nullptr;
    if (!collection)
        return;
    auto &slot = collection->getFilters();
    auto on = [](const QCheckBox *b) { return b->isChecked(); };
    slot[kOpEmptyLogin] = on(checkBoxEmptyLogin);
    slot[kOpLogin] = on(checkBoxLogin);
    slot[kOpCreate] = on(checkBoxCreate);
    slot[kOpMkdir] = on(checkBoxMkDir);
    slot[kOpDelete] = on(checkBoxDelete);
    slot[kOpMove] = on(checkBoxMove);
    // A rename is a move, a trash a delete: one box hides both.
    slot[kOpRename] = slot[kOpMove];
    slot[kOpTrash] = slot[kOpDelete];
    // Only the slots of the active view are written. In the plain list the shared boxes set read
    // and write, and the upload and download slots keep their last values. The grouped view does
    // the reverse.
    if (on(checkBoxPlaneView)) {
        collection->planeView = true;
        slot[kOpRead] = on(checkBoxRead);
        slot[kOpWrite] = on(checkBoxWrite);
    } else {
        collection->planeView = false;
        slot[kOpUpload] = on(checkBoxUpload);
        slot[kOpDownload] = on(checkBoxDownload);
        // In the grouped view, a moved new folder shows only when both move and new folder are on.
        // A copy shows only when create and the read slot, as it currently stands, are both on.
        slot[kOpMkdirMoved] = slot[kOpMove] && slot[kOpMkdir];
        slot[kOpCopy] = slot[kOpCreate] && slot[kOpRead];
    }
    collection->showHiddenItems = on(checkBoxHiddenItems);
}

void TarvoRightDrawerView::setCheckBoxFromFilters()
{
    HistoryCollection *collection = viewController_ ? viewController_->historyCollection() : nullptr;
    if (!collection)
        return;
    // The rename and trash slots are not read back here, because setFiltersFromCheckBox derives
    // them from move and delete.
    const auto &slot = collection->getFilters();
    checkBoxEmptyLogin->setChecked(slot[kOpEmptyLogin]);
    checkBoxLogin->setChecked(slot[kOpLogin]);
    checkBoxCreate->setChecked(slot[kOpCreate]);
    checkBoxMkDir->setChecked(slot[kOpMkdir]);
    checkBoxDelete->setChecked(slot[kOpDelete]);
    checkBoxMove->setChecked(slot[kOpMove]);
    checkBoxPlaneView->setChecked(collection->planeView);
    // The shared boxes take the read and write slots in the plain list, and the download and
    // upload slots otherwise.
    if (collection->planeView) {
        checkBoxWrite->setChecked(slot[kOpWrite]);
        checkBoxRead->setChecked(slot[kOpRead]);
    } else {
        checkBoxUpload->setChecked(slot[kOpUpload]);
        checkBoxDownload->setChecked(slot[kOpDownload]);
    }
}

void TarvoRightDrawerView::clickCheckBox()
{
    // The slots must be written before the notification goes out, because the rebuild it triggers
    // reads them.
    setFiltersFromCheckBox();
    // The window rebuilds its tree.
    TarvoNotification::postNotification_object_key(TarvorefreshHistory, this, std::nullopt);
}

void TarvoRightDrawerView::clickCheckBoxPlaneView()
{
    // The destination column is hidden while the plain list is on. The filters are then rewritten
    // for the new view.
    if (viewController_)
        viewController_->hideDestinationColumn(checkBoxPlaneView->isChecked());
    clickCheckBox();
}

void TarvoRightDrawerView::clickCheckBoxShowIndexes()
{
    if (viewController_)
        viewController_->hideIndexColumn(!checkBoxShowIndexes->isChecked());
}

void TarvoRightDrawerView::enableOutlets(bool enable)
{
    // The shared boxes are relabeled on every call, whether enabling or not, so they match the
    // current view.
    const bool plane = checkBoxPlaneView->isChecked();
    if (plane) {
        checkBoxRead->setText(QStringLiteral("Read"));
        checkBoxWrite->setText(QStringLiteral("Write"));
    } else {
        checkBoxDownload->setText(QStringLiteral("Download"));
        checkBoxUpload->setText(QStringLiteral("Upload"));
    }
    const QList<QCheckBox *> boxes{checkBoxDownload,  checkBoxUpload,      checkBoxMkDir,      checkBoxCreate,
                                   checkBoxDelete,    checkBoxMove,        checkBoxLogin,      checkBoxEmptyLogin,
                                   checkBoxPlaneView, checkBoxShowIndexes, checkBoxHiddenItems};
    const QList<QLabel *> counts{textFieldDownload, textFieldUpload, textFieldMkDir, textFieldCreate,
                                 textFieldDelete,   textFieldMove,   textFieldLogin, textFieldEmptyLogin};
    // While a read runs, every box is disabled and every count shows "... ?" until the next
    // enable.
    if (!enable) {
        for (QCheckBox *b : boxes)
            b->setEnabled(false);
        for (QLabel *l : counts)
            l->setText(QStringLiteral("... ?"));
        TLogTest("All controllers are disabled");
        return;
    }
    // The boxes are enabled even without a collection. Only the empty-login box and the counts
    // depend on it.
    HistoryCollection *collection = viewController_ ? viewController_->historyCollection() : nullptr;
    for (QCheckBox *b : boxes)
        b->setEnabled(true);
    // Empty logins say nothing about chosen objects.
    checkBoxEmptyLogin->setEnabled(collection && collection->historyObjectsNames.empty());
    TLogTest("All controllers are enabled");
    if (!collection)
        return;
    const auto &counter = collection->getCounters();
    // Each count is shown as "N records" and logged with its label.
    auto show = [](QLabel *field, int64_t n, const char *format) {
        field->setText(QStringLiteral("%1 records").arg(n));
        TLogTest(format, field->text().toUtf8().constData());
    };
    if (plane) {
        show(textFieldRead, counter[kOpRead], "textFieldRead = %s");
        show(textFieldWrite, counter[kOpWrite], "textFieldWrite= %s");
    } else {
        show(textFieldDownload, counter[kOpDownload], "textFieldDownload  = %s");
        show(textFieldUpload, counter[kOpUpload], "textFieldUpload    = %s");
    }
    show(textFieldMkDir, counter[kOpMkdir], "textFieldMkDir     = %s");
    show(textFieldCreate, counter[kOpCreate], "textFieldCreate    = %s");
    show(textFieldDelete, counter[kOpDelete], "textFieldDelete    = %s");
    show(textFieldLogin, counter[kOpLogin], "textFieldLogin     = %s");
    show(textFieldEmptyLogin, counter[kOpEmptyLogin], "textFieldEmptyLogin= %s");
    // The move label counts trash, untrash and move records together, e.g. 2 + 1 + 5 shows "8
    // records".
    show(textFieldMove, counter[kOpTrash] + counter[kOpUntrash] + counter[kOpMove], "textFieldMove      = %s");
}
