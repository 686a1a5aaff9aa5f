/*
 * Encodes and decodes the line-delimited JSON messages of the secure control connection, and
 * splits a byte stream into them. encode writes one compact object per message variant. decodeLine
 * validates a line field by field into the matching variant. LineReader buffers incoming bytes,
 * cuts them at '\n' and passes each line to decodeLine, and a single oversized or malformed line
 * leaves it failed for good.
 */
#include "protocol/secure_control.h"

#include "core/utf8.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tw::secure {

namespace {
// Nonces, commitments and session keys must each decode to exactly this many bytes; bytesField
// rejects any other length.
constexpr int kNonceBytes = 32;
constexpr int kCommitmentBytes = 32;
constexpr int kKeyBytes = 32;

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> bytesField(const QJsonObject &o, const char *name, int size, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isString()) {
        *error = QStringLiteral("\"%1\" missing").arg(QLatin1String(name));
        return std::nullopt;
    }
    // Strict decoding refuses characters outside the base64 alphabet. With a size of 32, a padded
    // 44-character string is accepted, while one that decodes to 31 or 33 bytes is not.
    const auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size) {
        *error = QStringLiteral("\"%1\" is not %2 bytes of base64").arg(QLatin1String(name)).arg(size);
        return std::nullopt;
    }
    return decoded.decoded;
}

std::optional<QString> nameField(const QJsonObject &o, QString *error)
{
    const QJsonValue v = o.value(QLatin1String("name"));
    if (!v.isString()) {
        *error = QStringLiteral("\"name\" missing");
        return std::nullopt;
    }
    // Trimmed first, so surrounding spaces neither count toward maxNameChars nor survive; the
    // length is counted in UTF-16 code units.
    const QString name = v.toString().trimmed();
    if (name.size() > maxNameChars) {
        *error = QStringLiteral("\"name\" longer than %1 characters").arg(maxNameChars);
        return std::nullopt;
    }
    // Shown in dialogs and lists: no line breaks or other control characters.
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            *error = QStringLiteral("\"name\" holds control characters");
            return std::nullopt;
        }
    }
    return name;
}
} // namespace

QByteArray encode(const Message &message)
{
    QJsonObject o;
    // The final else covers Bye, the only alternative left among the six the variant holds.
    if (const auto *m = std::get_if<Hello>(&message)) {
        o = {{"t", "hello"}, {"v", protocolVersion}, {"name", m->name}, {"pinned", m->pinned},
             {"commit", b64(m->commitment)}};
    } else if (const auto *m = std::get_if<Ok>(&message)) {
        o = {{"t", "ok"}, {"name", m->name}, {"key", b64(m->sessionKey)}};
    } else if (const auto *m = std::get_if<Pair>(&message)) {
        o = {{"t", "pair"}, {"nonce", b64(m->nonce)}};
    } else if (const auto *m = std::get_if<Reveal>(&message)) {
        o = {{"t", "reveal"}, {"nonce", b64(m->nonce)}};
    } else if (std::holds_alternative<Denied>(message)) {
        o = {{"t", "denied"}};
    } else {
        o = {{"t", "bye"}};
    }
    // Compact output has no internal line breaks, so the appended '\n' is the only one and the
    // reader can split on it.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Message> decodeLine(const QByteArray &line, QString *error)
{
    QString why;
    if (!decodeUtf8Strict(line)) {
        *error = QStringLiteral("not UTF-8");
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    const QString t = o.value(QLatin1String("t")).toString();
    std::optional<Message> out;
    if (t == QLatin1String("hello")) {
        // toInt(-1) turns a missing or non-numeric v into -1, so it can never equal
        // protocolVersion.
        if (o.value(QLatin1String("v")).toInt(-1) != protocolVersion) {
            *error = QStringLiteral("hello of another version");
            return std::nullopt;
        }
        const auto name = nameField(o, &why);
        // The name is checked before the commitment, so why holds the first field that failed.
        // pinned defaults to false when it is absent or not a boolean.
        const auto commit = name ? bytesField(o, "commit", kCommitmentBytes, &why) : std::nullopt;
        if (commit)
            out = Hello{*name, o.value(QLatin1String("pinned")).toBool(false), *commit};
    } else if (t == QLatin1String("ok")) {
        const auto name = nameField(o, &why);
        const auto key = name ? bytesField(o, "key", kKeyBytes, &why) : std::nullopt;
        if (key)
            out = Ok{*name, *key};
    } else if (t == QLatin1String("pair")) {
        if (const auto nonce = bytesField(o, "nonce", kNonceBytes, &why))
            out = Pair{*nonce};
    } else if (t == QLatin1String("reveal")) {
        if (const auto nonce = bytesField(o, "nonce", kNonceBytes, &why))
            out = Reveal{*nonce};
    } else if (t == QLatin1String("denied")) {
        out = Denied{};
    } else if (t == QLatin1String("bye")) {
        out = Bye{};
    } else {
        // A missing or non-string t reads as empty text and gets its own reason.
        why = t.isEmpty() ? QStringLiteral("no \"t\"") : QStringLiteral("unknown \"t\"");
    }
    if (!out)
        *error = why;
    return out;
}

LineReader::Status LineReader::next(Message *out, QString *error)
{
    // Failure is sticky: after one bad line every later call errors, even when good lines follow
    // in the buffer.
    if (m_failed) {
        *error = QStringLiteral("stream already failed");
        return Status::error;
    }
    const qsizetype end = m_buffer.indexOf('\n');
    if (end < 0) {
        // With no newline in the buffer, the stream is ended at the next call once more than
        // maxLineBytes are held, so a peer that never sends '\n' is cut off.
        if (m_buffer.size() > maxLineBytes) {
            m_failed = true;
            *error = QStringLiteral("line longer than %1 bytes").arg(maxLineBytes);
            return Status::error;
        }
        return Status::needMore;
    }
    // A line of exactly maxLineBytes bytes is allowed, while 4097 bytes before the '\n' are
    // refused.
    if (end > maxLineBytes) {
        m_failed = true;
        *error = QStringLiteral("line longer than %1 bytes").arg(maxLineBytes);
        return Status::error;
    }
    const QByteArray line = m_buffer.left(end);
    // The line and its '\n' leave the buffer before decoding, so the next call starts at the
    // following line.
    m_buffer.remove(0, end + 1);
    std::optional<Message> message = decodeLine(line, error);
    if (!message) {
        m_failed = true;
        return Status::error;
    }
    *out = std::move(*message);
    return Status::message;
}

} // namespace tw::secure
