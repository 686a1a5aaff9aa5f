/*
 * Stateless helpers for the transfer wire format. They cut request lines off a receive buffer,
 * read decimal sizes and exit codes, and derive parent and joined paths. They also check and cut
 * down names, build the home reply, download header, start line and command trailer, and encode
 * names as padded base64url. Builders and readers come in pairs (homeReply with parseHomeReply,
 * trailer with endMarker and parseExitCode), so a change to one wire form must be matched in its
 * partner. Only takeLine changes its argument; nothing keeps state between calls.
 */
#include "protocol/transfer.h"

#include "core/utf8.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

namespace tw {

namespace transfer {

TakenLine takeLine(QByteArray &buffer, qsizetype maxLine)
{
    TakenLine taken;
    // On needMore or tooLong the buffer is left as it was; only a complete line is removed,
    // together with its line feed. Example: "ab\ncd" yields "ab" and leaves "cd".
    const qsizetype lf = buffer.indexOf('\n');
    if (lf < 0) {
        taken.status = buffer.size() > maxLine ? LineStatus::tooLong : LineStatus::needMore;
        return taken;
    }
    // lf is the line's length without its feed, so a line of exactly maxLine bytes is still
    // accepted.
    if (lf > maxLine) {
        taken.status = LineStatus::tooLong;
        return taken;
    }
    taken.status = LineStatus::line;
    taken.line = buffer.left(lf);
    buffer.remove(0, lf + 1);
    return taken;
}

std::optional<qint64> parseSize(QByteArrayView line)
{
    const QByteArray text = line.toByteArray().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // The overflow check comes before multiplying: value * 10 + digit fits exactly when value
        // is at most (max - digit) / 10, so a 20-digit number is refused instead of wrapping.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QString parentPath(const QString &path)
{
    qsizetype end = path.size();
    // Trailing slashes are dropped but never the first character, so "/" and "///" both trim to
    // "/".
    while (end > 1 && path[end - 1] == QLatin1Char('/'))
        --end;
    const QString trimmed = path.left(end);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    qsizetype parentEnd = slash;
    // Repeated slashes before the last component are skipped: "/a//b" gives "/a", and "//a"
    // reaches 0 and gives "/".
    while (parentEnd > 0 && trimmed[parentEnd - 1] == QLatin1Char('/'))
        --parentEnd;
    if (parentEnd == 0)
        return QStringLiteral("/");
    return trimmed.left(parentEnd);
}

QString joinPath(const QString &folder, const QString &name)
{
    // An empty folder gives "/" followed by name.
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

std::optional<QString> cleanName(const QString &name)
{
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    const QString base = TWTransfer::baseName(name);
    // "a/.." would otherwise name the parent folder itself.
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        return std::nullopt;
    return base;
}

QString nameProblem(const QString &name)
{
    // Checks run in this order and the first problem found is the one reported.
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("A name cannot contain \"/\".");
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("A name cannot contain \"\\\".");
    if (name.contains(QChar(0)))
        return QStringLiteral("A name cannot contain a NUL character.");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("A name cannot be \".\" or \"..\".");
    return {};
}

QByteArray homeReply(const QString &path)
{
    QJsonObject object;
    object.insert(QStringLiteral("path"), path);
    return QByteArray(okPrefix) + QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QString> parseHomeReply(const QString &line)
{
    if (!line.startsWith(QLatin1String(okPrefix)))
        return std::nullopt;
    // mid(3) skips the three characters of okPrefix checked above.
    const QJsonDocument doc = QJsonDocument::fromJson(line.mid(3).toUtf8());
    const QJsonValue path = doc.object().value(QStringLiteral("path"));
    if (!doc.isObject() || !path.isString() || !path.toString().startsWith(QLatin1Char('/')))
        return std::nullopt;
    return path.toString();
}

QByteArray downloadHeader(qint64 size)
{
    return QByteArray("OK:{\"size\":") + QByteArray::number(size) + "}\n";
}

QByteArray startLine(const QByteArray &token)
{
    return QByteArray(startPrefix) + token + '\n';
}

QByteArray endMarker(const QByteArray &token)
{
    return QByteArray(endPrefix) + token;
}

QByteArray trailer(const QByteArray &token, int exitCode)
{
    // Example with token "abcd1234" and exit code 0: "\nTW_END:abcd1234EXIT:0\n".
    return endMarker(token) + exitPrefix + QByteArray::number(exitCode) + '\n';
}

int parseExitCode(const QString &text)
{
    bool ok = false;
    const int code = text.trimmed().toInt(&ok);
    // " 3 " gives 3; empty or non-numeric text gives -1.
    return ok ? code : -1;
}

} // namespace transfer

namespace TWTransfer {

QString encodeName(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

std::optional<QString> decodeName(QByteArrayView line)
{
    const qsizetype n = line.size();
    // Padding is required, so a length that is not a multiple of 4 is refused before any decoding.
    if (n % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    // At most two trailing "=" count as padding; any other "=" fails the alphabet check below, as
    // do standard base64's "+" and "/".
    while (padding < 2 && padding < n && line[n - 1 - padding] == '=')
        ++padding;
    for (qsizetype i = 0; i < n - padding; ++i) {
        const char c = line[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
                        || c == '-' || c == '_';
        if (!ok)
            return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        line.toByteArray(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // The decoded bytes must also be well-formed UTF-8 for the name to be accepted.
    return decodeUtf8Strict(*decoded);
}

QString baseName(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

QString displayName(const QString &path)
{
    qsizetype end = path.size();
    // A path made only of separators, such as "/" or "\\", is returned unchanged; otherwise
    // "/a/b/" gives "b".
    while (end > 0 && (path[end - 1] == QLatin1Char('/') || path[end - 1] == QLatin1Char('\\')))
        --end;
    if (end == 0)
        return path;
    return baseName(path.left(end));
}

} // namespace TWTransfer

} // namespace tw
