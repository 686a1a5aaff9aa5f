#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace tw::discovery {

// The responder's port on the desktop.
inline constexpr quint16 port = 52004;
// The probe is exactly these 11 bytes: no terminator, no line end.
inline const QByteArray probe = QByteArrayLiteral("TW_DISCOVER");
inline const QString replyPrefix = QStringLiteral("TW_SERVER:");

// True only for the exact probe bytes (case-sensitive, nothing trimmed).
bool isProbe(const QByteArray &payload);

// The reply object as compact JSON with its keys in the fixed order name,
// platform, port, version, running (QJsonObject would sort them).
QString replyJson(const QString &name, const QString &platform, int controlPort, bool running);
// "TW_SERVER:" + replyJson, UTF-8 encoded.
QByteArray replyDatagram(const QString &name, const QString &platform, int controlPort, bool running);

enum class ReplyParse {
    notReply,  // valid UTF-8 not starting with "TW_SERVER:": ignored without a word
    malformed, // not UTF-8, or a reply whose rest is not a JSON object (*error says why)
    ok,
};
// Phone side: splits one received datagram into the reply object.
ReplyParse parseReply(const QByteArray &datagram, QJsonObject *object, QString *error = nullptr);

// This machine's operating system as the reply names it: "macos", "linux",
// "windows", or the kernel type in lower case.
QString localPlatform();

} // namespace tw::discovery
