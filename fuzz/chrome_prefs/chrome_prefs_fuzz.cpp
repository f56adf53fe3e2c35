// Chrome's "Preferences" file as found on disk through the patch that
// switches the maker's extension on: the result is one of the patch's own
// texts; on success exactly one byte changed, a "0" that became "1" within
// the search window after the extension's entry; on any other outcome the
// file is as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "scratch_folder.h"
#include "suite/chromeprefs.h"
#include "vxlogger.h"

namespace {

QString folder;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "chrome_prefs: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int level = 1;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &level);
    folder = QString::fromStdString(halvane::fuzz::scratchFolder("chrome-prefs-fuzz"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray before(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QString file = folder + "/Preferences";
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(before) != before.size())
            std::abort();
    }
    // Without a backup, the first state is kept as one.
    QFile::remove(file + ".d.back");

    const QString result = editCromePrefs(file);

    QFile in(file);
    check(in.open(QIODevice::ReadOnly), "the file is gone");
    const QByteArray after = in.readAll();
    QFile backup(file + ".d.back");
    check(backup.open(QIODevice::ReadOnly) && backup.readAll() == before, "the backup is not the first state");

    if (result == kChromeEnabledText) {
        check(after.size() == before.size(), "the patch changed the size");
        int changed = -1;
        for (int i = 0; i < after.size(); ++i) {
            if (after[i] != before[i]) {
                check(changed < 0, "the patch changed more than one byte");
                changed = i;
            }
        }
        check(changed >= 7 && before[changed] == '0' && after[changed] == '1', "the patch changed another byte");
        check(before.mid(changed - 7, 7) == "state\":", "the changed byte is no state value");
        const QByteArray entry = "path\":\"" + kChromeExtensionId.toUtf8();
        const int start = before.indexOf(entry);
        check(start >= 0 && changed - start <= 500, "the state is outside the extension's entry");
    } else {
        check(result == "error enabling chrome extension" || result == "unknown config format",
              "an unknown result text");
        check(after == before, "a refused patch changed the file");
    }
    return 0;
}
