// The channel between dashboards of one user: a lock that the running
// dashboard holds for its whole life, and a small command area that others
// write to and the running one polls. Both are files in the user's private
// runtime folder ($XDG_RUNTIME_DIR, mode 0700), so another user can neither
// see nor take them, and a dashboard that ended without cleaning up leaves
// nothing held (the lock goes with its process).
#ifndef DASHBOARD_INSTANCECHANNEL_H
#define DASHBOARD_INSTANCECHANNEL_H

#include <QByteArray>
#include <QString>

class InstanceChannel {
public:
    static constexpr int kSize = 20;
    enum class Instance { Taken, HeldByOther, Unavailable };

    // folder empty: the user's runtime folder.
    explicit InstanceChannel(const QString &key, const QString &folder = QString());
    ~InstanceChannel();
    InstanceChannel(const InstanceChannel &) = delete;
    InstanceChannel &operator=(const InstanceChannel &) = delete;

    const QString &key() const { return key_; }
    // The folder in use; empty when it is missing or not private.
    const QString &folder() const { return folder_; }

    // Takes the running-instance lock without waiting (kept once taken).
    Instance takeInstance();
    // Creates the command area (all zero); the instance holder calls it.
    bool create();
    // Writes a command: the whole area zeroed, then the command's bytes
    // (at most kSize), under the area's lock.
    bool write(const QByteArray &command);
    // Takes the pending command (bytes up to the first zero) and zeroes the
    // area, under its lock.
    bool read(QByteArray *command);

private:
    bool attach();
    // Maps the area of the open file fd and keeps both; on failure fd is
    // closed.
    bool mapArea(int fd);

    QString key_;
    QString folder_;
    int instanceFd_ = -1;
    int areaFd_ = -1;
    unsigned char *area_ = nullptr;
};

#endif
