#include "protocol/file_listing.h"

#include "core/json_text.h"
#include "protocol/transfer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace tw {

QByteArray FileListing::build() const
{
    QString json = QLatin1String(transfer::okPrefix) + QStringLiteral("{\"path\":") + jsonString(path) + QStringLiteral(",\"parent\":")
                   + (parent ? jsonString(*parent) : QStringLiteral("null"))
                   + QStringLiteral(",\"dirs\":[");
    for (qsizetype i = 0; i < dirs.size(); ++i) {
        if (i)
            json += QLatin1Char(',');
        json += jsonString(dirs[i]);
    }
    json += QStringLiteral("],\"files\":[");
    for (qsizetype i = 0; i < files.size(); ++i) {
        const File &f = files[i];
        if (i)
            json += QLatin1Char(',');
        json += QStringLiteral("{\"name\":") + jsonString(f.name) + QStringLiteral(",\"path\":")
                + jsonString(f.path) + QStringLiteral(",\"size\":") + QString::number(f.size)
                + QStringLiteral(",\"modified\":") + QString::number(f.modified) + QLatin1Char('}');
    }
    json += QStringLiteral("]}");
    return json.toUtf8() + '\n';
}

namespace {

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool absent(const QJsonValue &value)
{
    return value.isNull() || value.isUndefined();
}

// JSON numbers are doubles: whole ones are taken exactly, others cut toward
// zero. Converting one past qint64's range (1e300) to an integer is
// undefined, so such a number is no number at all.
std::optional<qint64> toInteger(const QJsonValue &value, double lowest)
{
    const double d = value.toDouble();
    if (!(d >= lowest && d < 9223372036854775808.0))
        return std::nullopt;
    return value.toInteger(qint64(d));
}

bool readListing(const QJsonObject &object, FileListing *listing, QString *error)
{
    const QJsonValue path = object.value(QLatin1String("path"));
    if (path.isString())
        listing->path = path.toString();
    else if (!absent(path))
        return fail(error, QStringLiteral("\"path\" is not a string"));
    const QJsonValue parent = object.value(QLatin1String("parent"));
    if (parent.isString())
        listing->parent = parent.toString();
    else if (!absent(parent))
        return fail(error, QStringLiteral("\"parent\" is not a string"));

    const QJsonValue dirs = object.value(QLatin1String("dirs"));
    if (dirs.isArray()) {
        for (const QJsonValue &dir : dirs.toArray()) {
            if (!dir.isString())
                return fail(error, QStringLiteral("a folder is not a string"));
            listing->dirs.append(dir.toString());
        }
    } else if (!absent(dirs)) {
        return fail(error, QStringLiteral("\"dirs\" is not a list"));
    }

    const QJsonValue files = object.value(QLatin1String("files"));
    if (files.isArray()) {
        for (const QJsonValue &value : files.toArray()) {
            if (!value.isObject())
                return fail(error, QStringLiteral("a file is not an object"));
            const QJsonObject file = value.toObject();
            const QJsonValue name = file.value(QLatin1String("name"));
            const QJsonValue filePath = file.value(QLatin1String("path"));
            const QJsonValue size = file.value(QLatin1String("size"));
            const QJsonValue modified = file.value(QLatin1String("modified"));
            if (!name.isString() || !filePath.isString() || !size.isDouble() || !modified.isDouble())
                return fail(error, QStringLiteral("a file lacks its name, path, size or time"));
            // A negative size would let an empty download pass as complete.
            const auto bytes = toInteger(size, 0);
            if (!bytes)
                return fail(error, QStringLiteral("a file's size is out of range"));
            const auto time = toInteger(modified, -9223372036854775808.0);
            if (!time)
                return fail(error, QStringLiteral("a file's time is out of range"));
            listing->files.append({name.toString(), filePath.toString(), *bytes, *time});
        }
    } else if (!absent(files)) {
        return fail(error, QStringLiteral("\"files\" is not a list"));
    }
    return true;
}

} // namespace

std::optional<FileListing> FileListing::parse(QByteArrayView json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, parseError.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        fail(error, QStringLiteral("not an object"));
        return std::nullopt;
    }
    FileListing listing;
    if (!readListing(doc.object(), &listing, error))
        return std::nullopt;
    return listing;
}

} // namespace tw
