/*
 * Shows paths in the desktop file manager through the session bus's FileManager1 ShowItems call,
 * passing absolute file URIs and an empty startup id. When the service is absent, or the call
 * fails or exceeds five seconds, it opens the first path's folder instead, with the given opener
 * or the desktop default.
 */
#include "platform/guikit/reveal.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>

namespace halvane::gui {

RevealResult revealInFileManager(const QStringList &paths, const std::function<bool(const QUrl &)> &opener)
{
    QStringList uris;
    for (const QString &path : paths)
        if (!path.isEmpty())
            uris << QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString();
    // Empty paths are dropped; with none left, nothing is tried.
    if (uris.isEmpty())
        return RevealResult::Failed;

    QDBusConnection bus = QDBusConnection::sessionBus();
    static const QString service = QStringLiteral("org.freedesktop.FileManager1");
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service)) {
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           service, QStringLiteral("ShowItems"));
        call << uris << QString();
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return RevealResult::ShownByFileManager;
    }

    // The folder only, never the file.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(paths.first()).absolutePath());
    // paths is not empty here, since uris is not.
    const bool opened = opener ? opener(folder) : QDesktopServices::openUrl(folder);
    return opened ? RevealResult::OpenedFolder : RevealResult::Failed;
}

}  // namespace halvane::gui
