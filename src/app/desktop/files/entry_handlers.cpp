// The requests that answer with one line: two change an entry, one names the home folder.
#include "desktop/files/file_request_handlers.h"

#include "desktop/files/file_server_context.h"
#include "desktop/files/posix_paths.h"
#include "protocol/transfer.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace tw {

using files::isFolder;
using files::statPath;

void MakeDirHandler::start(const transfer::FileRequest &request, QByteArray)
{
    if (!isFolder(request.path)) {
        channel().replyLine(QStringLiteral("ERR:Folder not found"));
        return;
    }
    const QString target = transfer::joinPath(request.path, request.name);
    if (isFolder(target)) {
        channel().replyLine(QStringLiteral("ERR:Already exists"));
        return;
    }
    if (::mkdir(QFile::encodeName(target).constData(), 0777) != 0) {
        channel().replyLine(QStringLiteral("ERR:Create failed: ") + errnoText(errno));
        return;
    }
    channel().replyLine(QString::fromLatin1(transfer::okResult));
}

void RenameHandler::start(const transfer::FileRequest &request, QByteArray)
{
    const QString &item = request.path;
    struct stat st;
    if (!statPath(item, &st, false) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        channel().replyLine(QStringLiteral("ERR:Not found"));
        return;
    }
    const QString target = transfer::joinPath(transfer::parentPath(item), request.name);
    struct stat existing;
    if (statPath(target, &existing, false)) {
        channel().replyLine(QStringLiteral("ERR:Already exists"));
        return;
    }
    if (::rename(QFile::encodeName(item).constData(), QFile::encodeName(target).constData()) != 0) {
        channel().replyLine(QStringLiteral("ERR:Rename failed: ") + errnoText(errno));
        return;
    }
    channel().replyLine(QString::fromLatin1(transfer::okResult));
}

void HomeHandler::start(const transfer::FileRequest &, QByteArray)
{
    // Where the phone starts browsing; the root when the home is gone.
    const QString home = channel().context().homePath;
    const QString shown = isFolder(home) ? home : channel().context().rootPath;
    channel().replyLine(QString::fromUtf8(transfer::homeReply(shown)));
}

} // namespace tw
