// Chrome's "Preferences" file as found on disk through the patch that
// switches the maker's extension on. The outcome is judged by what the file
// means, read with the framework's JSON reader rather than by the patch's
// own byte rules: on success the file before was JSON whose
// extensions.settings.<id> object named the extension in its "path" and had
// "state" 0, and the file after is the same JSON with only that state made
// 1 (every other extension's object, and everything else, as it was), by
// one byte that changed from "0" to "1". On any other outcome the file is
// as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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
        check(changed >= 0 && before[changed] == '0' && after[changed] == '1', "the patch changed another byte");

        QJsonParseError error{};
        const QJsonDocument was = QJsonDocument::fromJson(before, &error);
        check(error.error == QJsonParseError::NoError && was.isObject(), "a file that is no JSON object was patched");
        const QJsonDocument now = QJsonDocument::fromJson(after, &error);
        check(error.error == QJsonParseError::NoError && now.isObject(), "the patched file is no JSON object");

        QJsonObject root = was.object();
        QJsonObject extensions = root.value("extensions").toObject();
        QJsonObject settings = extensions.value("settings").toObject();
        const QJsonValue entryValue = settings.value(kChromeExtensionId);
        check(entryValue.isObject(), "the file had no object of the extension's own");
        QJsonObject entry = entryValue.toObject();
        check(entry.value("path").toString().startsWith(kChromeExtensionId), "the object does not name the extension");
        const QJsonValue state = entry.value("state");
        check(state.isDouble() && state.toDouble() == 0, "the extension's own state was not 0");
        // What the file must mean now: the same, with that one state 1.
        entry["state"] = 1;
        settings[kChromeExtensionId] = entry;
        extensions["settings"] = settings;
        root["extensions"] = extensions;
        check(now.object() == root, "the patch changed more than the extension's own state");
    } else {
        check(result == "error enabling chrome extension" || result == "unknown config format",
              "an unknown result text");
        check(after == before, "a refused patch changed the file");
    }
    return 0;
}
