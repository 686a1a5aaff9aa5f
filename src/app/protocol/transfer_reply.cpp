#include "protocol/transfer_reply.h"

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

std::optional<RemoteListing> parseListing(const QJsonObject &object, QString *error)
{
    auto fail = [error](const QString &what) { return failWith<RemoteListing>(error, what); };
    RemoteListing listing;
    const QJsonValue path = object.value(QLatin1String("path"));
    if (path.isString())
        listing.path = path.toString();
    else if (!path.isNull() && !path.isUndefined())
        return fail(QStringLiteral("\"path\" is not a string"));
    const QJsonValue parent = object.value(QLatin1String("parent"));
    if (parent.isString())
        listing.parent = parent.toString();
    else if (!parent.isNull() && !parent.isUndefined())
        return fail(QStringLiteral("\"parent\" is not a string"));

    const QJsonValue dirs = object.value(QLatin1String("dirs"));
    if (dirs.isArray()) {
        for (const QJsonValue &dir : dirs.toArray()) {
            if (!dir.isString())
                return fail(QStringLiteral("a folder is not a string"));
            listing.dirs.append({TWTransfer::displayName(dir.toString()), dir.toString()});
        }
    } else if (!dirs.isNull() && !dirs.isUndefined()) {
        return fail(QStringLiteral("\"dirs\" is not a list"));
    }

    const QJsonValue files = object.value(QLatin1String("files"));
    if (files.isArray()) {
        for (const QJsonValue &value : files.toArray()) {
            if (!value.isObject())
                return fail(QStringLiteral("a file is not an object"));
            const QJsonObject file = value.toObject();
            const QJsonValue name = file.value(QLatin1String("name"));
            const QJsonValue filePath = file.value(QLatin1String("path"));
            const QJsonValue size = file.value(QLatin1String("size"));
            const QJsonValue modified = file.value(QLatin1String("modified"));
            if (!name.isString() || !filePath.isString() || !size.isDouble() || !modified.isDouble())
                return fail(QStringLiteral("a file lacks its name, path, size or time"));
            const auto bytes = byteCount(size);
            if (!bytes)
                return fail(QStringLiteral("a file's size is out of range"));
            listing.files.append({name.toString(), filePath.toString(), *bytes});
        }
    } else if (!files.isNull() && !files.isUndefined()) {
        return fail(QStringLiteral("\"files\" is not a list"));
    }
    return listing;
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
