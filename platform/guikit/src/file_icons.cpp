/*
 * Finds MIME types by file-name extension only. Icons come from the theme: first the type's own
 * icon, then its generic one, and last the style's file icon. The folder icon is the theme's
 * "folder", or else the style's directory icon.
 */
#include "platform/guikit/file_icons.h"

#include <QApplication>
#include <QMimeDatabase>
#include <QStyle>

namespace halvane::gui {

QString mimeTypeForFileName(const QString &fileName)
{
    // One database is built on first use and reused on every later call.
    static const QMimeDatabase db;
    return db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
}

namespace {
QIcon styleIcon(QStyle::StandardPixmap which)
{
    if (QStyle *style = QApplication::style())
        return style->standardIcon(which);
    return {};
}
}  // namespace

QIcon iconForFileName(const QString &fileName)
{
    static const QMimeDatabase db;
    // MatchExtension looks only at the name, never at the file's contents.
    const QMimeType type = db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull())
        icon = styleIcon(QStyle::SP_FileIcon);
    return icon;
}

QIcon iconForFileType(const QString &extension)
{
    // "pdf" becomes "file.pdf", so the extension lookup applies; an empty extension looks up
    // "file", a name with none.
    return iconForFileName(extension.isEmpty() ? QStringLiteral("file") : QStringLiteral("file.") + extension);
}

QIcon folderIcon()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("folder"));
    if (icon.isNull())
        icon = styleIcon(QStyle::SP_DirIcon);
    return icon;
}

}  // namespace halvane::gui
