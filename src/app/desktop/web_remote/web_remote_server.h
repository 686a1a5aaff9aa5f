#pragma once

#include "desktop/web_remote_api.h"
#include "protocol/http_head.h"
#include "protocol/input_protocol.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <functional>
#include <memory>
#include <unordered_map>

class QTcpServer;
class QTcpSocket;

namespace tw {

class Clock;
class PreferencesStore;
class Timer;
class WebRemoteSession;

// The web remote: serves the trackpad page over plain HTTP and takes its
// WebSocket on the same port, framing it itself so that every frame a browser
// sends is seen and every byte queued for it is bounded. The page and the
// desktop trade nonces, then every message is sealed under a key made from
// the code and both nonces (web_remote_seal.h); only a page whose first
// sealed message opens gets a gesture engine whose output is injected.
class WebRemoteServer : public WebRemoteApi {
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
        // Unfinished requests one address may hold; past it its oldest goes.
        int maxHeadsPerAddress = 6;
        // Upgraded sockets without the code one address may hold.
        int maxWaitingPerAddress = 2;
        int maxHeaderBytes = 16 * 1024;
        int httpTimeoutMs = 3000;   // a request must be complete by then
        int codeTimeoutMs = 5000;   // an upgraded socket must have proved the code by then
        // What a browser may send before that proof (its hello and one short sealed frame).
        int maxBytesBeforeCode = 1024;
        // Unsent bytes a browser may leave queued; past it the socket is closed.
        qint64 maxQueuedBytes = 256 * 1024;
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
    bool isListening() const override;
    quint16 port() const override;
    QString errorMessage() const { return m_error; }

    // The secret the page must prove it holds (base64url, 128 bits); never sent.
    QString code() const override { return m_code; }
    // Replaces the code and disconnects every browser that used the old one.
    void newCode() override;
    // The page's address for a host, with the code in the fragment.
    QString pageUrl(const QString &host) const override;

    int sessionCount() const override { return m_sessions.size(); }
    // Unfinished requests and upgraded sockets held now.
    int pendingRequestCount() const { return int(m_http.size()); }
    int browserCount() const { return int(m_browsers.size()); }
    QList<WebRemoteSession *> sessions() const;

    // Generated codes are this long; a stored code that is not one is replaced.
    static bool isValidCode(const QString &code);
    static QString generateCode();

    // The timer's work (every second): request and code time-outs, pings,
    // silent browsers closed.
    void tick();

private:
    struct Pending {
        qint64 since = 0;
        quint64 arrival = 0;
        QString address;
        http::RequestHeadReader head;
    };
    struct Browser;


    void loadCode();
    void onNewTcpConnection();
    void onHttpData(QTcpSocket *socket);
    void respond(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                 bool headOnly = false);
    void dropRequest(QTcpSocket *socket);
    void upgrade(QTcpSocket *socket, const QByteArray &key, const QByteArray &rest);
    void onBrowserData(QTcpSocket *socket);
    void onText(QTcpSocket *socket, const QByteArray &message);
    void onSealed(QTcpSocket *socket, const QByteArray &box);
    void refuseCode(QTcpSocket *socket);
    void startSession(QTcpSocket *socket);
    bool send(QTcpSocket *socket, quint8 opcode, QByteArrayView payload);
    void sendSealed(QTcpSocket *socket, const QString &text);
    void dropBrowser(QTcpSocket *socket, quint16 closeCode, const QString &reason, bool hangUp = false);
    void onBrowserGone(QTcpSocket *socket);
    qint64 now() const;
    void logOncePerBurst(const QString &text);
    void flushBursts(qint64 t);

    Options m_options;
    Clock *m_clock;
    PreferencesStore *m_preferences;
    QTcpServer *m_listener = nullptr;
    Timer *m_tick = nullptr;
    QString m_code;
    QString m_error;
    quint64 m_arrivals = 0;
    struct Burst {
        qint64 since = 0;
        qint64 count = 0;
    };
    QHash<QString, Burst> m_bursts; // refusal lines said lately, with how often they recurred
    qint64 m_burstOverflow = 0;
    QHash<QTcpSocket *, Pending> m_http;
    QHash<QTcpSocket *, qint64> m_answering; // answered, closing once the answer is out
    std::unordered_map<QTcpSocket *, std::unique_ptr<Browser>> m_browsers;
    QHash<QTcpSocket *, WebRemoteSession *> m_sessions;
};

} // namespace tw
