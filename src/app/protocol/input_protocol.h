#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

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

// One decoded input event on the desktop.
struct MouseEvent {
    QString t;
    double dx = 0;
    double dy = 0;
    double delta = 0;
    std::optional<QString> btn;
    std::optional<QString> key;
    QStringList mod;

    // The largest amount (pixels, scroll units, lines per tick, pinch) taken
    // from the wire. A phone sends a few hundred at most per packet, even for
    // a hard fling; anything past this is a fault or an attack, and a single
    // huge value would pin the pointer or scroll for minutes.
    static constexpr double maxAmount = 1e5;

    // Builds the event from a decoded object; a missing "t" or a member of the
    // wrong type is an error (nullopt, with the reason in *error).
    static std::optional<MouseEvent> fromJson(const QJsonObject &object, QString *error = nullptr);
    // The whole receive-side decoding of one datagram: strict UTF-8, JSON, an
    // object, then fromJson.
    static std::optional<MouseEvent> decode(const QByteArray &datagram, QString *error = nullptr);
};

} // namespace tw
