// In-process gzip of a file (no gzip child process).
#ifndef DASHBOARD_GZIP_H
#define DASHBOARD_GZIP_H

#include <QString>

// Compresses path into path + ".gz" in-process (gzip format) with the
// original's permissions and removes the original, as "gzip" does; an
// existing ".gz" file is never overwritten. false, with nothing removed,
// on any failure.
bool gzipFile(const QString &path);

#endif
