/*
 * Wraps the application clipboard as one shared pasteboard. Each write method copies every format
 * already on the clipboard into fresh data, sets its own format and hands the whole back, so a
 * write keeps the other formats until clearContents replaces everything with empty data. Readers
 * look at the clipboard's current data and return an empty optional or list when that data is
 * absent or lacks the format. Private data lives under a MIME type built from a name, so a writer
 * and its reader must pass the same name.
 */
#include "platform/guikit/pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace halvane::gui {

// A name "x" becomes "application/x-halvane-x"; hasType must be given this full type, not the bare
// name.
QString privatePasteboardType(const QString &name) { return QStringLiteral("application/x-halvane-") + name; }

Pasteboard &Pasteboard::general()
{
    static Pasteboard pasteboard;
    return pasteboard;
}

namespace {
QClipboard *clipboard() { return QGuiApplication::clipboard(); }

// The clipboard's current data, copied, so one write adds to what is there.
QMimeData *copyOfCurrent()
{
    // The clipboard takes ownership of whatever is passed to setMimeData, so each write builds a
    // new object rather than changing the clipboard's own.
    auto *copy = new QMimeData;
    if (const QMimeData *now = clipboard()->mimeData())
        for (const QString &format : now->formats())
            copy->setData(format, now->data(format));
    return copy;
}
}  // namespace

void Pasteboard::clearContents() { clipboard()->setMimeData(new QMimeData); }

void Pasteboard::writeString(const QString &text)
{
    QMimeData *data = copyOfCurrent();
    data->setText(text);
    clipboard()->setMimeData(data);
}

void Pasteboard::writeFilePaths(const QStringList &paths)
{
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    QMimeData *data = copyOfCurrent();
    data->setUrls(urls);
    clipboard()->setMimeData(data);
}

void Pasteboard::writePrivate(const QString &name, const QByteArray &bytes)
{
    QMimeData *data = copyOfCurrent();
    data->setData(privatePasteboardType(name), bytes);
    clipboard()->setMimeData(data);
}

std::optional<QString> Pasteboard::string() const
{
    const QMimeData *data = clipboard()->mimeData();
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

QStringList filePathsFrom(const QMimeData *data)
{
    QStringList out;
    if (!data || !data->hasUrls())
        return out;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            out << url.toLocalFile();
    return out;
}

std::optional<QByteArray> privateDataFrom(const QMimeData *data, const QString &name)
{
    const QString type = privatePasteboardType(name);
    if (!data || !data->hasFormat(type))
        return std::nullopt;
    return data->data(type);
}

QStringList Pasteboard::filePaths() const { return filePathsFrom(clipboard()->mimeData()); }

std::optional<QByteArray> Pasteboard::privateData(const QString &name) const
{
    return privateDataFrom(clipboard()->mimeData(), name);
}

bool Pasteboard::hasType(const QString &mimeType) const
{
    const QMimeData *data = clipboard()->mimeData();
    return data && data->hasFormat(mimeType);
}

}  // namespace halvane::gui
