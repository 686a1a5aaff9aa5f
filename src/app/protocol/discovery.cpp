/*
 * Builds and reads the discovery exchange. A desktop answers only the exact probe bytes, with the
 * reply prefix followed by a JSON object whose keys are written in a fixed order. The phone splits
 * a received datagram back into that object. The platform name in the reply comes from the kernel
 * type Qt reports, mapped to a short lower-case name.
 */
#include "protocol/discovery.h"

#include "core/json_text.h"
#include "core/utf8.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSysInfo>

namespace tw::discovery {

bool isProbe(const QByteArray &payload)
{
    return payload == probe;
}

QString replyJson(const QString &name, const QString &platform, int controlPort, bool running)
{
    // Written by hand: the key order is part of the format.
    return QStringLiteral("{\"name\":") + jsonString(name)
        + QStringLiteral(",\"platform\":") + jsonString(platform)
        + QStringLiteral(",\"port\":") + QString::number(controlPort)
        + QStringLiteral(",\"version\":\"1\",\"running\":")
        + (running ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char('}');
}

QByteArray replyDatagram(const QString &name, const QString &platform, int controlPort, bool running)
{
    return (replyPrefix + replyJson(name, platform, controlPort, running)).toUtf8();
}

ReplyParse parseReply(const QByteArray &datagram, QJsonObject *object, QString *error)
{
    // Records the reason only when the caller passed somewhere to put it, and always yields
    // malformed.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return ReplyParse::malformed;
    };
    // Decoded before the prefix check: undecodable bytes are a parse error
    // whatever they start with.
    const std::optional<QString> text = decodeUtf8Strict(datagram);
    if (!text)
        return fail(QStringLiteral("invalid UTF-8 in datagram"));
    if (!text->startsWith(replyPrefix))
        return ReplyParse::notReply;
    QJsonParseError parseError;
    // Only the text after the prefix reaches the JSON parser, so an array or a number there parses
    // without error and is caught by the object check below.
    const QJsonDocument doc = QJsonDocument::fromJson(text->mid(replyPrefix.size()).toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("bad JSON: ") + parseError.errorString());
    if (!doc.isObject())
        return fail(QStringLiteral("reply is not a JSON object"));
    if (object)
        *object = doc.object();
    return ReplyParse::ok;
}

QString localPlatform()
{
    const QString kernel = QSysInfo::kernelType().toLower();
    if (kernel == QLatin1String("darwin"))
        return QStringLiteral("macos");
    if (kernel == QLatin1String("winnt"))
        return QStringLiteral("windows");
    // Any other kernel keeps its lower-case name, e.g. "linux"; an empty kernel type becomes
    // "unknown".
    return kernel.isEmpty() ? QStringLiteral("unknown") : kernel;
}

} // namespace tw::discovery
