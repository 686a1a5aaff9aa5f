#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace tw {

// Control connection words (TCP 52001).
namespace control {
inline constexpr quint16 controlPort = 52001;
inline constexpr quint16 eventPort = 52002;
inline const QString hello = QStringLiteral("TW_HELLO:");
inline const QString helloV1 = QStringLiteral("TW_HELLO:1");
inline const QString ok = QStringLiteral("TW_OK:");
inline const QString bye = QStringLiteral("TW_BYE");
} // namespace control

// The phone's packet builders; each returns one datagram's text.
struct TWProtocol {
    static QString movePacket(double dx, double dy);
    static QString scrollPacket(double dx, double dy);
    static QString scrollEndPacket(double vx, double vy);
    static QString clickPacket(const QString &button);
    static QString zoomPacket(double delta);
    static QString keyPacket(const QString &key, const QStringList &modifiers = {});

    static inline const QString buttonDownPacket = QStringLiteral(R"({"t":"d","btn":"left"})");
    static inline const QString buttonUpPacket = QStringLiteral(R"({"t":"u","btn":"left"})");
    static inline const QString shiftDownPacket = QStringLiteral(R"({"t":"kd","key":"shift"})");
    static inline const QString shiftUpPacket = QStringLiteral(R"({"t":"ku","key":"shift"})");

    // Fixed-point with exactly `decimals` digits, no exponent.
    static QString fixed(double v, int decimals);
};

// One decoded input event on the desktop: what kind it is and the payload
// that kind carries. The wire's one-letter kinds are read and written only in
// input_protocol.cpp; everything past the decoder works on this value.
class MouseEvent {
public:
    enum class Kind : quint8 {
        move,
        scroll,
        scrollEnd,
        click,
        buttonDown,
        buttonUp,
        zoom,
        keyPress,
        keyDown,
        keyUp,
        // A kind this desktop does not know (a newer phone): counted as
        // received data, then ignored.
        other,
    };

    // move and scroll: relative amounts; scrollEnd: the fling's velocity.
    struct Motion {
        double dx = 0;
        double dy = 0;
        friend bool operator==(const Motion &, const Motion &) = default;
    };
    // click, buttonDown, buttonUp: "left" when the datagram names none.
    struct Button {
        QString btn;
        friend bool operator==(const Button &, const Button &) = default;
    };
    // zoom: the pinch step, positive to zoom in.
    struct Pinch {
        double delta = 0;
        friend bool operator==(const Pinch &, const Pinch &) = default;
    };
    // keyPress, keyDown, keyUp: "" when the datagram names none; the
    // modifiers only travel with keyPress.
    struct Key {
        QString key;
        QStringList mod;
        friend bool operator==(const Key &, const Key &) = default;
    };

    MouseEvent() = default; // of kind other

    static MouseEvent move(double dx, double dy);
    static MouseEvent scroll(double dx, double dy);
    static MouseEvent scrollEnd(double vx, double vy);
    static MouseEvent click(const QString &button);
    static MouseEvent buttonDown(const QString &button);
    static MouseEvent buttonUp(const QString &button);
    static MouseEvent zoom(double delta);
    static MouseEvent keyPress(const QString &key, const QStringList &modifiers = {});
    static MouseEvent keyDown(const QString &key);
    static MouseEvent keyUp(const QString &key);

    Kind kind() const { return m_kind; }
    // The payload of the event's kind; asking for another kind's payload is
    // a fault (asserted; an empty payload in release builds).
    const Motion &motion() const;
    const Button &button() const;
    const Pinch &pinch() const;
    const Key &key() const;

    // The kind's text on the wire ("m", "kd", …); "" for other.
    static QString wireName(Kind kind);

    // The largest amount (pixels, scroll units, lines per tick, pinch) taken
    // from the wire. A phone sends a few hundred at most per packet, even for
    // a hard fling; anything past this is a fault or an attack, and a single
    // huge value would pin the pointer or scroll for minutes.
    static constexpr double maxAmount = 1e5;

    // Builds the event from a decoded object; a missing kind or a member of
    // the wrong type is an error (nullopt, with the reason in *error).
    static std::optional<MouseEvent> fromJson(const QJsonObject &object, QString *error = nullptr);
    // The whole receive-side decoding of one datagram: strict UTF-8, JSON, an
    // object, then fromJson.
    static std::optional<MouseEvent> decode(const QByteArray &datagram, QString *error = nullptr);

    friend bool operator==(const MouseEvent &, const MouseEvent &) = default;

private:
    using Payload = std::variant<std::monostate, Motion, Button, Pinch, Key>;
    MouseEvent(Kind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind = Kind::other;
    Payload m_payload;
};

} // namespace tw
