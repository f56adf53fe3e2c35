/*
 * Compresses a file into a new ".gz" beside it with zlib, writing through the descriptor opened
 * for the target. Source and target are opened so that links are refused and an existing target is
 * never touched. The original is removed only when every write and the final close succeed.
 */
#include "common/gzip.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>

#include "log/log.h"

bool gzipFile(const QString &path)
{
    const QByteArray source = QFile::encodeName(path);
    const QByteArray target = source + ".gz";
    // O_NOFOLLOW refuses a link in the file's place, and fstat checks the descriptor actually
    // opened.
    const int in = ::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            ::close(in);
        Log::print(Log::Warning, "gzip: cannot read " + path);
        return false;
    }
    // O_EXCL fails on an existing target; the permission bits copy the source's, the umask still
    // applied.
    const int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        Log::print(Log::Warning, "gzip: cannot create " + QFile::decodeName(target));
        return false;
    }
    gzFile gz = gzdopen(out, "wb9");
    bool ok = gz != nullptr;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = gzwrite(gz, buffer, static_cast<unsigned>(n)) == n;
    }
    ::close(in);
    if (gz)
        ok = gzclose(gz) == Z_OK && ok;  // closes out as well
    else
        ::close(out);
    // Only a target this call created can be unlinked here.
    if (!ok) {
        ::unlink(target.constData());
        Log::print(Log::Warning, "gzip: cannot compress " + path);
        return false;
    }
    ::unlink(source.constData());
    return true;
}
