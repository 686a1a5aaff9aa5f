#pragma once

// The phone's reading of the file server's replies: the "OK:" JSON object,
// a listing, a download's size, a command's start and exit lines. Pure; the
// file client turns a nullopt into its exception, with *error as the reason.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

namespace tw {

struct FileListing;

struct RemoteDir {
    QString name; // display name of path
    QString path;
};

struct RemoteFile {
    QString name;
    QString path;
    qint64 size = 0;
};

struct RemoteListing {
    QString path;
    std::optional<QString> parent;
    QList<RemoteDir> dirs;
    QList<RemoteFile> files;
    // Entries the PC listed, kept or not; more than dirs and files hold when
    // the phone kept only the first ones. allCounted is false when the phone
    // stopped reading before the end of a listing too big to count.
    qint64 totalEntries = 0;
    bool allCounted = true;
};

namespace transfer {

// The object after a reply line's first three characters ("OK:").
std::optional<QJsonObject> parseReplyObject(const QString &line, QString *error);
// A download's announced size: nullopt unless from 0 up to what qint64 holds.
std::optional<qint64> parseDownloadSize(const QJsonObject &object, QString *error);
// The token of a "TW_START:" line; nullopt for any other line.
std::optional<QByteArray> parseStartLine(const QString &line);
// The exit code of an "EXIT:" line (-1 when the number does not parse);
// nullopt for any other line.
std::optional<int> parseExitLine(const QString &line);

// A listing as the phone keeps it: folders with their display names, files
// without their times.
RemoteListing remoteListing(const FileListing &listing);

} // namespace transfer
} // namespace tw
