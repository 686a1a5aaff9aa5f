#pragma once

#include "protocol/input_protocol.h"
#include "gesture/input_sender.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;
class Identity;
class PreferencesStore;
namespace detail {
class ControlLink;
}

// pairing: the desktop's person is asked to allow this phone; the phone shows
// the code they compare and is not a live trackpad yet.
enum class ConnectionState { disconnected, connecting, connected, error, pairing };
// "ConnectionState." followed by the name, as the log prints it.
QString toString(ConnectionState state);

// The phone's one link to a desktop: a TLS control connection (version 2 of
// the control protocol only, so nobody in the middle can talk it down to plain
// text), pairing with a code when the desktop is not yet pinned, then one
// sealed UDP datagram per input event. Never throws; failures become
// ConnectionState::error with errorMessage.
class ConnectionService : public QObject, public InputSender {
    Q_OBJECT
public:
    struct Options {
        quint16 controlPort = control::controlPort;
        quint16 eventPort = control::eventPort;
        Clock *clock = nullptr;               // the system clock when null
        PreferencesStore *preferences = nullptr; // sound_enabled and the paired desktops; process-wide when null
        const Identity *identity = nullptr;      // this phone's key; Identity::process() when null
        QString deviceName;                      // what the desktop shows; the host name when empty
    };

    static constexpr int connectTimeoutMs = 5000;
    static constexpr int replyTimeoutMs = 5000;
    // The control connection carries nothing while connected, so a silent
    // network loss would go unnoticed: kernel keep-alive probes after 1 s of
    // silence, one a second, end it after about 3 s without an answer.
    static constexpr int keepAliveIdleSeconds = 1;
    static constexpr int keepAliveIntervalSeconds = 1;
    static constexpr int keepAliveProbes = 2;
    static constexpr int unacknowledgedLimitMs = 3000;

    explicit ConnectionService(QObject *parent = nullptr);
    explicit ConnectionService(Options options, QObject *parent = nullptr);
    ~ConnectionService() override;

    ConnectionState state() const { return m_state; }
    QString serverName() const { return m_serverName; }
    QString serverIp() const { return m_serverIp; }
    // The system the desktop reported in discovery ("windows", "macos",
    // "linux", …), "unknown" when it was not found that way. Kept across
    // connects; the screen that connects sets it.
    QString serverPlatform() const { return m_serverPlatform; }
    void setServerPlatform(const QString &platform) { m_serverPlatform = platform; }
    // The connected desktop's key id (TLS peers are checked against it);
    // empty while not connected.
    QByteArray serverKeyId() const { return m_serverKeyId; }
    QString errorMessage() const { return m_errorMessage; }
    // While pairing: the six digits both screens show, and the desktop's name
    // when this phone knows one for its address (else empty).
    QString pairingCode() const { return m_pairingCode; }
    QString pairingDesktopName() const { return m_pairingDesktopName; }
    // The address being connected to or paired with (serverIp is set only once admitted).
    QString targetIp() const { return m_targetIp; }
    // The desktop reached at this address had been paired under another key.
    bool desktopKeyChanged() const { return m_keyChanged; }

    // Connects and performs the handshake; true when connected. A newer
    // connect() (or disconnect()/dispose()) supersedes one still running: the
    // older one releases its own sockets and its result changes nothing.
    QCoro::Task<bool> connect(QString ip);
    // Says goodbye (Bye), cleans up, stops sound, ends in disconnected. While
    // pairing it is the user's cancel.
    QCoro::Task<> disconnect();
    // Starts the clean-up and drops every listener of changed().
    void dispose();

    // Fire-and-forget event sends; dropped silently while there is no event
    // socket or no server address.
    void sendMove(double dx, double dy) override;
    void sendClick(const QString &button) override;
    void sendButtonDown() override;
    void sendButtonUp() override;
    void sendScroll(double dx, double dy) override;
    void sendScrollEnd(double vx, double vy) override;
    void sendZoom(double delta) override;
    void sendKey(const QString &key, const QStringList &modifiers = {});
    void sendKeyDown();
    void sendKeyUp();
    // Sends one prepared packet text to the server's event port.
    void _sendUDP(const QString &text);

    // The local port of the event socket, 0 when there is none.
    quint16 eventLocalPort() const;

signals:
    // After every state change, and at no other time.
    void changed();

private:
    friend class detail::ControlLink;

    struct Failure {
        enum Kind { none, superseded, timeout, socket, denied, other } kind = none;
        QString text;
        QString where;
    };
    QCoro::Task<Failure> _handshake(detail::ControlLink *link);
    QCoro::Task<Failure> _pair(detail::ControlLink *link, QByteArray desktopNonce, QByteArray phoneNonce);
    Failure _admit(detail::ControlLink *link, const QString &name, const QByteArray &sessionKey);
    void _clearPairing();
    static Failure _badResponse(const QString &what);
    void _supersede();
    void _setState(ConnectionState state);
    void _log(const QString &message) const;
    void _cleanup();
    void _onServerDisconnected(detail::ControlLink *link);
    void _onControlData(detail::ControlLink *link);
    void _onControlError(detail::ControlLink *link);
    void _onControlClosed(detail::ControlLink *link);
    bool _isCurrent(quint64 attempt) const { return m_attempt == attempt; }

    Options m_options;
    Clock *m_clock;
    ConnectionState m_state = ConnectionState::disconnected;
    QString m_serverName;
    QString m_errorMessage;
    QString m_serverIp;
    QString m_serverPlatform = QStringLiteral("unknown");
    QByteArray m_serverKeyId;
    QString m_pairingCode;
    QString m_pairingDesktopName;
    QString m_targetIp;
    bool m_keyChanged = false;
    // The current attempt's or connection's resources.
    detail::ControlLink *m_link = nullptr;
    quint64 m_attempt = 0;
};

} // namespace tw
