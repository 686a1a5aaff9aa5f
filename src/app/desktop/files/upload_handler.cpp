#include "desktop/files/file_request_handlers.h"

#include "desktop/files/file_server_context.h"
#include "desktop/files/posix_paths.h"
#include "desktop/files/upload_temporaries.h"
#include "protocol/transfer.h"

#include <QFile>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

using files::isFolder;

namespace {

// What one read takes from the phone: the bigger, the fewer wake-ups.
constexpr qint64 uploadChunk = 1024 * 1024;

} // namespace

UploadHandler::~UploadHandler()
{
    // An upload that did not complete leaves no trace.
    discardUpload();
}

void UploadHandler::start(const transfer::FileRequest &request, QByteArray rest)
{
    m_expected = request.size;
    if (!isFolder(request.path)) {
        channel().replyLine(QStringLiteral("ERR:Folder not found"));
        return;
    }
    QString error;
    if (!openUpload(transfer::joinPath(request.path, request.name), &error)) {
        channel().replyLine(QStringLiteral("ERR:Cannot open file for write: ") + error);
        return;
    }
    if (m_expected == 0) {
        finishSend();
        return;
    }
    m_receiving = true;
    if (!rest.isEmpty() && !store(rest.constData(), rest.size()))
        return;
    if (m_received >= m_expected)
        finishSend();
}

void UploadHandler::readable()
{
    // One buffer for the whole upload, read straight from the socket: fresh
    // memory per chunk would cost a page fault every 4 KiB.
    if (m_chunk.isEmpty())
        m_chunk.resize(std::min(uploadChunk, m_expected - m_received));
    while (m_receiving) {
        const qint64 n = channel().read(m_chunk.data(), std::min<qint64>(m_chunk.size(), m_expected - m_received));
        if (n <= 0)
            return;
        if (!store(m_chunk.constData(), n))
            return;
        if (m_received >= m_expected)
            finishSend();
    }
}

bool UploadHandler::store(const char *data, qint64 size)
{
    // Bytes past the announced size are not part of the file.
    const qint64 take = std::min<qint64>(size, m_expected - m_received);
    const qint64 written = m_fileWriter->write(data, take);
    if (written != take) {
        const QString error = m_fileWriter->errorString();
        m_receiving = false;
        discardUpload();
        channel().replyLine(QStringLiteral("ERR:Write failed: ") + error);
        return false;
    }
    m_received += take;
    return true;
}

bool UploadHandler::ended()
{
    m_receiving = false;
    discardUpload();
    return true;
}

void UploadHandler::finishSend()
{
    m_receiving = false;
    m_chunk = QByteArray();
    bool ok = m_fileWriter->flush();
    m_fileWriter->close();
    ok = ok && m_fileWriter->error() == QFileDevice::NoError;
    QString error = m_fileWriter->errorString();
    m_fileWriter.reset();
    auto &temporaries = channel().context().temporaries;
    if (ok && !m_uploadTemp.isEmpty()) {
        // Every announced byte is there: only now does the name change hands.
        if (::rename(QFile::encodeName(m_uploadTemp).constData(),
                     QFile::encodeName(m_uploadTarget).constData())
            == 0) {
            if (temporaries)
                temporaries->remove(m_uploadTemp);
            m_uploadTemp.clear();
        } else {
            ok = false;
            error = errnoText(errno);
        }
    }
    if (ok) {
        channel().replyLine(QString::fromLatin1(transfer::okResult));
    } else {
        discardUpload();
        channel().replyLine(QStringLiteral("ERR:Save failed: ") + error);
    }
}

bool UploadHandler::openUpload(const QString &target, QString *error)
{
    const QByteArray native = QFile::encodeName(target);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        // A missing name is fine; a name too long, a folder we may not
        // search and the like fail here, before any content is taken.
        if (errno != ENOENT) {
            *error = errnoText(errno);
            return false;
        }
        return openUploadTemp(target, nullptr, error);
    }
    if (S_ISDIR(st.st_mode)) {
        *error = errnoText(EISDIR);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // Renaming over a file needs only the folder's permission; a file
        // we may not write stays refused, as writing into it would be.
        if (::faccessat(AT_FDCWD, native.constData(), W_OK, AT_EACCESS) != 0) {
            *error = errnoText(errno);
            return false;
        }
        // Through a link, the file it points to is replaced, not the link.
        QString resolved = target;
        if (char *real = ::realpath(native.constData(), nullptr)) {
            resolved = QFile::decodeName(real);
            ::free(real);
        }
        return openUploadTemp(resolved, &st, error);
    }
    // A FIFO, a device or a socket: there is no content to keep safe, and
    // a regular file must not take its place, so it is written directly.
    // Non-blocking: opening a FIFO that nobody reads would otherwise stall
    // the whole event loop; it fails at once instead.
    const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        // It became a regular file in between.
        ::close(fd);
        return openUploadTemp(target, nullptr, error);
    }
    return adoptUploadFd(fd, error);
}

bool UploadHandler::openUploadTemp(const QString &target, const struct stat *replaced, QString *error)
{
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QStringLiteral(".") : target.left(slash);
    QString base = slash < 0 ? target : target.mid(slash + 1);
    // The temporary name must fit where the final one does.
    const qsizetype extra = 1 + qsizetype(std::strlen(tempMarker)) + 6;
    while (!base.isEmpty() && QFile::encodeName(base).size() + extra > NAME_MAX)
        base.chop(1);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 32; ++attempt) {
        QString suffix;
        for (int i = 0; i < 6; ++i)
            suffix += QLatin1Char(letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))]);
        const QString temp = folder + QStringLiteral("/.") + base + QLatin1String(tempMarker) + suffix;
        // 0666 less the umask, as a new file of that name would have had.
        const int fd = ::open(QFile::encodeName(temp).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            *error = errnoText(errno);
            return false;
        }
        if (replaced) {
            // The replacement keeps the owner and permissions it replaces, where we may set them.
            if (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid())
                (void)::fchown(fd, replaced->st_uid, replaced->st_gid);
            ::fchmod(fd, replaced->st_mode & 07777);
        }
        m_uploadTemp = temp;
        m_uploadTarget = target;
        // Listed before any content arrives: if this process dies, the next start removes it.
        if (auto &temporaries = channel().context().temporaries)
            temporaries->add(temp);
        return adoptUploadFd(fd, error);
    }
    *error = errnoText(EEXIST);
    return false;
}

bool UploadHandler::adoptUploadFd(int fd, QString *error)
{
    // Buffered: small writes are gathered, big chunks go straight through.
    m_fileWriter = std::make_unique<QFile>();
    if (!m_fileWriter->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        *error = m_fileWriter->errorString();
        m_fileWriter.reset();
        ::close(fd);
        discardUpload();
        return false;
    }
    return true;
}

void UploadHandler::discardUpload()
{
    m_fileWriter.reset();
    if (!m_uploadTemp.isEmpty()) {
        ::unlink(QFile::encodeName(m_uploadTemp).constData());
        if (auto &temporaries = channel().context().temporaries)
            temporaries->remove(m_uploadTemp);
        m_uploadTemp.clear();
    }
}

bool UploadHandler::isUploadTemp(const QString &name)
{
    // ".<name>.tw-upload-XXXXXX", as openUploadTemp makes them.
    const qsizetype marker = name.size() - 6 - qsizetype(std::strlen(tempMarker));
    if (!name.startsWith(QLatin1Char('.')) || marker < 1
        || !QStringView(name).mid(marker).startsWith(QLatin1String(tempMarker)))
        return false;
    for (QChar c : QStringView(name).right(6)) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))))
            return false;
    }
    return true;
}

} // namespace tw
