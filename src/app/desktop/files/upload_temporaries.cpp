/*
 * Keeps a list file of the upload temporaries this program made, one line each, so that a later
 * start can delete what a crashed run left behind. Every add and remove reads the whole list,
 * edits it and writes it back whole, so the list is rewritten on each change. A process-wide set
 * of paths still being written, plus a random token per run, lets sweep spare the temporaries of
 * uploads that are in progress, even ones listed by another registry object in the same process.
 */
#include "desktop/files/upload_temporaries.h"

#include "core/clock.h"
#include "core/posix.h"
#include "core/log.h"
#include "desktop/files/file_request_handlers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>
#include <QSet>
#include <QStandardPaths>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {

const QString tag = QStringLiteral("[TW-FILES] ");

// Which run listed an entry: a temporary of this run is only stale once no
// upload of it writes there any more.
const QByteArray &runToken()
{
    // Sixteen hex digits at most, from 64 system-random bits, fixed for the life of the process.
    static const QByteArray token =
        QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    return token;
}

// The temporaries uploads of this process are writing now (any registry).
QSet<QString> &inUse()
{
    static QSet<QString> paths;
    return paths;
}

} // namespace

struct UploadTemporaries::Entry {
    QByteArray run;
    qint64 createdMs = 0;
    quint64 device = 0;
    quint64 inode = 0;
    QString path;
};

UploadTemporaries::UploadTemporaries(QString registryPath, Clock *clock)
    : m_path(std::move(registryPath)), m_clock(clock ? clock : Clock::system())
{
}

QString UploadTemporaries::defaultRegistryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Tarnwick/upload-temporaries");
}

QList<UploadTemporaries::Entry> UploadTemporaries::read() const
{
    QList<Entry> entries;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    // One line per temporary: run, creation time, device, inode, the path
    // percent-encoded (a name may hold a line break).
    while (!file.atEnd() && entries.size() < maxEntries) {
        // The path field is percent-encoded, so a space always separates fields and a well-formed
        // line splits into exactly five parts.
        const QList<QByteArray> fields = file.readLine(64 * 1024).trimmed().split(' ');
        if (fields.size() != 5)
            continue;
        Entry e;
        bool ok[4] = {};
        e.run = fields[0];
        e.createdMs = fields[1].toLongLong(&ok[0]);
        e.device = fields[2].toULongLong(&ok[1]);
        e.inode = fields[3].toULongLong(&ok[2]);
        e.path = QFile::decodeName(QByteArray::fromPercentEncoding(fields[4]));
        // Only absolute paths are accepted; a malformed or relative line is skipped rather than
        // failing the whole read.
        ok[3] = e.path.startsWith(QLatin1Char('/'));
        if (ok[0] && ok[1] && ok[2] && ok[3])
            entries.append(e);
    }
    return entries;
}

void UploadTemporaries::write(const QList<Entry> &entries) const
{
    QByteArray text;
    // Only the newest maxEntries are written: with 1030 entries, mid(6) drops the six oldest.
    for (const Entry &e : entries.mid(std::max<qsizetype>(0, entries.size() - maxEntries))) {
        text += e.run + ' ' + QByteArray::number(e.createdMs) + ' ' + QByteArray::number(e.device) + ' '
            + QByteArray::number(e.inode) + ' ' + QFile::encodeName(e.path).toPercentEncoding("/") + '\n';
    }
    const QString folder = QFileInfo(m_path).absolutePath();
    // The parent folders come from mkpath, but the list's own folder is created with mode 0700 so
    // that only the owner can read it.
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    // Written whole beside the list, then renamed over it: a crash leaves the old or the new list.
    const QByteArray target = QFile::encodeName(m_path);
    const QByteArray next = target + ".new";
    const int fd = ::open(next.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        twLog(tag, QStringLiteral("Cannot keep the list of upload temporaries: ") + errnoText(errno));
        return;
    }
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    // A short write or a failed rename leaves the previous list in place and removes the partial
    // copy.
    if (done != text.size() || ::rename(next.constData(), target.constData()) != 0) {
        ::unlink(next.constData());
        twLog(tag, QStringLiteral("Cannot keep the list of upload temporaries: ") + m_path);
    }
}

void UploadTemporaries::add(const QString &path)
{
    struct stat st {};
    // A path that cannot be examined is neither listed nor marked in use, since sweep could never
    // match its device and inode anyway.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    inUse().insert(path);
    QList<Entry> entries = read();
    entries.append({runToken(), m_clock->wallMs(), quint64(st.st_dev), quint64(st.st_ino), path});
    write(entries);
}

void UploadTemporaries::remove(const QString &path)
{
    inUse().remove(path);
    QList<Entry> entries = read();
    const qsizetype before = entries.size();
    entries.removeIf([&](const Entry &e) { return e.path == path; });
    if (entries.size() != before)
        write(entries);
}

int UploadTemporaries::sweep()
{
    const QList<Entry> entries = read();
    if (entries.isEmpty())
        return 0;
    QList<Entry> kept;
    int removed = 0;
    for (const Entry &e : entries) {
        // Only an entry of this very run that an upload is still writing stays listed; every other
        // entry leaves the list, whether or not its file is deleted.
        if (e.run == runToken() && inUse().contains(e.path)) {
            kept.append(e);
            continue;
        }
        const QByteArray native = QFile::encodeName(e.path);
        struct stat st {};
        // Never anything but the very file an upload made.
        if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()
            || quint64(st.st_dev) != e.device || quint64(st.st_ino) != e.inode
            || !UploadHandler::isUploadTemp(QFileInfo(e.path).fileName()))
            continue;
        if (::unlink(native.constData()) == 0) {
            ++removed;
            twLog(tag, QStringLiteral("Removed a stale upload temporary: %1 (%2 bytes)").arg(e.path).arg(st.st_size));
        }
    }
    // The list is rewritten only when some entry was dropped, which here means kept is shorter
    // than what was read.
    if (kept.size() != entries.size())
        write(kept);
    return removed;
}

} // namespace tw
