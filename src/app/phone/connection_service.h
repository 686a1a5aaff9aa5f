#pragma once

#include "protocol/input_protocol.h"
#include "gesture/input_sender.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;
class PreferencesStore;
namespace detail {
class ControlLink;
}

enum class ConnectionState { disconnected, connecting, connected, error };
// "ConnectionState." followed by the name, as the log prints it.
QString toString(ConnectionState state);

// The phone's one link to a desktop: TCP control connection with the hello
// handshake, then one UDP datagram per input event. Never throws; failures
// become ConnectionState::error with errorMessage.
class ConnectionService : public QObject, public InputSender {
    Q_OBJECT
public:
    struct Options {
        quint16 controlPort = control::controlPort;
        quint16 eventPort = control::eventPort;
        Clock *clock = nullptr;               // the system clock when null
        PreferencesStore *preferences = nullptr; // where sound_enabled is read; process-wide when null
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

    // Connects and performs the handshake; true when connected. A newer
    // connect() (or disconnect()/dispose()) supersedes one still running: the
    // older one releases its own sockets and its result changes nothing.
    QCoro::Task<bool> connect(QString ip);
    // Says "TW_BYE", cleans up, stops sound, ends in disconnected.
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
        enum Kind { none, superseded, timeout, socket, other } kind = none;
        QString text;
        QString where;
    };
    QCoro::Task<Failure> _handshake(detail::ControlLink *link);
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
    // The current attempt's or connection's resources.
    detail::ControlLink *m_link = nullptr;
    quint64 m_attempt = 0;
};

} // namespace tw
