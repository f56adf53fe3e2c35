/*
 * Gathers the dashboard's shared helpers in one unit: service addresses fixed at static
 * initialization, child processes, file checks, in-process gzip, hex display, certificate
 * validity, sleeping, environment lookup, the error box and the platform identity. Each execute
 * function builds a local QProcess with prepare, starts it and lets finish wait, kill on overrun
 * and judge the exit status before any output or exit code is read. The service bases come from
 * serviceBase, and the URLs built from them rely on their ending slash.
 */
#include "common/globals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSpacerItem>
#include <QUrl>

#include "log/log.h"
#include "app/testhooks.h"

namespace {

// A test build's address of a service when it names an https URL with a
// host (tests point the dashboard at simulated services so); otherwise the
// compiled-in one.
QString serviceBase(TestHook hook, const char *builtIn)
{
    // In a release build testHook is always empty, so only the built-in address is used.
    const QByteArray value = testHook(hook);
    if (!value.isEmpty()) {
        const QUrl url(QString::fromUtf8(value), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == "https" && !url.host().isEmpty()) {
            QString text = url.toString();
            // The slash lets callers append a path such as "changelogs/..." directly.
            if (!text.endsWith('/'))
                text += '/';
            return text;
        }
    }
    return QString::fromLatin1(builtIn);
}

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
    // The arguments are passed one by one, with no shell between, and the program name is trimmed.
    process.setProgram(program.trimmed());
    process.setArguments(arguments);
}

// Waits for the child within the limit; a child that overruns it is killed.
bool finish(QProcess &process, int timeoutMs, const QString &program)
{
    // The limit applies separately to starting and to ending, so one call can last up to twice
    // timeoutMs plus the 5 s after a kill.
    if (!process.waitForStarted(timeoutMs)) {
        Log::print(4, QString("cannot start %1: %2").arg(program, process.errorString()));
        return false;
    }
    // Closing stdin gives a child that reads its input end of file at once instead of waiting out
    // the limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        Log::print(4, QString("%1 did not end within %2 ms, stopping it").arg(program).arg(timeoutMs));
        process.kill();
        // Gives the killed child up to 5 s to end before the QProcess is destroyed.
        process.waitForFinished(5000);
        return false;
    }
    // A crash counts as failure even though exitCode would still hold a value.
    if (process.exitStatus() != QProcess::NormalExit) {
        Log::print(4, QString("%1 ended abnormally").arg(program));
        return false;
    }
    return true;
}

}  // namespace

const QString dashboardVersion = "3.4.552";
// These run during static initialization, before main, so a test build reads its environment once
// at start-up.
const QString vexlor_api = serviceBase(TestHook::ApiBase, "https://reports.vexlor.com/api/");
const QString changelog_host = serviceBase(TestHook::ChangelogBase, "https://www.vexlor.com/");
const QString keyservice_host = serviceBase(TestHook::KeyServiceBase, "https://keys.vexlor.com/");
const QString productStr = "Vexlor Halvane";
const QString tarvoGuideLink = "https://www.vexlor.com/documentation/tarvo-storage-user-guide-linux.pdf";
const QString quilletGuideLink = "https://www.vexlor.com/docs/quillet/";
const QString HVHelpLink = "https://www.vexlor.com/docs/halvane/";

int executeCommand(const QString &program, const QStringList &arguments, bool cryptokiQuiet, int timeoutMs)
{
    QProcess process;
    prepare(process, program, arguments, cryptokiQuiet);
    // Both streams go to the null device, so nothing has to be read from the child.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    Log::print(7, QString("executeCommand %1 %2").arg(program.trimmed(), arguments.join(' ')));
    process.start(QIODevice::ReadWrite);
    if (!finish(process, timeoutMs, program.trimmed()))
        return kCommandFailed;
    Log::print(7, QString("done executeCommand %1 exit code %2").arg(program.trimmed()).arg(process.exitCode()));
    return process.exitCode();
}

QString executeCommandWithOutput(const QString &program, const QStringList &arguments, bool cryptokiQuiet,
                                 int timeoutMs, int *exitCode)
{
    QProcess process;
    prepare(process, program, arguments, cryptokiQuiet);
    process.setStandardErrorFile(QProcess::nullDevice());
    Log::print(7, QString("executeCommandWithOutput %1 %2").arg(program.trimmed(), arguments.join(' ')));
    process.start(QIODevice::ReadWrite);
    if (!finish(process, timeoutMs, program.trimmed()))
        return QString();
    QByteArray output = process.readAllStandardOutput();
    // Output is cut at the first zero byte: "ab\0cd" becomes "ab".
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    const QString text = QString::fromUtf8(output);
    // exitCode is written only after a successful run; on failure the caller's variable keeps its
    // old value.
    if (exitCode)
        *exitCode = process.exitCode();
    Log::print(7, QString("done executeCommandWithOutput %1 exit code %2 output size: %3")
                      .arg(program.trimmed())
                      .arg(process.exitCode())
                      .arg(text.length()));
    // A successful run returns a non-null string even when the output is empty, so callers can
    // tell it from the null failure result.
    return text.isNull() ? QString("") : text;
}

int executeAdminCommand(const QString &)
{
    // Runs nothing and reports 0 for any command.
    return 0;
}

QString executeAdminCommandWithOutput(const QString &program, const QStringList &arguments)
{
    // The environment stays unchanged and the default 120 s limit applies.
    return executeCommandWithOutput(program, arguments, false);
}

bool checkFile(const QString &path)
{
    const QFileInfo info(path.trimmed());
    // Existence, a regular file and read permission are all required.
    return info.exists() && info.isFile() && info.isReadable();
}

bool checkDir(const QString &path)
{
    Log::print(7, "checking path:" + path);
    const QFileInfo info(path.trimmed());
    if (!info.exists())
        Log::print(7, "not exist");
    if (!info.isDir())
        Log::print(7, "not dir");
    return info.exists() && info.isDir();
}

bool gzipFile(const QString &path)
{
    const QByteArray source = QFile::encodeName(path);
    const QByteArray target = source + ".gz";
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open; fstat then checks the
    // opened descriptor, so the type test and the reads concern the same file.
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            ::close(in);
        Log::print(4, "gzip: cannot read " + path);
        return false;
    }
    // O_EXCL refuses an existing target; the new file takes the source's permission bits, with the
    // umask still applied.
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        Log::print(4, "gzip: cannot create " + QFile::decodeName(target));
        return false;
    }
    // "wb9" writes with zlib's highest compression level.
    gzFile gz = gzdopen(out, "wb9");
    bool ok = gz != nullptr;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // An interrupted read is retried; any other error ends the loop with ok false, end of file
        // with ok true.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A short count from gzwrite counts as failure.
        ok = gzwrite(gz, buffer, static_cast<unsigned>(n)) == n;
    }
    ::close(in);
    if (gz)
        ok = gzclose(gz) == Z_OK && ok;  // closes out as well
    else
        ::close(out);
    // The target is removed only here, since O_EXCL proved this call created it; the source goes
    // only after the compressed file closed with success.
    if (!ok) {
        ::unlink(target.constData());
        Log::print(4, "gzip: cannot compress " + path);
        return false;
    }
    ::unlink(source.constData());
    return true;
}

QString hexlify(const QByteArray &bytes)
{
    QStringList pairs;
    for (unsigned char byte : bytes)
        pairs << QString("%1").arg(byte, 2, 16, QChar('0')).toUpper();
    return pairs.join(':');
}

bool isCertValid(const QSslCertificate &certificate)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Both bounds compare against local current time and count as still valid.
    if (now < certificate.effectiveDate() || now > certificate.expiryDate())
        return false;
    return !certificate.isBlacklisted();
}

void MySleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // Example: 1500 ms becomes 1 s plus 500000000 ns; zero or negative returns at once.
    timespec request{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&request, nullptr);
}

QString getEnvVar(const QString &name)
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An unset variable yields a null string; one set empty yields a non-null empty string, so
    // callers can tell the two apart.
    if (!env.contains(name))
        return QString();
    const QString value = env.value(name);
    // Values may hold credentials (a proxy's user and password): only the
    // name and the length are logged.
    Log::print(7, QString("getEnvVar %1 (%2 characters)").arg(name).arg(value.length()));
    return value.isNull() ? QString("") : value;
}

bool isSessionActive()
{
    return true;
}

int errorBox(QWidget *parent, const QString &text)
{
    QMessageBox box(parent);
    box.setWindowTitle(QObject::tr("%1 message", "Application messages").arg("Vexlor Dashboard"));
    box.setText(text);
    box.setIcon(QMessageBox::Critical);
    // The 220-pixel spacer spans a new bottom row of the box's grid and keeps the box at least
    // that wide.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        auto *spacer = new QSpacerItem(220, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // Returns exec()'s code for the button pressed.
    return box.exec();
}

QString getPlatform()
{
    return "Linux";
}

QString reportPlatform()
{
    return "Linux";
}

QString getOSVersion(const QString &osReleasePath)
{
    QString id, version;
    QFile file(osReleasePath);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            const int eq = line.indexOf('=');
            // Lines without '=' or starting with it are skipped.
            if (eq <= 0)
                continue;
            QString value = line.mid(eq + 1);
            // A matching pair of single or double quotes around the value is stripped.
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) && value.endsWith(value[0]))
                value = value.mid(1, value.size() - 2);
            // Only plain words reach the query.
            value.remove(QRegExp("[^A-Za-z0-9._-]"));
            // Later lines with the same key override earlier ones. Example: ID=example and
            // VERSION_ID="1.2" give ".example.1.2"; an unreadable file gives "..".
            if (line.startsWith("ID="))
                id = value;
            else if (line.startsWith("VERSION_ID="))
                version = value;
        }
    }
    Log::print(7, QString("ProductVersion =  %1 %2").arg(id, version));
    return "." + id + "." + version;
}

QString getApiPlatformName()
{
    // For example "linux.example.1.2".
    const QString name = "linux" + getOSVersion();
    Log::print(7, QString("Version =  %1").arg(name));
    return name;
}

QString changeLogUrl()
{
    // changelog_host always ends with a slash, so the path joins with exactly one.
    return changelog_host + "changelogs/pack.linux.txt";
}
