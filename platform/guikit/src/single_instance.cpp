/*
 * Lets one running copy of an application own a name. The first copy to take a lock file in a
 * private runtime folder listens on a local socket beside it; later copies connect to that socket
 * and send one short line, which the owner reports through messageReceived. Both sides derive the
 * lock and socket paths from the same folder and name, and both give up when no private folder is
 * found.
 */
#include "platform/guikit/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/stat.h>
#include <unistd.h>

namespace halvane::gui {

namespace {
// Private means a real directory (lstat does not follow a symlink), owned by this user, with no
// group or other permission bits.
bool isPrivateFolder(const QByteArray &path)
{
    struct stat st {};
    return !path.isEmpty() && ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0;
}
}  // namespace

QString privateRuntimeDir()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return QString::fromLocal8Bit(runtime);
    const QByteArray own = QDir::tempPath().toLocal8Bit() + "/halvane-runtime-" + QByteArray::number(::getuid());
    // An existing folder is accepted only if the check below finds it private.
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    return isPrivateFolder(own) ? QString::fromLocal8Bit(own) : QString();
}

SingleInstance::SingleInstance(const QString &name, QObject *parent)
    : QObject(parent), name_(name), dir_(privateRuntimeDir())
{}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
}

QString SingleInstance::lockPath() const { return dir_ + QLatin1Char('/') + name_ + QStringLiteral(".lock"); }

QString SingleInstance::socketPath() const { return dir_ + QLatin1Char('/') + name_ + QStringLiteral(".socket"); }

bool SingleInstance::tryToBecomePrimary()
{
    if (primary_)
        return true;
    if (dir_.isEmpty())
        return false;
    lock_ = std::make_unique<QLockFile>(lockPath());
    // A lock left by an instance that died is taken over at once.
    lock_->setStaleLockTime(0);
    // tryLock(0) returns at once instead of waiting for the owner to let go.
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    // The socket of an instance that died is in the way; we hold the lock,
    // so nobody else listens on it.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        delete server_;
        server_ = nullptr;
        lock_.reset();
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // One short line per later instance.
                if (!socket->canReadLine() && socket->bytesAvailable() < 256)
                    return;
                // The line ends at its newline or at the 256-byte cap; the server then hangs up,
                // which lets the sender's wait for the disconnect finish.
                const QByteArray line = socket->readLine(256).trimmed();
                socket->disconnectFromServer();
                emit messageReceived(line);
            });
        }
    });
    primary_ = true;
    return true;
}

bool SingleInstance::sendToPrimary(const QByteArray &message, int timeoutMs)
{
    if (dir_.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // At most 200 bytes plus the newline, which stays below the reader's 256-byte cap.
    socket.write(message.left(200) + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The outcome is ignored, because the message has already been written.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

}  // namespace halvane::gui
