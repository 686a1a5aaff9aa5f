#pragma once

#include "protocol/input_protocol.h"
#include "desktop/files/file_server_control.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>
#include <QObject>
#include <QPointer>
#include <memory>
#include <qcoro/qcorotask.h>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace tw {

class Clock;
class DataUsage;
class Timer;
class TrustedPhones;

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

    // The address whose hello waits for the person at the desktop; "" when none.
    QString pendingApprovalAddress() const { return m_pendingAddress; }
    // Their answer about that address. Allow trusts it for good and the phone
    // takes over as a second phone does; Deny closes its connection and keeps
    // whoever is connected. An answer about another address than the one
    // waiting only records the trust (Allow) or does nothing (Deny).
    void allowPhone(const QString &address);
    void denyPhone(const QString &address);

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
    void onNewConnection(QTcpSocket *socket);
    void pauseAccepting(const QString &reason);
    void resumeAccepting();
    void onControlData(QTcpSocket *socket);
    void onClientGone(QTcpSocket *socket);
    void dropClient();
    void onDatagrams();
    void publish(std::optional<MouseEvent> event);
    void flushEvents();
    QCoro::Task<> stopInternal();
    void closeListener();
    void forgetSocket(QTcpSocket *socket);
    void admit(QTcpSocket *socket);
    void awaitApproval(QTcpSocket *socket, const QString &address);
    void clearPendingApproval();
    void closeControl(QTcpSocket *socket, const QString &reason);
    void noteParseError(const QString &error);
    void checkParseErrorBurst();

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
    // Every open control connection: when it came, what it sent, whether it said hello.
    struct ControlConnection {
        qint64 acceptedMs = 0;
        qint64 received = 0;
        bool saidHello = false;
    };
    QHash<QTcpSocket *, ControlConnection> m_connections;
    Timer *m_helloTimer = nullptr;
    bool m_refusingBurst = false; // logged once until the count falls again
    QPointer<QTcpSocket> m_pendingApproval;
    QString m_pendingAddress;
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
    // Parse errors of the current burst not yet logged.
    Timer *m_parseErrorTimer = nullptr;
    qint64 m_parseErrorsUnlogged = 0;
    qint64 m_parseErrorsSinceCheck = 0;
    qint64 m_parseErrorSummaryMs = 0;
    QString m_lastParseError;
    int m_largestBatch = 0;
    bool m_disposed = false;
    // Bumped by every start and stop: an older start that wakes up after a
    // newer request gives way to it.
    quint64 m_startGeneration = 0;
};

} // namespace tw

Q_DECLARE_METATYPE(tw::MouseEvent)
