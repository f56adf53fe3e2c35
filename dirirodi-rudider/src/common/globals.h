// Helpers and constants every part of the dashboard shares: outside
// programs run from an argument vector with a time limit, file and folder
// checks, in-process gzip, hexadecimal display, certificate validity, sleep,
// environment lookup, the platform identity, the maker's service addresses
// and the standard error box.
#ifndef DASHBOARD_GLOBALS_H
#define DASHBOARD_GLOBALS_H

#include <QByteArray>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

class QWidget;

// The dashboard's own version.
extern const QString dashboardVersion;
// Base of the maker's reporting and update API ("https://<host>/api/").
extern const QString vexlor_api;
// Base of the change-log host and of the key service ("https://<host>/").
extern const QString changelog_host;
extern const QString keyservice_host;
extern const QString productStr;
extern const QString tarvoGuideLink;
extern const QString quilletGuideLink;
extern const QString HVHelpLink;

// Time limit of a child process unless the caller names one.
constexpr int kCommandTimeoutMs = 120000;
// Result of the execute functions when the program could not be started,
// did not end within its limit or ended by a signal.
constexpr int kCommandFailed = -1;

// Runs program with arguments (each one word, never split or interpreted by
// a shell) and waits up to timeoutMs; its exit code, or kCommandFailed.
// Callers put "--" before path operands of programs that take options.
// cryptokiQuiet adds VEXLOR_CRYPTOKI_NO_CARDS=1 and VEXLOR_CRYPTOKI_NO_GUI=1
// to the child's environment.
int executeCommand(const QString &program, const QStringList &arguments, bool cryptokiQuiet,
                   int timeoutMs = kCommandTimeoutMs);
// The same, returning the standard output (up to its first zero byte, as
// UTF-8); a null string on failure. exitCode receives the exit code when
// given.
QString executeCommandWithOutput(const QString &program, const QStringList &arguments, bool cryptokiQuiet,
                                 int timeoutMs = kCommandTimeoutMs, int *exitCode = nullptr);
int executeAdminCommand(const QString &command);
QString executeAdminCommandWithOutput(const QString &program, const QStringList &arguments);

bool checkFile(const QString &path);
bool checkDir(const QString &path);
// Compresses path into path + ".gz" in-process (gzip format) with the
// original's permissions and removes the original, as "gzip" does; an
// existing ".gz" file is never overwritten. false, with nothing removed,
// on any failure.
bool gzipFile(const QString &path);
QString hexlify(const QByteArray &bytes);
bool isCertValid(const QSslCertificate &certificate);
void MySleep(int milliseconds);
QString getEnvVar(const QString &name);
bool isSessionActive();
int errorBox(QWidget *parent, const QString &text);

// The platform identity on Linux, decided once (see the folder's README):
// getPlatform() "Linux"; the error report's "platform" "Linux"; the update
// query's platform "linux.<ID>.<VERSION_ID>" from /etc/os-release; the
// change log "changelogs/pack.linux.txt".
QString getPlatform();
QString reportPlatform();
QString getApiPlatformName();
// ".<ID>.<VERSION_ID>" of the os-release file (empty parts when unknown).
QString getOSVersion(const QString &osReleasePath = "/etc/os-release");
QString changeLogUrl();

#endif
