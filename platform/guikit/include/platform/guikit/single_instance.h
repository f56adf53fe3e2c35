// One running instance per user: the first instance takes a lock file and
// listens on a local socket, both in the user's private runtime folder; a
// later instance finds the lock, asks the first to come to the front over
// the socket, and quits.
#ifndef HALVANE_GUIKIT_SINGLE_INSTANCE_H
#define HALVANE_GUIKIT_SINGLE_INSTANCE_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace halvane::gui {

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is a folder
// owned by the user that nobody else may enter; otherwise a folder of the
// user's own under the temporary folder, made (or checked) with mode 0700.
// Empty when neither can be had.
QString privateRuntimeDir();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: a file-safe application name.
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and starts listening; false when another instance
    // holds it (or the runtime folder cannot be used).
    bool tryToBecomePrimary();
    bool isPrimary() const { return primary_; }
    // False when no private runtime folder could be had: nothing can then
    // tell instances apart, and the caller decides (a desktop application
    // runs rather than refuse to start).
    bool available() const { return !dir_.isEmpty(); }
    // From a later instance: hands message to the first; false when none answered.
    bool sendToPrimary(const QByteArray &message = "raise", int timeoutMs = 3000);

    QString lockPath() const;
    QString socketPath() const;

signals:
    // In the first instance: a later one started and sent this.
    void messageReceived(const QByteArray &message);

private:
    QString name_;
    QString dir_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer *server_ = nullptr;
    bool primary_ = false;
};

}  // namespace halvane::gui

#endif
