#include "key/dashboardtokeninfo.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "log/log.h"

namespace {

// PC/SC results as the log shows them: signed 32-bit, base 16, so an error
// code reads as a minus sign and its magnitude.
QString hexResult(LONG result) { return QString::number(static_cast<int32_t>(static_cast<uint32_t>(result)), 16); }

}  // namespace

const char DashboardTokenInfo::kVirtualReaderPrefix[] = "Vexlor Virtual Card Reader";

PcscApi PcscApi::system()
{
    return PcscApi{&SCardEstablishContext, &SCardReleaseContext, &SCardIsValidContext, &SCardListReaders,
                   &SCardGetStatusChange};
}

QString strRemoval(int option)
{
    switch (option) {
    case 1:
        return "disconnect";
    case 2:
        return "logoff";
    case 3:
        return "disconnectAll";
    default:
        return QString();
    }
}

DashboardTokenInfo::DashboardTokenInfo(QObject *parent) : DashboardTokenInfo(parent, PcscApi::system(), true) {}

DashboardTokenInfo::DashboardTokenInfo(QObject *parent, const PcscApi &pcsc, bool start) : QThread(parent), api(pcsc)
{
    startAction = [](const QString &program, const QStringList &arguments) {
        QProcess::startDetached(program, arguments);
    };
    if (start)
        QThread::start(QThread::InheritPriority);
}

DashboardTokenInfo::~DashboardTokenInfo()
{
    if (isRunning()) {
        exit(0);
        wait();
    }
    if (scardContext != 0 && api.isValidContext(scardContext) == SCARD_S_SUCCESS) {
        api.releaseContext(scardContext);
        scardContext = 0;
    }
}

void DashboardTokenInfo::run()
{
    QTimer timer;
    timer.setInterval(kPollIntervalMs);
    // No context object: the poll runs here, on this thread, at each tick.
    connect(&timer, &QTimer::timeout, [this] { search(); });
    timer.start();
    exec();
}

DashboardTokenInfo::Opened DashboardTokenInfo::openContext()
{
    scardContext = 0;
    const LONG rv = api.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &scardContext);
    if (rv == static_cast<LONG>(SCARD_E_NO_SERVICE)) {
        scardContext = 0;
        return Opened::NoService;
    }
    if (rv != SCARD_S_SUCCESS) {
        scardContext = 0;
        Log::print(Log::Debug, QString("Cannot establish scard context, result %1").arg(hexResult(rv)));
        return Opened::Failed;
    }
    return Opened::Yes;
}

bool DashboardTokenInfo::getReadersAndTokens(QStringList &readers, bool &tokenPresent)
{
    tokenPresent = false;
    readers.clear();

    // One context serves poll after poll while it works; making one costs
    // more than the whole scan. A stopped service counts as no readers.
    const bool kept = scardContext != 0 && api.isValidContext(scardContext) == SCARD_S_SUCCESS;
    if (!kept) {
        const Opened opened = openContext();
        if (opened != Opened::Yes)
            return opened == Opened::NoService;
    }

    DWORD length = kReaderBufferSize;
    LONG rv = api.listReaders(scardContext, nullptr, readerNames, &length);
    if (kept && rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
        // The service may have gone or restarted since: a new context, once.
        api.releaseContext(scardContext);
        const Opened opened = openContext();
        if (opened != Opened::Yes)
            return opened == Opened::NoService;
        length = kReaderBufferSize;
        rv = api.listReaders(scardContext, nullptr, readerNames, &length);
    }
    if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE))
        return true;
    if (rv != SCARD_S_SUCCESS || length == 0) {
        Log::print(Log::Debug,
                   QString("Cannot list readers, status=%1, readerNamesLen=%2")
                       .arg(hexResult(rv))
                       .arg(static_cast<qulonglong>(length)));
        return false;
    }

    // The multi-string ends at an empty name; never read past what the
    // service said it wrote, nor past the buffer.
    const size_t end = std::min<size_t>(length, sizeof readerNames);
    size_t at = 0;
    for (int count = 0; count < kMaxReaders && at < end && readerNames[at] != '\0'; ++count) {
        const char *name = readerNames + at;
        const size_t nameLength = strnlen(name, end - at);
        if (at + nameLength >= end)
            break;  // a name without its terminator: nothing more can be trusted
        at += nameLength + 1;

        const QString decoded = QString::fromUtf8(name, static_cast<int>(nameLength));
        if (!decoded.startsWith(QLatin1String(kVirtualReaderPrefix)))
            readers.append(decoded);
        if (tokenPresent)
            continue;
        SCARD_READERSTATE state{};
        state.szReader = name;
        state.pvUserData = nullptr;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        state.dwEventState = 4;
        state.cbAtr = 0;
        rv = api.getStatusChange(scardContext, kStatusTimeoutMs, &state, 1);
        if (rv != SCARD_S_SUCCESS) {
            Log::print(Log::Debug, QString("Cannot get reader %1 status %2").arg(decoded, hexResult(rv)));
            continue;
        }
        if (state.dwEventState & SCARD_STATE_PRESENT)
            tokenPresent = true;
    }
    return true;
}

void DashboardTokenInfo::search()
{
    QStringList readers;
    bool tokenPresent = false;
    if (getReadersAndTokens(readers, tokenPresent)) {
        if (scardErrorReported) {
            scardErrorReported = false;
            emit SmartCardNoError();
        }
    } else {
        Log::print(Log::Debug, "Cannot get readers info");
        if (!scardErrorReported) {
            scardErrorReported = true;
            emit SmartCardError();
        }
    }

    if (tokenPresent) {
        noTokenCount = 0;
        tokenSeen = true;
        emit tokenFound();
        return;
    }
    if (readers.isEmpty())
        emit noTokenFound();
    else
        emit readersFound(readers);
    if (tokenSeen && removalOption != 0)
        on_noToken();
}

void DashboardTokenInfo::on_noToken()
{
    Log::print(Log::Debug, "on_noToken ");
    if (noTokenCount++ < 11)
        return;
    tokenSeen = false;
    noTokenCount = 0;
    Log::print(Log::Debug, "on_noToken START");
    // The script gets the action word as its own argument; nothing is
    // parsed out of a command line.
    const QString program = QCoreApplication::applicationDirPath() + "/scripts/tokenremoved.bat";
    if (startAction)
        startAction(program, QStringList{strRemoval(removalOption)});
}
