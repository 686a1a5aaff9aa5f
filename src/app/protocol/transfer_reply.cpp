#include "protocol/transfer_reply.h"

#include "protocol/file_listing.h"
#include "protocol/transfer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace tw::transfer {

namespace {

template <typename T>
std::optional<T> failWith(QString *error, const QString &what)
{
    if (error)
        *error = what;
    return std::nullopt;
}

// A byte count from the wire: a number from 0 up to what qint64 holds,
// fractions cut off. JSON numbers are doubles; converting one past that
// range (1e300) to an integer is undefined, and a negative count would let
// an empty download pass as complete.
std::optional<qint64> byteCount(const QJsonValue &value)
{
    const double d = value.toDouble(-1);
    if (!(d >= 0 && d < 9223372036854775808.0))
        return std::nullopt;
    return value.toInteger(qint64(d));
}

} // namespace

std::optional<QJsonObject> parseReplyObject(const QString &line, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line.mid(3).toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return failWith<QJsonObject>(error, parseError.errorString());
    if (!doc.isObject())
        return failWith<QJsonObject>(error, QStringLiteral("not an object"));
    return doc.object();
}

RemoteListing remoteListing(const FileListing &listing)
{
    RemoteListing remote{listing.path, listing.parent, {}, {}};
    for (const QString &dir : listing.dirs)
        remote.dirs.append({TWTransfer::displayName(dir), dir});
    for (const FileListing::File &file : listing.files)
        remote.files.append({file.name, file.path, file.size});
    remote.totalEntries = remote.dirs.size() + remote.files.size();
    return remote;
}

std::optional<qint64> parseDownloadSize(const QJsonObject &object, QString *error)
{
    const QJsonValue size = object.value(QLatin1String("size"));
    if (!size.isDouble())
        return failWith<qint64>(error, QStringLiteral("\"size\" is not a number"));
    const auto bytes = byteCount(size);
    if (!bytes)
        return failWith<qint64>(error, QStringLiteral("\"size\" is out of range"));
    return bytes;
}

std::optional<QByteArray> parseStartLine(const QString &line)
{
    if (!line.startsWith(QLatin1String(startPrefix)))
        return std::nullopt;
    return line.mid(int(sizeof startPrefix) - 1).toUtf8();
}

std::optional<int> parseExitLine(const QString &line)
{
    if (!line.startsWith(QLatin1String(exitPrefix)))
        return std::nullopt;
    return parseExitCode(line.mid(int(sizeof exitPrefix) - 1));
}

} // namespace tw::transfer
