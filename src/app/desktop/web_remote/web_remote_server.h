#pragma once

#include "protocol/input_protocol.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace tw {

class Clock;
class PreferencesStore;
class Timer;
class WebRemoteSession;

// The web remote: serves the trackpad page over plain HTTP and takes its
// WebSocket on the same port. A browser must send the code as its first
// message; only then does it get a gesture engine whose output is injected.
class WebRemoteServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 52007;
    static inline const QString keyCode = QStringLiteral("server_web_remote_code");

    struct Options {
        quint16 port = defaultPort;
        QHostAddress bindAddress = QHostAddress::AnyIPv4;
        PreferencesStore *preferences = nullptr; // the process-wide store when null
        Clock *clock = nullptr;                  // the system clock when null
        // Where the sessions' input goes; MouseController::instance() when empty.
        std::function<void(const MouseEvent &)> dispatchEvent;
        int maxSessions = 4;
        int maxHttpConnections = 16;
        int maxHeaderBytes = 16 * 1024;
        int httpTimeoutMs = 10000;  // a request must be complete by then
        int codeTimeoutMs = 5000;   // an upgraded socket must have sent the code by then
        int pingIntervalMs = 5000;
        int deadAfterMs = 15000;    // nothing heard (not even a pong) for this long
    };

    // Close codes the page understands.
    static constexpr quint16 closeWrongCode = 4001;
    static constexpr quint16 closeBusy = 4002;
    static constexpr quint16 closeNewCode = 4003;

    explicit WebRemoteServer(Options options, QObject *parent = nullptr);
    ~WebRemoteServer() override;

    bool start();
    void stop();
    bool isListening() const;
    quint16 port() const;
    QString errorMessage() const { return m_error; }

    // The secret the page must send first (base64url, 128 bits).
    QString code() const { return m_code; }
    // Replaces the code and disconnects every browser that used the old one.
    void newCode();
    // The page's address for a host, with the code in the fragment.
    QString pageUrl(const QString &host) const;

    int sessionCount() const { return m_sessions.size(); }
    QList<WebRemoteSession *> sessions() const;

    // Generated codes are this long; a stored code that is not one is replaced.
    static bool isValidCode(const QString &code);
    static QString generateCode();

    // The timer's work (every second): request and code time-outs, pings,
    // silent browsers closed.
    void tick();

signals:
    void changed();
    void sessionsChanged(int count);

private:
    struct Pending {
        qint64 since = 0;
    };
    struct Browser {
        WebRemoteSession *session = nullptr; // null until the code was right
        qint64 since = 0;
        qint64 lastHeard = 0;
        QString address;
        qint64 lastBeat = 0; // the last "p" sent, so the page can tell a live link from a silent one
    };

    void loadCode();
    void onNewTcpConnection();
    void onHttpData(QTcpSocket *socket);
    void respond(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                 bool headOnly = false);
    void onNewWebSocket();
    void onText(QWebSocket *socket, const QString &message);
    void dropBrowser(QWebSocket *socket, quint16 closeCode, const QString &reason);
    void onBrowserGone(QWebSocket *socket);
    qint64 now() const;

    Options m_options;
    Clock *m_clock;
    PreferencesStore *m_preferences;
    QTcpServer *m_listener = nullptr;
    QWebSocketServer *m_upgrader = nullptr;
    Timer *m_tick = nullptr;
    QString m_code;
    QString m_error;
    QHash<QTcpSocket *, Pending> m_http;
    QHash<QWebSocket *, Browser> m_browsers;
    QHash<QWebSocket *, WebRemoteSession *> m_sessions;
};

} // namespace tw
