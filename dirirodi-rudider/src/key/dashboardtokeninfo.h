// Reader and key presence: every 500 ms a scan of the PC/SC readers and of
// whether a card sits in one, reported as presence signals, with an error
// signal when the smart-card service fails and a recovery signal when it
// works again.
//
// The scan runs on the object's own thread, driven by that thread's timer,
// so a reader that is slow to answer never stalls the windows; the signals
// reach receivers in other threads queued.
#ifndef DASHBOARD_DASHBOARDTOKENINFO_H
#define DASHBOARD_DASHBOARDTOKENINFO_H

#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

#include <PCSC/winscard.h>

// The PC/SC calls a scan makes; the system's by default. Tests and tools
// put a scripted reader service in their place.
struct PcscApi {
    LONG (*establishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
    LONG (*releaseContext)(SCARDCONTEXT context);
    LONG (*isValidContext)(SCARDCONTEXT context);
    LONG (*listReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG (*getStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE *states, DWORD count);

    static PcscApi system();
};

class DashboardTokenInfo : public QThread {
    Q_OBJECT
public:
    // Readers whose name begins with this are probed but never listed.
    static const char kVirtualReaderPrefix[];
    static constexpr int kPollIntervalMs = 500;
    static constexpr int kMaxReaders = 10;
    static constexpr DWORD kStatusTimeoutMs = 1000;
    static constexpr int kReaderBufferSize = 1024;

    // Starts polling at once.
    explicit DashboardTokenInfo(QObject *parent);
    // With a reader service of the caller's; start false leaves the thread
    // unstarted, so the caller drives search() itself.
    DashboardTokenInfo(QObject *parent, const PcscApi &api, bool start);
    ~DashboardTokenInfo() override;

    // One scan; false when PC/SC failed (readers then empty, no key).
    bool getReadersAndTokens(QStringList &readers, bool &tokenPresent);
    void on_noToken();

    // Key-removed action: 0 none, 1 "disconnect", 2 "logoff",
    // 3 "disconnectAll". Nothing in the suite sets it.
    int removalOption = 0;
    bool tokenSeen = false;
    SCARDCONTEXT scardContext = 0;
    bool scardErrorReported = false;
    int noTokenCount = 0;

    // Starts the key-removed script (program, arguments); detached by default.
    std::function<void(const QString &program, const QStringList &arguments)> startAction;

signals:
    void tokenFound();
    void readersFound(const QStringList &readers);
    void noTokenFound();
    void SmartCardError();
    void SmartCardNoError();

public slots:
    void search();

protected:
    void run() override;

private:
    enum class Opened { Yes, NoService, Failed };
    Opened openContext();

    PcscApi api;
    char readerNames[kReaderBufferSize] = {};
};

// The action word of a key-removed option; empty for unknown options.
QString strRemoval(int option);

#endif
