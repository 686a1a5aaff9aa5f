#pragma once

// Version 2 of the control connection, spoken inside TLS on the control port.
// One JSON object per line ('\n'), each at most maxLineBytes:
//   phone   {"t":"hello","v":2,"name":N,"pinned":B,"commit":C}
//   desktop {"t":"ok","name":N,"key":K}      admitted; K seals the input datagrams
//           {"t":"pair","nonce":D}           the person at the desktop decides
//   phone   {"t":"reveal","nonce":P}         P must match the commitment C
//   desktop {"t":"denied"}                   then closes
//   phone   {"t":"bye"}
// Binary values are base64 (standard alphabet). "pinned" says the phone
// already knows the desktop's key; without it the desktop shows the code.

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

namespace tw::secure {

inline constexpr int protocolVersion = 2;
inline constexpr int maxLineBytes = 4096;
inline constexpr int maxNameChars = 64;

struct Hello {
    QString name;
    bool pinned = false;
    QByteArray commitment;
};
struct Ok {
    QString name;
    QByteArray sessionKey;
};
struct Pair {
    QByteArray nonce;
};
struct Reveal {
    QByteArray nonce;
};
struct Denied {};
struct Bye {};

using Message = std::variant<Hello, Ok, Pair, Reveal, Denied, Bye>;

// Each ends with '\n'.
QByteArray encode(const Message &message);

// Splits a control stream into messages. Fed bytes as they come.
class LineReader {
public:
    enum class Status { needMore, message, error };
    // Appends data; then call next() until it stops saying message.
    void feed(const QByteArray &data) { m_buffer += data; }
    // On message, *out holds it; on error, *error says why, and the stream is
    // beyond repair (the caller closes the connection).
    Status next(Message *out, QString *error);
    qsizetype buffered() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    bool m_failed = false;
};

// One line without its '\n'; nullopt with a reason for anything malformed:
// not UTF-8 JSON, no or unknown "t", a wrong-sized nonce, commitment or key,
// a name longer than maxNameChars, or a hello of another version.
std::optional<Message> decodeLine(const QByteArray &line, QString *error);

} // namespace tw::secure
