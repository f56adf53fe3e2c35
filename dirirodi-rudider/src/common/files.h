// File and folder checks by path.
#ifndef DASHBOARD_FILES_H
#define DASHBOARD_FILES_H

#include <QString>

// A readable regular file (surrounding blanks of path ignored).
bool checkFile(const QString &path);
// An existing folder (surrounding blanks of path ignored).
bool checkDir(const QString &path);

#endif
