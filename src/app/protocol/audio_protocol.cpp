/*
 * Builds and reads the small HTTP exchange of the audio stream. The server classifies a client's
 * collected request once its header is complete, then answers with a JSON status response or an
 * open-ended L16 PCM header. The client side feeds its reads to StreamHeaderReader, which waits
 * for the blank line and parses rate, channels and profile from the collected text.
 */
#include "protocol/audio_protocol.h"

#include <QRegularExpression>

namespace tw::audio {

namespace {
const QByteArray crlf = QByteArrayLiteral("\r\n");
const QByteArray blankLine = QByteArrayLiteral("\r\n\r\n");
} // namespace

RequestClassification classifyRequest(const QByteArray &buffer)
{
    RequestClassification out;
    // Until a blank line appears anywhere in the buffer, kind stays incomplete and firstLine
    // empty.
    if (!buffer.contains(blankLine))
        return out;
    // A blank line is present, so a CR LF is found; e.g. "GET /status HTTP/1.1" becomes the first
    // line.
    const qsizetype eol = buffer.indexOf(crlf);
    out.firstLine = QString::fromLatin1(buffer.left(eol));
    // A plain substring test, so "/status" anywhere in the first line, also inside a longer path,
    // means status.
    out.kind = out.firstLine.contains(QLatin1String("/status")) ? RequestKind::status : RequestKind::stream;
    return out;
}

QByteArray streamRequest(const QString &host)
{
    // Characters of host outside Latin-1 become '?'.
    return "GET /audio.pcm HTTP/1.1\r\nHost: " + host.toLatin1() + "\r\n\r\n";
}

QString audioContentType(int sampleRate, int channels)
{
    return QStringLiteral("audio/L16;rate=%1;channels=%2").arg(sampleRate).arg(channels);
}

QByteArray audioResponseHeader(int sampleRate, int channels, bool lowLatency)
{
    QByteArray h;
    h += "HTTP/1.1 200 OK\r\n";
    h += "Content-Type: " + audioContentType(sampleRate, channels).toLatin1() + "\r\n";
    // The profile word here is what parseStreamHeader reads back.
    h += QByteArray("X-TW-Profile: ") + (lowLatency ? "lowlatency" : "quality") + "\r\n";
    h += "Cache-Control: no-cache, no-store\r\n";
    // No Content-Length, so the stream body runs until the connection ends.
    h += "Connection: keep-alive\r\n";
    h += "Access-Control-Allow-Origin: *\r\n";
    h += "\r\n";
    return h;
}

QByteArray statusBody(int clients, qint64 chunks, qint64 bytes, bool ffmpeg)
{
    return "{\"server\":\"running\",\"clients\":" + QByteArray::number(clients)
        + ",\"chunks\":" + QByteArray::number(chunks) + ",\"bytes\":" + QByteArray::number(bytes)
        + ",\"ffmpeg\":" + (ffmpeg ? "true" : "false") + "}";
}

QByteArray statusResponse(int clients, qint64 chunks, qint64 bytes, bool ffmpeg)
{
    const QByteArray body = statusBody(clients, chunks, bytes, ffmpeg);
    // Content-Length is the body's byte count, so the client can read exactly the JSON.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

namespace {
// Returns capture group 1 as an int; no match, or digits too large for an int, give the fallback.
int firstNumber(const QRegularExpression &re, const QString &text, int fallback)
{
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return fallback;
    bool ok = false;
    const int value = m.captured(1).toInt(&ok);
    return ok ? value : fallback;
}
} // namespace

StreamHeader parseStreamHeader(const QString &text)
{
    // The patterns match anywhere in the text, PCM bytes included, so the first occurrence wins.
    static const QRegularExpression rateRe(QStringLiteral("rate=(\\d+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression channelsRe(QStringLiteral("channels=(\\d+)"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression profileRe(QStringLiteral("X-TW-Profile:\\s*(\\w+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    StreamHeader h;
    h.sampleRate = firstNumber(rateRe, text, defaultSampleRate);
    h.channels = firstNumber(channelsRe, text, defaultChannels);
    const QRegularExpressionMatch m = profileRe.match(text);
    if (m.hasMatch())
        h.profile = m.captured(1);
    // The comparison ignores case, e.g. "LowLatency" counts, while profile keeps the word as sent.
    h.lowLatency = h.profile.toLower() == QLatin1String("lowlatency");
    return h;
}

bool StreamHeaderReader::feed(const QByteArray &bytes)
{
    // After completion every read is body: m_collected stops growing and the answer is always
    // true.
    if (m_complete) {
        m_body += bytes;
        return true;
    }
    // Search only where a blank line split over two reads can start.
    const qsizetype from = std::max<qsizetype>(0, m_collected.size() - 3);
    m_collected += bytes;
    const qsizetype end = m_collected.indexOf(blankLine, from);
    if (end < 0)
        return false;
    m_complete = true;
    // The whole collected text, including any bytes after the header, goes to the parser.
    m_header = parseStreamHeader(QString::fromLatin1(m_collected));
    // What followed the blank line in this read becomes the first body bytes.
    m_body = m_collected.mid(end + blankLine.size());
    return true;
}

QByteArray StreamHeaderReader::takeBody()
{
    // The swap hands over the body and leaves m_body empty for the next read.
    QByteArray out;
    out.swap(m_body);
    return out;
}

} // namespace tw::audio
