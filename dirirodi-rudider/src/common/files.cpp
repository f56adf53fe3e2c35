/*
 * Answers existence checks on paths, with blanks around the path ignored.
 */
#include "common/files.h"

#include <QFileInfo>

#include "log/log.h"

bool checkFile(const QString &path)
{
    const QFileInfo info(path.trimmed());
    return info.exists() && info.isFile() && info.isReadable();
}

bool checkDir(const QString &path)
{
    Log::print(Log::Debug, "checking path:" + path);
    const QFileInfo info(path.trimmed());
    if (!info.exists())
        Log::print(Log::Debug, "not exist");
    if (!info.isDir())
        Log::print(Log::Debug, "not dir");
    // The logging above reports both failures, but the result needs existence and a folder.
    return info.exists() && info.isDir();
}
