#pragma once

#include "protocol/input_protocol.h"
#include "protocol/secure_control.h"
#include "desktop/files/file_server_control.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <memory>
#include <qcoro/qcorotask.h>

class QSocketNotifier;
class QSslSocket;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace tw {

class ChannelGreeter;
class Clock;
class DataUsage;
class Identity;
class Timer;
class TrustedPhones;
namespace sealed {
class Opener;
}

// A phone that said hello, is not trusted and waits for the person at the
// desktop. A paired (sealed) one comes with its name and the code both
// screens show; a plain one is known by its address only.
struct PendingApproval {
    QString address;
    QString name;
    QString code; // six digits; empty for a plain phone
    bool sealed = false;
    bool isEmpty() const { return address.isEmpty(); }
    bool operator==(const PendingApproval &) const = default;
};

enum class ServerState { stopped, starting, waitingForClient, clientConnected, error };
QString serverStateName(ServerState state);

// The desktop end of the input protocol: TCP control listener (handshake,
// goodbye) and UDP event socket. One phone at a time; decoded events are
// published on mouseEvents (queued, in arrival order).
class ServerService : public QObject {
    Q_OBJECT
public:
    struct Options {
        quint16 controlPort = control::controlPort;
        quint16 eventPort = control::eventPort;
        // Address the sockets bind to; tests use loopback.
        QHostAddress bindAddress = QHostAddress::AnyIPv4;
        Clock *clock = nullptr;          // the system clock when null
        DataUsage *dataUsage = nullptr;  // the process-wide meter when null
        FileServerFactory fileServerFactory; // no file service when empty
        // The local address chooser's input; the system's interfaces when empty.
        std::function<QList<QList<QHostAddress>>()> interfaceAddresses;
        // Bytes buffered per control connection; the protocol's messages are
        // tiny, so a connection that sends more than this in all is closed.
        qint64 controlReadLimit = 64 * 1024;
        // Who may be admitted at once; any other address waits for
        // allowPhone(). Null admits every hello (tests of the protocol alone).
        TrustedPhones *trustedPhones = nullptr;
        // A control connection that has not said hello by then is closed.
        int helloTimeoutMs = 10000;
        // Control connections without a hello yet; one more is closed at once.
        int maxConnectionsBeforeHello = 16;
        // A larger datagram is dropped unread.
        qint64 maxDatagramBytes = 64 * 1024;
        // This desktop's key pair for the encrypted protocol; the process's
        // own (Identity::process()) when null.
        const Identity *identity = nullptr;
    };

    explicit ServerService(QObject *parent = nullptr);
    explicit ServerService(Options options, QObject *parent = nullptr);
    ~ServerService() override;

    ServerState state() const { return m_state; }
    QString clientAddress() const { return m_clientAddress; }
    // The admitted phone's key id and name; empty for a phone speaking
    // version 1 (plain, known by its address only).
    QByteArray clientKeyId() const { return m_clientKeyId; }
    QString clientName() const { return m_clientName; }
    bool clientSealed() const { return !m_clientKeyId.isEmpty(); }
    QString localIP() const { return m_localIP; }
    QString errorMessage() const { return m_errorMessage; }
    quint16 controlPort() const { return m_options.controlPort; }
    quint16 eventPort() const { return m_options.eventPort; }
    bool isRunning() const
    {
        return m_state == ServerState::waitingForClient || m_state == ServerState::clientConnected;
    }

    // (Re)starts; never throws, failures end in ServerState::error.
    QCoro::Task<> start(int retryCount = 0);
    // Closes everything and ends in stopped.
    QCoro::Task<> stop();
    // stop() without waiting; no more notifications or events afterwards.
    void dispose();

    // Read notifications of the event socket, and the most datagrams one of
    // them accepted (for tests and the benchmark).
    quint64 readNotifications() const { return m_readNotifications; }
    int largestBatch() const { return m_largestBatch; }
    // Control connections open now, handshaken or not.
    int openControlConnections() const;
    // True while accepting waits for free file descriptors.
    bool acceptPaused() const { return m_acceptPaused; }
    // Control connections that have not said hello yet.
    int connectionsBeforeHello() const;

    // The phone whose hello waits for the person at the desktop; empty when none.
    PendingApproval pendingApproval() const { return m_pending; }
    QString pendingApprovalAddress() const { return m_pending.address; }
    // Their answer about the phone shown: its address and, for a paired
    // phone, the code they compared. Allow trusts it for good (a paired
    // phone by its key, with its name; a plain one by its address) and the
    // phone takes over as a second phone does; Deny closes its connection
    // (telling a paired phone so) and keeps whoever is connected. An answer
    // that fits nothing waiting records the trust of a plain address (Allow,
    // no code) or does nothing.
    void allowPhone(const QString &address, const QString &code = QString());
    void denyPhone(const QString &address, const QString &code = QString());

    // Datagrams of a paired phone that did not open (forged, replayed, plain).
    qint64 droppedDatagrams() const { return m_droppedDatagrams; }

    // Closes the connections that have not said hello in time, and lets in
    // a waiting phone that has been trusted meanwhile; a timer of the clock
    // calls it every second while either kind is open.
    void checkHelloDeadlines();

    // The address the user types into the phone, chosen from the interfaces
    // (each inner list is one interface's addresses, in order).
    static QString chooseLocalIP(const QList<QList<QHostAddress>> &interfaces);

signals:
    // After every state assignment, also when the state did not change.
    void changed();
    // Each accepted datagram's event; connect with Qt::QueuedConnection or use
    // the default (AutoConnection): it is emitted from a queued call already.
    void mouseEvent(const tw::MouseEvent &event);
    // The handshaken phone has gone (goodbye, end of its connection, another
    // phone's hello, stop). Delivered in order with mouseEvent, after the
    // events that phone sent; listeners let go of whatever it still holds.
    void clientLeft();
    // A phone that is not trusted said hello (pendingApprovalAddress() says
    // which), or the one waiting was answered or went away.
    void approvalChanged();

private:
    void setState(ServerState state);
    QString pickLocalIP();
    void acceptPending();
    void onNewConnection(QSslSocket *socket);
    void onGreeted(QSslSocket *socket);
    void onGreetingRefused(const QString &peer, const QString &reason);
    void onSecureData(QTcpSocket *socket);
    void onSecureMessage(QTcpSocket *socket, const secure::Message &message);
    bool sendSecure(QTcpSocket *socket, const secure::Message &message);
    void closeAfterWriting(QTcpSocket *socket);
    void pauseAccepting(const QString &reason);
    void resumeAccepting();
    void onControlData(QTcpSocket *socket);
    // Counts what a control connection sent; closes it (true) once past the read limit.
    bool closedForSize(QTcpSocket *socket, qsizetype bytes);
    void onClientGone(QTcpSocket *socket);
    void dropClient();
    void onDatagrams();
    void publish(std::optional<MouseEvent> event);
    void flushEvents();
    QCoro::Task<> stopInternal();
    void closeListener();
    void forgetSocket(QTcpSocket *socket);
    void admit(QTcpSocket *socket);
    void awaitApproval(QTcpSocket *socket, const PendingApproval &pending);
    void clearPendingApproval();
    void closeControl(QTcpSocket *socket, const QString &reason);
    struct Burst;
    void noteBurst(Burst &burst, const QString &detail);
    void checkBurst(Burst &burst);
    void noteParseError(const QString &error);
    void noteDropped(const QString &why);

    Options m_options;
    Clock *m_clock;
    DataUsage *m_usage;
    ServerState m_state = ServerState::stopped;
    QString m_clientAddress;
    QByteArray m_clientKeyId;
    QString m_clientName;
    QString m_localIP;
    QString m_errorMessage;
    QTcpServer *m_listener = nullptr;
    QPointer<QTcpSocket> m_client;        // the connection that completed the handshake
    // Every open control connection: when it came, what it sent, whether it
    // introduced itself (a plain hello; a sealed hello with its reveal).
    struct ControlConnection {
        enum class Phase { greeting, hello, reveal, introduced };
        qint64 acceptedMs = 0;
        qint64 received = 0;
        bool saidHello = false;
        bool sealed = false;
        Phase phase = Phase::greeting;
        std::shared_ptr<secure::LineReader> reader;
        QByteArray keyId;
        QString name;
        QByteArray commitment;
        QByteArray desktopNonce;
        QString code;
    };
    QHash<QTcpSocket *, ControlConnection> m_connections;
    Timer *m_helloTimer = nullptr;
    bool m_refusingBurst = false; // logged once until the count falls again
    ChannelGreeter *m_greeter = nullptr; // under the listener
    QPointer<QTcpSocket> m_pendingApproval;
    PendingApproval m_pending;
    QSet<QString> m_announcedWaiting;
    QUdpSocket *m_udp = nullptr;
    std::unique_ptr<FileServerControl> m_fileServer;
    // Events not yet delivered; an empty entry marks the phone leaving.
    QList<std::optional<MouseEvent>> m_pendingEvents;
    QSocketNotifier *m_acceptNotifier = nullptr; // on the listener's socket
    Timer *m_acceptRetry = nullptr;
    bool m_acceptPaused = false;
    bool m_outOfDescriptors = false;
    bool m_flushPosted = false;
    quint64 m_readNotifications = 0;
    // The paired phone's datagrams open under the session key sent in its ok.
    std::unique_ptr<sealed::Opener> m_opener;
    qint64 m_droppedDatagrams = 0;
    // Bad datagrams are logged once per burst, with a count afterwards.
    struct Burst {
        explicit Burst(const QString &text) : line(text) {}
        QString line; // "UDP parse error: "
        Timer *timer = nullptr;
        qint64 unlogged = 0;
        qint64 sinceCheck = 0;
        qint64 summaryMs = 0;
        QString last;
    };
    Burst m_parseErrors = Burst(QStringLiteral("UDP parse error: "));
    Burst m_drops = Burst(QStringLiteral("UDP datagram dropped: "));
    int m_largestBatch = 0;
    bool m_disposed = false;
    // Bumped by every start and stop: an older start that wakes up after a
    // newer request gives way to it.
    quint64 m_startGeneration = 0;
};

} // namespace tw

Q_DECLARE_METATYPE(tw::MouseEvent)
