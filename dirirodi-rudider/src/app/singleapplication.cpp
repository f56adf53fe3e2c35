/*
 * Keeps one dashboard per user on top of a SingleInstance named by kKey. The constructor routes
 * every message the instance receives to readCommand. isAppRunning either takes the instance, so
 * this process becomes the listener, or sends "raise" to the holder. closeApplication works
 * without holding the instance: it probes with a short-lived SingleInstance of the same name and
 * sends "exit" through its own member.
 */
#include "app/singleapplication.h"

#include "common/sleep.h"
#include "log/log.h"

namespace {

constexpr const char *kKey = "vexlordashboard";
// 50 checks 500 ms apart give the 25 s wait of closeApplication.
constexpr int kExitChecks = 50;
constexpr int kExitCheckMs = 500;

}  // namespace

const char *SingleApplication::raise_command = "raise";
const char *SingleApplication::close_command = "exit";

SingleApplication::SingleApplication(int &argc, char **argv) : QApplication(argc, argv), instance(kKey)
{
    connect(&instance, &halvane::gui::SingleInstance::messageReceived, this, &SingleApplication::readCommand);
}

SingleApplication::~SingleApplication() = default;

QString SingleApplication::memoryName() const { return kKey; }

bool SingleApplication::isAppRunning()
{
    Log::print(Log::Debug, "Check for other instances");
    // Taking the instance makes this process the one that later receives commands.
    if (instance.tryToBecomePrimary()) {
        Log::print(Log::Debug, QString("instance '%1' taken").arg(kKey));
        return false;
    }
    if (!instance.available()) {
        Log::print(Log::Debug, "No private runtime folder: running without the single-instance check");
        return false;
    }
    // Reached only when another process holds the instance, so the raise goes to it.
    sendCommand(raise_command);
    return true;
}

void SingleApplication::sendCommand(const char *command)
{
    if (!instance.sendToPrimary(QByteArray(command)))
        Log::print(Log::Debug,
                   QString("Cannot send command '%1' to instance '%2'").arg(QString::fromLatin1(command), kKey));
}

void SingleApplication::readCommand(const QByteArray &command)
{
    if (command.isEmpty())
        return;
    const QString text = QString::fromLatin1(command);
    Log::print(Log::Debug, QString("SingleApplication command '%1' ").arg(text));
    // Unknown non-empty commands are logged and otherwise ignored.
    if (text == raise_command) {
        Log::print(Log::Debug, "Rise command");
        emit raiseApp();
    } else if (text == close_command) {
        Log::print(Log::Debug, "Close command");
        // Leaves the event loop with code 0 rather than ending the process on the spot.
        exit(0);
    }
}

int SingleApplication::closeApplication()
{
    // A dashboard that is not running returns 0 on the first probe, before anything is sent.
    for (int i = 0; i < kExitChecks; ++i) {
        // The running dashboard's instance is free once it has ended; a probe
        // that takes it lets go of it again at once.
        {
            halvane::gui::SingleInstance probe(kKey);
            if (probe.tryToBecomePrimary() || !probe.available())
                return 0;
        }
        // The exit command goes out once, after the first probe fails; later passes only wait.
        if (i == 0)
            sendCommand(close_command);
        MySleep(kExitCheckMs);
    }
    // 1 means the holder still ran after all 50 checks.
    return 1;
}
