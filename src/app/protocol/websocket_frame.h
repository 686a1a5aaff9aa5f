#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace tw {

// WebSocket framing (RFC 6455) as the web remote's server speaks it: frames
// from a browser are read with every rule a server must enforce (masked,
// no reserved bits, short unfragmented control frames, bounded messages,
// valid UTF-8 in text), frames to a browser are written unmasked.
namespace websocket {

enum class Opcode : quint8 { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes the reader and the server use.
constexpr quint16 closeNormal = 1000;
constexpr quint16 closeGoingAway = 1001;
constexpr quint16 closeProtocolError = 1002;
constexpr quint16 closeUnsupportedData = 1003;
constexpr quint16 closeInvalidData = 1007;
constexpr quint16 closePolicyViolation = 1008;
constexpr quint16 closeTooBig = 1009;

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
QByteArray acceptKey(QByteArrayView clientKey);
// A key is the base64 of 16 bytes.
bool isValidClientKey(QByteArrayView clientKey);

// One whole frame. A client's frames carry a mask key; a server's do not.
QByteArray encodeFrame(Opcode opcode, QByteArrayView payload, bool fin = true,
                       std::optional<quint32> maskKey = std::nullopt);
// A close frame's payload: the code, then the reason cut to fit 125 bytes.
QByteArray closePayload(quint16 code, QByteArrayView reason = {});

// Reads a browser's byte stream into messages and control frames. Fed bytes
// as they come; next() gives what is complete. After an error it stays
// failed and ignores further bytes. Holds at most one unfinished frame and
// one unfinished message, each capped by maxMessageBytes.
class FrameReader {
public:
    enum class Kind { none, text, binary, ping, pong, close, error };
    struct Event {
        Kind kind = Kind::none;
        QByteArray payload; // the message, the ping/pong data, or the close reason
        quint16 code = 0;   // close: the peer's code (1005 when it gave none); error: the code to close with
        QString error;      // error: why
    };

    explicit FrameReader(qsizetype maxMessageBytes);

    void feed(QByteArrayView bytes);
    // The next event; Kind::none when more bytes are needed (or after an error was given).
    Event next();

    bool failed() const { return m_failed; }
    // Bytes held, unfinished frame and message together.
    qsizetype buffered() const { return m_buffer.size() - m_pos + m_message.size(); }

private:
    Event fail(quint16 code, const QString &why);
    void end();

    qsizetype m_max;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    QByteArray m_message;
    Opcode m_messageOpcode = Opcode::continuation; // continuation: no message under way
    bool m_failed = false;
};

} // namespace websocket
} // namespace tw
