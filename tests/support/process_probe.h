#pragma once
// What /proc says about processes, for tests that check what a command left.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <csignal>
#include <unistd.h>

namespace tw::test {

// Field n (1-based, as in proc(5)) of /proc/<pid>/stat; -1 when gone. Field
// 3, the state, comes back as its character code.
inline qint64 statField(qint64 pid, int n)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The process may go between the open and the read, leaving nothing.
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (n < 3 || fields.size() <= n - 3 || fields[n - 3].isEmpty())
        return -1;
    return n == 3 ? qint64(fields[0].at(0)) : fields[n - 3].toLongLong();
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
inline bool processEnded(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    const qint64 state = statField(pid, 3);
    return state == -1 || state == 'Z';
}

// Our children that have ended and wait to be reaped.
inline QList<qint64> zombieChildren()
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && statField(pid, 4) == ::getpid() && statField(pid, 3) == 'Z')
            found.append(pid);
    }
    return found;
}

} // namespace tw::test
