// Outside programs run from an argument vector with a time limit: never
// through a shell, so no argument is split or interpreted.
#ifndef DASHBOARD_PROCESS_H
#define DASHBOARD_PROCESS_H

#include <QString>
#include <QStringList>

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

#endif
