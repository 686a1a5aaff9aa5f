#pragma once

// The one seam every phone-to-desktop stream goes through. A connection is
// either plain (version 1, for phones that speak only it) or TLS 1.3 with both
// sides' self-signed certificates; which one is known from its first byte, a
// TLS record always starting with 0x16. Certificates are not checked against
// any authority: the services compare the peer's key id with the key they
// trust (peerKeyId) before reading or writing a byte of their own.

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

namespace tw {

class Clock;
class Identity;
class Timer;

namespace channel {
inline constexpr char tlsHandshakeByte = 0x16;

void configureServer(QSslSocket *socket, const Identity &identity);
void configureClient(QSslSocket *socket, const Identity &identity);
// The key id of the peer's certificate; empty on a plain connection.
QByteArray peerKeyId(const QSslSocket *socket);
// True when the socket is encrypted and its peer holds exactly this key.
bool peerIs(const QSslSocket *socket, const QByteArray &keyId);
// Where a QTcpSocket* handed out by these servers is encrypted.
bool isSealed(const QTcpSocket *socket);
QByteArray peerKeyId(const QTcpSocket *socket);
// Aborts and deletes a socket handed out here. A TLS socket is torn down
// only once control is back in the event loop: the caller may be inside the
// socket's own work (a signal it emits while it encrypts), and Qt 6.4
// crashes when that work goes on after its session is gone.
void discard(QTcpSocket *socket);
} // namespace channel

// Takes accepted connections, learns their form from the first byte and, for
// TLS, completes the handshake; then hands them on with ready(). A connection
// that says nothing, or does not finish its handshake, within the deadline is
// closed; so is one more than the limit still being greeted.
class ChannelGreeter : public QObject {
    Q_OBJECT
public:
    struct Options {
        const Identity *identity = nullptr; // no TLS without one: such connections are refused
        Clock *clock = nullptr;             // the system clock when null
        int deadlineMs = 10000;
        int maxGreeting = 32;
        // When false a plain connection is refused at once (only TLS is served).
        bool acceptPlain = true;
    };
    explicit ChannelGreeter(Options options, QObject *parent = nullptr);
    ~ChannelGreeter() override;

    // The socket (its descriptor set, plain mode) becomes this greeter's
    // child until ready() hands it on; refused ones are deleted.
    void take(QSslSocket *socket);
    int greeting() const { return int(m_greeting.size()); }

signals:
    // Plain with its first bytes waiting unread, or encrypted. The receiver
    // takes ownership (reparent it).
    void ready(QSslSocket *socket);
    // Why a connection was closed before it was ready, for the service's log.
    void refused(const QString &peer, const QString &reason);

private:
    void onData(QSslSocket *socket);
    void refuse(QSslSocket *socket, const QString &reason);
    void hand(QSslSocket *socket);
    void checkDeadlines();

    Options m_options;
    Clock *m_clock;
    Timer *m_timer = nullptr;
    QHash<QSslSocket *, qint64> m_greeting; // socket → taken at (ms)
};

// A QTcpServer whose pending connections went through a ChannelGreeter:
// listen to pendingConnectionAvailable (not newConnection), and every socket
// nextPendingConnection() returns is a QSslSocket, plain or encrypted.
class ChannelServer : public QTcpServer {
    Q_OBJECT
public:
    explicit ChannelServer(ChannelGreeter::Options options, QObject *parent = nullptr);
    ChannelGreeter *greeter() const { return m_greeter; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    ChannelGreeter *m_greeter;
};

} // namespace tw
