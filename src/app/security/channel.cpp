/*
 * Builds the TLS configuration used on both ends, reads the peer's key id from a socket, and
 * accepts connections in two steps. ChannelServer::incomingConnection wraps each descriptor in a
 * QSslSocket and gives it to ChannelGreeter::take. The greeter peeks at the first byte to choose
 * plain or TLS, starts server encryption for TLS, and emits ready() once the socket can be used;
 * ChannelServer then queues it as a pending connection. m_greeting maps each socket still being
 * greeted to the time it was taken. hand(), refuse() and the deadline sweep each remove the socket
 * from it first, so whichever runs first acts and the others return at once.
 */
#include "security/channel.h"

#include "core/address_text.h"
#include "core/clock.h"
#include "security/identity.h"

#include <QSslConfiguration>

namespace tw {

namespace channel {

namespace {
QSslConfiguration baseConfiguration(const Identity &identity)
{
    // The defaults cover everything else; the protocol is then narrowed to TLS 1.3 or later.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_3OrLater);
    config.setLocalCertificate(identity.certificate());
    config.setPrivateKey(identity.privateKey());
    // Self-signed on both sides: the handshake asks for the peer's
    // certificate, and the services pin the key it carries.
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    // With no CA certificates, nothing chains to an authority; QueryPeer still asks for the peer's
    // certificate without letting its verification end the handshake.
    config.setCaCertificates({});
    return config;
}
} // namespace

void configureServer(QSslSocket *socket, const Identity &identity)
{
    socket->setSslConfiguration(baseConfiguration(identity));
}

// Client and server share one configuration; the socket's role comes from which encryption call is
// made on it.
void configureClient(QSslSocket *socket, const Identity &identity)
{
    socket->setSslConfiguration(baseConfiguration(identity));
}

QByteArray peerKeyId(const QSslSocket *socket)
{
    // A null or plain socket yields an empty id, which never equals a real SHA-256 key id.
    if (!socket || !socket->isEncrypted())
        return {};
    return publicKeyId(socket->peerCertificate());
}

bool peerIs(const QSslSocket *socket, const QByteArray &keyId)
{
    // The empty-id check stops an empty trusted key from matching the empty id of a plain socket.
    return !keyId.isEmpty() && peerKeyId(socket) == keyId;
}

bool isSealed(const QTcpSocket *socket)
{
    // qobject_cast yields null for a socket that is not a QSslSocket, which counts as not sealed.
    const auto *ssl = qobject_cast<const QSslSocket *>(socket);
    return ssl && ssl->isEncrypted();
}

QByteArray peerKeyId(const QTcpSocket *socket)
{
    return peerKeyId(qobject_cast<const QSslSocket *>(socket));
}

void discard(QTcpSocket *socket)
{
    if (!isSealed(socket)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The queued call runs only after control returns to the event loop.
    QMetaObject::invokeMethod(
        socket, [socket] {
            socket->abort();
            socket->deleteLater();
        },
        Qt::QueuedConnection);
}

} // namespace channel

ChannelGreeter::ChannelGreeter(Options options, QObject *parent)
    : QObject(parent), m_options(options), m_clock(options.clock ? options.clock : Clock::system())
{
}

ChannelGreeter::~ChannelGreeter()
{
    // The greeted sockets are this object's children and are deleted after this body runs.
    // Disconnecting them first keeps signals they emit during teardown from reaching hand() or
    // refuse().
    for (QSslSocket *socket : m_greeting.keys())
        socket->disconnect(this);
}

void ChannelGreeter::take(QSslSocket *socket)
{
    const QString peer = dottedAddress(socket->peerAddress());
    // The limit is checked before the socket is adopted: a refused socket is deleted at once and
    // never enters m_greeting.
    if (int(m_greeting.size()) >= m_options.maxGreeting) {
        emit refused(peer, QStringLiteral("too many connections still greeting"));
        socket->abort();
        socket->deleteLater();
        return;
    }
    // While greeting, this greeter owns the socket, so deleting the greeter deletes any socket not
    // yet handed on.
    socket->setParent(this);
    m_greeting.insert(socket, m_clock->monotonicMs());
    // The timer is made once and ticks every second, so a late connection is closed between
    // deadlineMs and deadlineMs + 1000 ms after take(); with the default of 10000, that is 10–11
    // s.
    if (!m_timer) {
        m_timer = m_clock->createTimer(this);
        m_timer->setSingleShot(false);
        connect(m_timer, &Timer::timeout, this, &ChannelGreeter::checkDeadlines);
    }
    if (!m_timer->isActive())
        m_timer->start(1000);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onData(socket); });
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { hand(socket); });
    // The peer's certificate is self-signed: what counts is its key, which
    // the service compares with the one it trusts.
    connect(socket, &QSslSocket::sslErrors, socket, [socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
    // A disconnect gives an empty reason, so refused() is not emitted for a peer that simply left.
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { refuse(socket, QString()); });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        refuse(socket, socket->errorString());
    });
    // Bytes that arrived before readyRead was connected are handled here.
    if (socket->bytesAvailable() > 0)
        onData(socket);
}

void ChannelGreeter::onData(QSslSocket *socket)
{
    // After startServerEncryption() the mode is no longer UnencryptedMode, so readyRead during the
    // handshake is ignored here; encrypted() hands the socket on instead.
    if (!m_greeting.contains(socket) || socket->mode() != QSslSocket::UnencryptedMode)
        return;
    char first = 0;
    // peek() leaves the byte in the socket for the TLS layer or for the service that receives the
    // plain socket.
    if (socket->peek(&first, 1) != 1)
        return;
    if (first == channel::tlsHandshakeByte) {
        if (!m_options.identity) {
            refuse(socket, QStringLiteral("no key pair for TLS"));
            return;
        }
        channel::configureServer(socket, *m_options.identity);
        socket->startServerEncryption();
        return;
    }
    if (!m_options.acceptPlain) {
        refuse(socket, QStringLiteral("not TLS"));
        return;
    }
    hand(socket);
}

void ChannelGreeter::hand(QSslSocket *socket)
{
    // remove() returns false when the socket was already handed on or refused, so repeated signals
    // do nothing.
    if (!m_greeting.remove(socket))
        return;
    socket->disconnect(this);
    // The socket is unparented before ready(), so the receiver can take ownership.
    socket->setParent(nullptr);
    emit ready(socket);
}

void ChannelGreeter::refuse(QSslSocket *socket, const QString &reason)
{
    if (!m_greeting.remove(socket))
        return;
    socket->disconnect(this);
    if (!reason.isEmpty())
        emit refused(dottedAddress(socket->peerAddress()), reason);
    socket->abort();
    socket->deleteLater();
}

void ChannelGreeter::checkDeadlines()
{
    const qint64 now = m_clock->monotonicMs();
    // Late sockets are collected first because refuse() removes entries from m_greeting, which
    // must not change during the loop.
    QList<QSslSocket *> late;
    for (auto it = m_greeting.cbegin(); it != m_greeting.cend(); ++it) {
        if (now - it.value() >= m_options.deadlineMs)
            late << it.key();
    }
    for (QSslSocket *socket : late)
        refuse(socket, socket->mode() == QSslSocket::UnencryptedMode ? QStringLiteral("said nothing in time")
                                                                     : QStringLiteral("TLS handshake not finished in time"));
    // The timer stops when no socket is waiting; take() starts it again.
    if (m_greeting.isEmpty())
        m_timer->stop();
}

ChannelServer::ChannelServer(ChannelGreeter::Options options, QObject *parent)
    : QTcpServer(parent), m_greeter(new ChannelGreeter(options, this))
{
    connect(m_greeter, &ChannelGreeter::ready, this, [this](QSslSocket *socket) {
        socket->setParent(this);
        addPendingConnection(socket);
    });
}

void ChannelServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    // When the descriptor cannot be adopted, nothing else holds the socket, so it is deleted here.
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    m_greeter->take(socket);
}

} // namespace tw
