/*
 * Checks a decoded discovery reply and turns it into a DiscoveredServer record. Each known member
 * may be absent or null; when present it must have the expected JSON type, otherwise fromJson
 * returns nullopt and names the key and the type it had. Absent members get defaults, and the
 * sender's address comes from the caller, not the payload.
 */
#include "models/discovered_server.h"

#include <QJsonValue>
#include <cmath>

namespace tw {

namespace {

// This is the type's wording in the mismatch message; undefined and null both read "null".
QString typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("null");
    }
}

bool absent(const QJsonValue &v)
{
    return v.isUndefined() || v.isNull();
}

bool isInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d);
}

} // namespace

std::optional<DiscoveredServer> DiscoveredServer::fromJson(const QJsonObject &json, const QString &address,
                                                           const QDateTime &lastSeen, QString *error)
{
    // The reason is written only when the caller passed an error pointer; the result is nullopt
    // either way.
    auto mismatch = [error](const QString &key, const QJsonValue &v, const QString &expected) {
        if (error)
            *error = QStringLiteral("type mismatch: \"%1\" is %2, expected %3").arg(key, typeName(v), expected);
        return std::nullopt;
    };

    const QJsonValue name = json.value(QLatin1String("name"));
    const QJsonValue platform = json.value(QLatin1String("platform"));
    const QJsonValue running = json.value(QLatin1String("running"));
    const QJsonValue port = json.value(QLatin1String("port"));
    const QJsonValue version = json.value(QLatin1String("version"));

    // The checks run in this order, so when several members are wrong, the first in this order is
    // the one reported.
    if (!absent(name) && !name.isString())
        return mismatch(QStringLiteral("name"), name, QStringLiteral("a string"));
    if (!absent(platform) && !platform.isString())
        return mismatch(QStringLiteral("platform"), platform, QStringLiteral("a string"));
    if (!absent(running) && !running.isBool())
        return mismatch(QStringLiteral("running"), running, QStringLiteral("a boolean"));
    if (!absent(port) && !isInteger(port))
        return mismatch(QStringLiteral("port"), port, QStringLiteral("an integer"));
    if (!absent(version) && !version.isString())
        return mismatch(QStringLiteral("version"), version, QStringLiteral("a string"));

    DiscoveredServer s;
    // The key keeps the received value as text, so a nameless reply is "null@…".
    s.id = (name.isString() ? name.toString() : QStringLiteral("null")) + QLatin1Char('@') + address;
    // A null name counts as missing, the same as an absent one.
    s.name = name.isString() ? name.toString() : QStringLiteral("Tarnwick");
    s.address = address;
    s.platform = platform.isString() ? platform.toString() : QStringLiteral("unknown");
    // An absent or null running member counts as true.
    s.running = running.isBool() ? running.toBool() : true;
    s.lastSeen = lastSeen;
    return s;
}

} // namespace tw
