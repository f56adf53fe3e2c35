// Icons by file type: the desktop theme's icon for a name's extension (or a
// folder), falling back to the style's generic file and folder icons, so
// the answer is never an empty icon.
#ifndef HALVANE_GUIKIT_FILE_ICONS_H
#define HALVANE_GUIKIT_FILE_ICONS_H

#include <QIcon>
#include <QString>

namespace halvane::gui {

// The MIME type name for a file name's extension ("note.txt" -> "text/plain").
QString mimeTypeForFileName(const QString &fileName);
// The icon for a file type given as an extension ("txt", "pdf"); an empty
// extension gives the generic file icon.
QIcon iconForFileType(const QString &extension);
QIcon iconForFileName(const QString &fileName);
QIcon folderIcon();

}  // namespace halvane::gui

#endif
