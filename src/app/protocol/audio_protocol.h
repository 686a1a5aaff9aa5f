#pragma once

#include <QByteArray>
#include <QString>

namespace tw::audio {

// The desktop's audio stream port.
inline constexpr quint16 streamPort = 52003;
// The only format the desktop produces.
inline constexpr int defaultSampleRate = 16000;
inline constexpr int defaultChannels = 1;
// An unfinished request header longer than this drops the connection.
inline constexpr int maxRequestHeaderBytes = 16 * 1024;

// What the server does with a connection's collected request bytes.
enum class RequestKind { incomplete, status, stream };

struct RequestClassification {
    RequestKind kind = RequestKind::incomplete;
    QString firstLine; // the text before the first CR LF, when complete
};

// Classifies the collected request: incomplete until "\r\n\r\n" arrives;
// then "/status" anywhere in the first line asks for the status, anything
// else for the audio stream.
RequestClassification classifyRequest(const QByteArray &buffer);

// The phone's request, byte for byte.
QByteArray streamRequest(const QString &host);

// "audio/L16;rate=16000;channels=1".
QString audioContentType(int sampleRate, int channels);

// The response header that starts an audio stream.
QByteArray audioResponseHeader(int sampleRate, int channels, bool lowLatency);

// The compact JSON status body and the whole status response.
QByteArray statusBody(int clients, qint64 chunks, qint64 bytes, bool ffmpeg);
QByteArray statusResponse(int clients, qint64 chunks, qint64 bytes, bool ffmpeg);

// What the phone reads from a response header.
struct StreamHeader {
    int sampleRate = defaultSampleRate;
    int channels = defaultChannels;
    QString profile = QStringLiteral("quality"); // the word as sent
    bool lowLatency = false;
};

// Reads rate, channels and profile from the collected text (header and
// whatever arrived behind it), case-insensitively, with the defaults
// 16000, 1 and quality.
StreamHeader parseStreamHeader(const QString &text);

// Collects a response header over several reads. feed() returns true once
// the blank line has arrived; header() is then valid and body() holds the
// bytes that followed the blank line in that read (the first PCM bytes).
class StreamHeaderReader {
public:
    bool feed(const QByteArray &bytes);
    bool isComplete() const { return m_complete; }
    const StreamHeader &header() const { return m_header; }
    QByteArray takeBody();
    int collectedBytes() const { return int(m_collected.size()); }

private:
    QByteArray m_collected;
    QByteArray m_body;
    StreamHeader m_header;
    bool m_complete = false;
};

} // namespace tw::audio
