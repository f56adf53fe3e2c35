/*
 * Builds the Get Info popover for a node of the storage pane or the folder tree. infoForNode
 * gathers kind, location, dates, size and icon, and on the way starts a metadata query and asks
 * operations for file info when size or dates are missing; the popover shows what the node holds
 * at that moment. showPopoverInfo lays these into labels with fixed object names and shows a
 * popover anchored to the node's row. Only one popover exists at a time: a new one deletes the
 * previous one, and closing it posts TarvorefreshTarvoViews. TarvoFileKindForName turns a file
 * name's extension into a kind text through QMimeDatabase.
 */
#include "TarvoInfoPopover.h"

#include "TarvoLog.h"
#include "TarvoMetadataQuery.h"
#include "TarvoNotification.h"
#include "TarvoOutlineView.h"
#include "TarvoTreeModel.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QVBoxLayout>

namespace {

// True when the type is, or inherits from, any of the listed MIME names.
bool inheritsAny(const QMimeType &type, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (type.inherits(QString::fromLatin1(name)))
            return true;
    return false;
}

}  // namespace

// Matching uses the extension only, never the file's contents; a name without a suffix skips the
// lookup and gives " file".
QString TarvoFileKindForName(const QString &name)
{
    const QString extension = QFileInfo(name).suffix();
    static const QMimeDatabase database;
    const QMimeType type =
        extension.isEmpty() ? QMimeType() : database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // isDefault excludes the generic fallback type, so an unrecognised extension such as "x.abc"
    // ends as "abc file".
    if (type.isValid() && !type.isDefault()) {
        const QString mime = type.name();
        if (mime.startsWith(QLatin1String("image/")) || inheritsAny(type, {"image/x-generic"}))
            return QStringLiteral("Image file");
        if (mime.startsWith(QLatin1String("video/")))
            return QStringLiteral("Movie file");
        if (inheritsAny(type, {"application/pdf"}))
            return QStringLiteral("Adobe PDF file");
        if (mime.startsWith(QLatin1String("audio/")))
            return QStringLiteral("Audio file");
        if (inheritsAny(type, {"text/rtf", "application/rtf"}))
            return QStringLiteral("Rich Text file");
        if (inheritsAny(type, {"text/html"}))
            return QStringLiteral("HTML file");
        if (inheritsAny(type, {"application/vnd.debian.binary-package", "application/x-rpm", "application/x-deb"}))
            return QStringLiteral("Packege file");
        if (inheritsAny(type,
                        {"application/x-executable", "application/x-desktop", "application/vnd.appimage",
                         "application/x-sharedlib", "application/x-msdownload"}))
            return QStringLiteral("Application");
        // Checked before the text/plain tests because source types inherit text/plain: "main.cpp"
        // gives "Source code file", not "Text file".
        if (inheritsAny(type,
                        {"text/x-csrc", "text/x-c++src", "text/x-chdr", "text/x-c++hdr", "text/x-java",
                         "text/x-objc++src", "text/x-objcsrc"}))
            return QStringLiteral("Source code file");
        // Only the exact type is "Plain Text"; other types inheriting text/plain fall to the next
        // test and read "Text file".
        if (mime == QLatin1String("text/plain"))
            return QStringLiteral("Plain Text file");
        if (inheritsAny(type, {"text/plain"}))
            return QStringLiteral("Text file");
    }
    return QStringLiteral("%1 file").arg(extension);
}

QString TarvoInfoDateText(const TarvoDate &date)
{
    // A zero epoch offset stands for an unset date; other dates are cut to whole seconds and shown
    // in the current locale's long format.
    if (date.time_since_epoch().count() == 0)
        return QStringLiteral("Unknown");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds), QLocale::LongFormat);
}

TarvoInfoPopover::TarvoInfoPopover(TarvoCommandOperations &operations,
                                   std::function<QIcon(const TarvoTreeNodePtr &)> image)
    : operations_(operations), image_(std::move(image))
{}

TarvoInfoPopover::~TarvoInfoPopover()
{
    // Deletes the popover still open, if any, so it does not outlive the object whose this its
    // close callback captures.
    if (popover_)
        delete popover_.data();
}

std::optional<TarvoInfoPopover::Info> TarvoInfoPopover::infoForNode(Pane pane, const TarvoTreeNodePtr &node)
{
    // No info for a null node, a node without a core object, or a pane other than storage or
    // folder tree.
    const auto object = node ? node->coreObject() : nullptr;
    if (!object || pane == Pane::Other)
        return std::nullopt;
    Info info;
    // The storage pane's popover opens on the maximum-x side of the row, the folder tree's on the
    // minimum-x side.
    info.edge = pane == Pane::Storage ? halvane::gui::Popover::Edge::MaxX : halvane::gui::Popover::Edge::MinX;
    const bool missingTime =
        object->timeCreated.time_since_epoch().count() == 0 || object->timeModified.time_since_epoch().count() == 0;
    if (object->isFolder()) {
        TLogAction("showPopoverInfo for folder: %s", node->path().c_str());
        // The query and the log run before the root test, so they happen for the root too even
        // though it gets no popover.
        TarvoMetadataQuery::startQueryForFolder(node, std::nullopt);
        info.sizeCaption = QStringLiteral("Total size");
        info.sizeText = QStringLiteral("--");
        if (object->isRoot())
            return std::nullopt;
        if (object->isVault()) {
            info.kind = node->isUnknownFolder() ? QStringLiteral("Unread Vault") : QStringLiteral("Vault");
        } else {
            // Vault nodes never trigger this file-info request; plain folders do when either date
            // is unset.
            if (missingTime)
                operations_.fileInfo(node);
            if (node->isBlackFolder()) {
                info.kind = QStringLiteral("Unread Folder");
            } else if (!node->childNodes().empty()) {
                info.kind = QStringLiteral("Folder with %1 object(s)").arg(node->childNodes().size());
                const int64_t size = node->fullSize();
                // A negative total size leaves the "--" placeholder in place.
                if (size >= 0)
                    info.sizeText = QString::fromStdString(TarvoDirInfo::sizeStr_longStyle(uint64_t(size), true));
            } else {
                info.kind = QStringLiteral("Empty Folder");
            }
        }
    } else {
        // Files ask for file info when the encrypted size is zero or a date is missing.
        if (object->sizeEncrypted == 0 || missingTime)
            operations_.fileInfo(node);
        TarvoMetadataQuery::startQueryForFile(object, std::nullopt);
        TLogAction("showPopoverInfo for file: \"%s\" (%lld bytes)", node->path().c_str(),
                   static_cast<long long>(object->sizeEncrypted));
        info.sizeCaption = QStringLiteral("Size:");
        info.sizeText = QString::fromStdString(object->sizeStrFull());
        // Nodes with mimicOP set skip the extension lookup and always read "Internal Service
        // file".
        info.kind = object->mimicOP ? QStringLiteral("Internal Service file")
                                    : TarvoFileKindForName(QString::fromStdString(object->name()));
    }
    info.created = TarvoInfoDateText(object->timeCreated);
    info.modified = TarvoInfoDateText(object->timeModified);
    info.image = image_ ? image_(node) : QIcon();
    info.name = QString::fromStdString(object->name());
    const auto parent = node->parentNode();
    // "Where" is the parent's path, empty for a node without a parent.
    info.path = parent ? QString::fromStdString(parent->path()) : QString();
    return info;
}

QLabel *TarvoInfoPopover::field(const char *name) const
{
    // Looks the label up by object name in the current popover; nullptr when none is open or no
    // such label exists.
    return popover_ ? popover_->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
}

void TarvoInfoPopover::showPopoverInfo(TarvoOutlineView *view, Pane pane, const TarvoTreeNodePtr &node)
{
    if (!node || !view || pane == Pane::Other)
        return;
    const int row = view->rowForNode(node);
    // A negative row means the node is not shown in this view, so no popover is made.
    if (row < 0)
        return;
    const auto info = infoForNode(pane, node);
    if (!info)
        return;
    // The old popover is deleted only after the new info is available, so a refused request leaves
    // an open one in place.
    if (popover_)
        delete popover_.data();
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *head = new QHBoxLayout;
    auto *image = new QLabel(content);
    image->setObjectName(QStringLiteral("popoverImageView"));
    image->setPixmap(info->image.pixmap(48, 48));
    auto *name = new QLabel(info->name, content);
    name->setObjectName(QStringLiteral("popoverNameField"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    head->addWidget(image);
    head->addWidget(name, 1);
    layout->addLayout(head);
    auto *form = new QFormLayout;
    // Only the size row names its caption label, because that caption is the one that varies
    // between "Total size" and "Size:".
    const auto add = [&](const QString &caption, const QString &text, const char *objectName, const char *captionName) {
        auto *label = new QLabel(text, content);
        label->setObjectName(QString::fromLatin1(objectName));
        auto *captionLabel = new QLabel(caption, content);
        if (captionName)
            captionLabel->setObjectName(QString::fromLatin1(captionName));
        form->addRow(captionLabel, label);
    };
    add(QStringLiteral("Kind:"), info->kind, "popoverKindField", nullptr);
    add(QStringLiteral("Where:"), info->path, "popoverPathField", nullptr);
    add(QStringLiteral("Created:"), info->created, "popoverDateCreated", nullptr);
    add(QStringLiteral("Modified:"), info->modified, "popoverDateModified", nullptr);
    add(info->sizeCaption, info->sizeText, "popoverSizeField", "popoverSizeLabel");
    layout->addLayout(form);
    // Parented to the view's window, so it is deleted with that window if still open.
    popover_ = new halvane::gui::Popover(content, view->window());
    popover_->setObjectName(QStringLiteral("popoverGetInfo"));
    popover_->setDidClose(
        [this] { TarvoNotification::postNotification_object_key(TarvorefreshTarvoViews, this, std::nullopt); });
    const QModelIndex index = view->treeModel()->indexForNode(node);
    QRect rect = view->visualRect(index);
    // The anchor spans the full viewport width, so the popover points at the row's edge on the
    // side chosen by info->edge.
    rect.setLeft(0);
    rect.setRight(view->viewport()->width());
    popover_->showRelativeToRect(rect, view->viewport(), info->edge);
}
