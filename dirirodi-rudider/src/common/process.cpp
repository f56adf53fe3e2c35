/*
 * Runs outside programs without a shell under a time limit. Each call builds a local QProcess,
 * sets it up with prepare, starts it, then lets finish wait for start and end, kill on overrun and
 * reject a crash. Only after that are the exit code or the output read.
 */
#include "common/process.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "log/log.h"

namespace {

void prepare(QProcess &process, const QString &program, const QStringList &arguments, bool cryptokiQuiet)
{
    // Only when asked is the environment replaced, by a copy of the system environment with the
    // two variables added; otherwise the child inherits the parent's.
    if (cryptokiQuiet) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VEXLOR_CRYPTOKI_NO_CARDS", "1");
        env.insert("VEXLOR_CRYPTOKI_NO_GUI", "1");
        process.setProcessEnvironment(env);
    }
    process.setProgram(program.trimmed());
    process.setArguments(arguments);
}

// Waits for the child within the limit; a child that overruns it is killed.
bool finish(QProcess &process, int timeoutMs, const QString &program)
{
    // The limit applies separately to starting and to ending, so one call can last up to twice
    // timeoutMs plus 5 s.
    if (!process.waitForStarted(timeoutMs)) {
        Log::print(Log::Warning, QString("cannot start %1: %2").arg(program, process.errorString()));
        return false;
    }
    // Closing stdin gives a child that reads its input end of file at once.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        Log::print(Log::Warning, QString("%1 did not end within %2 ms, stopping it").arg(program).arg(timeoutMs));
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    // A crash counts as failure even though exitCode would hold a value.
    if (process.exitStatus() != QProcess::NormalExit) {
        Log::print(Log::Warning, QString("%1 ended abnormally").arg(program));
        return false;
    }
    return true;
}

}  // namespace

int executeCommand(const QString &program, const QStringList &arguments, bool cryptokiQuiet, int timeoutMs)
{
    QProcess process;
    prepare(process, program, arguments, cryptokiQuiet);
    // Both streams go to the null device, so nothing has to be read from the child.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    Log::print(Log::Debug, QString("executeCommand %1 %2").arg(program.trimmed(), arguments.join(' ')));
    process.start(QIODevice::ReadWrite);
    if (!finish(process, timeoutMs, program.trimmed()))
        return kCommandFailed;
    Log::print(Log::Debug,
               QString("done executeCommand %1 exit code %2").arg(program.trimmed()).arg(process.exitCode()));
    return process.exitCode();
}

QString executeCommandWithOutput(const QString &program, const QStringList &arguments, bool cryptokiQuiet,
                                 int timeoutMs, int *exitCode)
{
    QProcess process;
    prepare(process, program, arguments, cryptokiQuiet);
    process.setStandardErrorFile(QProcess::nullDevice());
    Log::print(Log::Debug, QString("executeCommandWithOutput %1 %2").arg(program.trimmed(), arguments.join(' ')));
    process.start(QIODevice::ReadWrite);
    if (!finish(process, timeoutMs, program.trimmed()))
        return QString();
    QByteArray output = process.readAllStandardOutput();
    // Output is cut at the first zero byte: "ab\0cd" becomes "ab".
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    const QString text = QString::fromUtf8(output);
    // exitCode is written only after a successful run.
    if (exitCode)
        *exitCode = process.exitCode();
    Log::print(Log::Debug,
               QString("done executeCommandWithOutput %1 exit code %2 output size: %3")
                   .arg(program.trimmed())
                   .arg(process.exitCode())
                   .arg(text.length()));
    // Success always returns a non-null string, so even empty output differs from the null failure
    // result.
    return text.isNull() ? QString("") : text;
}

// Runs nothing and reports 0 for any command.
int executeAdminCommand(const QString &) { return 0; }

QString executeAdminCommandWithOutput(const QString &program, const QStringList &arguments)
{
    // The environment stays unchanged and the default 120 s limit applies.
    return executeCommandWithOutput(program, arguments, false);
}
