// The general pasteboard (the clipboard) with the formats the desktop
// applications exchange: plain text, file URLs, and private formats that
// only travel inside the application.
#ifndef HALVANE_GUIKIT_PASTEBOARD_H
#define HALVANE_GUIKIT_PASTEBOARD_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class QMimeData;

namespace halvane::gui {

// Format names.
inline constexpr const char *kPasteboardTypeString = "text/plain";
inline constexpr const char *kPasteboardTypeFileURL = "text/uri-list";

// A private format name as a MIME type of the application's own.
QString privatePasteboardType(const QString &name);

class Pasteboard {
public:
    static Pasteboard &general();
    void clearContents();
    void writeString(const QString &text);
    void writeFilePaths(const QStringList &paths);
    void writePrivate(const QString &name, const QByteArray &data);
    std::optional<QString> string() const;
    QStringList filePaths() const;
    std::optional<QByteArray> privateData(const QString &name) const;
    bool hasType(const QString &mimeType) const;
};

// The same readers over drag data.
QStringList filePathsFrom(const QMimeData *data);
std::optional<QByteArray> privateDataFrom(const QMimeData *data, const QString &name);

}  // namespace halvane::gui

#endif
