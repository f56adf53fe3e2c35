#include "singleapplication.h"

#include "globals.h"
#include "log.h"

namespace {

constexpr const char *kKey = "vexlordashboard";
constexpr int kPollMs = 100;
constexpr int kExitChecks = 50;
constexpr int kExitCheckMs = 500;

}  // namespace

const char *SingleApplication::raise_command = "raise";
const char *SingleApplication::close_command = "exit";

SingleApplication::SingleApplication(int &argc, char **argv) : QApplication(argc, argv), sharedMemory(kKey) {}

SingleApplication::~SingleApplication() = default;

QString SingleApplication::memoryName() const
{
    return sharedMemory.key();
}

bool SingleApplication::isAppRunning()
{
    Log::print(7, "Check for other instances");
    switch (sharedMemory.takeInstance()) {
    case InstanceChannel::Instance::HeldByOther:
        sendCommand(raise_command);
        return true;
    case InstanceChannel::Instance::Unavailable:
        Log::print(7, tr("Unable to create shared memory segment."));
        return false;
    case InstanceChannel::Instance::Taken:
        break;
    }
    Log::print(7, QString("shared memory segment '%1' not found").arg(sharedMemory.key()));
    if (!sharedMemory.create()) {
        Log::print(7, tr("Unable to create shared memory segment."));
        return false;
    }
    if (read_timer) {
        Log::print(7, tr("ERROR:read_timer already exisit"));
        return false;
    }
    read_timer = new QTimer(this);
    connect(read_timer, &QTimer::timeout, this, &SingleApplication::readCommand);
    read_timer->start(kPollMs);
    return false;
}

void SingleApplication::sendCommand(const char *command)
{
    if (!sharedMemory.write(QByteArray(command)))
        Log::print(7, QString("Cannot send command '%1' shared memory segment '%2' not found")
                          .arg(QString::fromLatin1(command), sharedMemory.key()));
}

void SingleApplication::readCommand()
{
    QByteArray command;
    if (!sharedMemory.read(&command)) {
        Log::print(7, QString("Cannot read command from shared memory segment '%1' ").arg(sharedMemory.key()));
        return;
    }
    if (command.isEmpty())
        return;
    const QString text = QString::fromLatin1(command);
    Log::print(7, QString("SingleApplication command '%1' ").arg(text));
    if (text == raise_command) {
        Log::print(7, "Rise command");
        emit raiseApp();
    } else if (text == close_command) {
        Log::print(7, "Close command");
        exit(0);
    }
}

int SingleApplication::closeApplication()
{
    sendCommand(close_command);
    for (int i = 0; i < kExitChecks; ++i) {
        // The running dashboard's lock goes when it has ended.
        if (sharedMemory.takeInstance() != InstanceChannel::Instance::HeldByOther)
            return 0;
        MySleep(kExitCheckMs);
    }
    return 1;
}
