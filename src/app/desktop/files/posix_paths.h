#pragma once
// Small POSIX helpers the file connection's parts share.

#include "core/posix.h"

#include <QFile>
#include <QString>
#include <sys/stat.h>

namespace tw::files {


inline bool statPath(const QString &path, struct stat *st, bool followLinks)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    return (followLinks ? ::stat(native.constData(), st) : ::lstat(native.constData(), st)) == 0;
}

inline bool isFolder(const QString &path)
{
    struct stat st;
    return statPath(path, &st, true) && S_ISDIR(st.st_mode);
}

} // namespace tw::files
