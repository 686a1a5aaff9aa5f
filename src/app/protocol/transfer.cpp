#include "protocol/transfer.h"

#include <QStringDecoder>
#include <limits>

namespace tw {

namespace transfer {

TakenLine takeLine(QByteArray &buffer, qsizetype maxLine)
{
    TakenLine taken;
    const qsizetype lf = buffer.indexOf('\n');
    if (lf < 0) {
        taken.status = buffer.size() > maxLine ? LineStatus::tooLong : LineStatus::needMore;
        return taken;
    }
    if (lf > maxLine) {
        taken.status = LineStatus::tooLong;
        return taken;
    }
    taken.status = LineStatus::line;
    taken.line = buffer.left(lf);
    buffer.remove(0, lf + 1);
    return taken;
}

namespace {

bool isCont(uchar b)
{
    return (b & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts, 0 for a byte that starts none.
int sequenceLength(uchar lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether second may follow lead (the ranges that rule out overlong forms,
// surrogates and code points past U+10FFFF).
bool secondOk(uchar lead, uchar second)
{
    switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return isCont(second);
    }
}

// How many bytes from i on form a well-formed prefix of one sequence
// (at most its full length), 0 when the byte at i starts none.
int validPrefix(QByteArrayView bytes, qsizetype i, int *needed)
{
    const auto lead = uchar(bytes[i]);
    const int len = sequenceLength(lead);
    *needed = len;
    if (len == 0)
        return 0;
    int have = 1;
    for (; have < len && i + have < bytes.size(); ++have) {
        const auto b = uchar(bytes[i + have]);
        if (have == 1 ? !secondOk(lead, b) : !isCont(b))
            break;
    }
    return have;
}

} // namespace

qsizetype utf8ErrorOffset(QByteArrayView bytes)
{
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        if (uchar(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int needed = 0;
        const int have = validPrefix(bytes, i, &needed);
        if (needed == 0 || have < needed)
            return i;
        i += needed;
    }
    return -1;
}

int utf8IncompleteTail(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype i = std::max<qsizetype>(0, n - 3); i < n; ++i) {
        int needed = 0;
        const int have = validPrefix(bytes, i, &needed);
        if (needed > 1 && have == n - i && have < needed)
            return int(have);
    }
    return 0;
}

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes)
{
    if (utf8ErrorOffset(bytes) >= 0)
        return std::nullopt;
    return decodeUtf8(bytes);
}

QString decodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom
                                                     | QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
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
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QString parentPath(const QString &path)
{
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == QLatin1Char('/'))
        --end;
    const QString trimmed = path.left(end);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    qsizetype parentEnd = slash;
    while (parentEnd > 0 && trimmed[parentEnd - 1] == QLatin1Char('/'))
        --parentEnd;
    if (parentEnd == 0)
        return QStringLiteral("/");
    return trimmed.left(parentEnd);
}

QString joinPath(const QString &folder, const QString &name)
{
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
    return endMarker(token) + exitPrefix + QByteArray::number(exitCode) + '\n';
}

int parseExitCode(const QString &text)
{
    bool ok = false;
    const int code = text.trimmed().toInt(&ok);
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
    if (n % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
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
    return transfer::decodeUtf8Strict(*decoded);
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
    while (end > 0 && (path[end - 1] == QLatin1Char('/') || path[end - 1] == QLatin1Char('\\')))
        --end;
    if (end == 0)
        return path;
    return baseName(path.left(end));
}

} // namespace TWTransfer

} // namespace tw
