// The input server's control connections: accepting them within the
// limits, the hello and its deadline, approval of phones that are not
// trusted yet, and the one admitted phone coming and going.
#include "desktop/server_service.h"

#include "core/address_text.h"
#include "core/clock.h"
#include "core/posix.h"
#include "core/log.h"
#include "core/utf8.h"
#include "desktop/data_usage.h"
#include "desktop/trusted_phones.h"
#include "platform/tcp_keepalive.h"
#include "protocol/control_message.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/sealed_datagram.h"

#include <QHostInfo>
#include <QSslSocket>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {

namespace {
const QString kServer = QStringLiteral("TW Server: ");
// Out of descriptors, accepting is paused and tried again this often (and
// at once when one of our own connections closes).
constexpr int kAcceptRetryMs = 250;
constexpr int kMaxAcceptsPerNotification = 64;
// How often the hello deadlines are looked at while a connection waits.
constexpr int kHelloCheckMs = 1000;
} // namespace

int ServerService::connectionsBeforeHello() const
{
    int count = 0;
    for (const ControlConnection &c : m_connections)
        count += c.saidHello ? 0 : 1;
    return count;
}

void ServerService::checkHelloDeadlines()
{
    const qint64 now = m_clock->monotonicMs();
    QList<QTcpSocket *> late;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        // Still greeting: the greeter keeps the same deadline.
        if (!it->saidHello && it->phase != ControlConnection::Phase::greeting
            && now - it->acceptedMs >= m_options.helloTimeoutMs)
            late << it.key();
    }
    for (QTcpSocket *socket : late) {
        if (m_connections.contains(socket))
            closeControl(socket, QStringLiteral("No hello from %1 within %2 s — closing")
                                     .arg(dottedAddress(socket->peerAddress()))
                                     .arg(m_options.helloTimeoutMs / 1000));
    }
    // Trusted meanwhile (`tarnwick --trust` from a shell, say): the waiting
    // phone is let in without having to connect again.
    // Only a plain phone: a paired one is trusted by its key, which only
    // the answer to its code gives.
    if (m_pendingApproval && !m_pending.sealed && m_options.trustedPhones
        && m_options.trustedPhones->isTrusted(m_pending.address)) {
        QTcpSocket *socket = m_pendingApproval;
        twLog(kServer, m_pending.address + QStringLiteral(" is trusted now"));
        clearPendingApproval();
        admit(socket);
    }
    if (connectionsBeforeHello() == 0 && !m_pendingApproval)
        m_helloTimer->stop();
}

void ServerService::closeControl(QTcpSocket *socket, const QString &reason)
{
    twLog(kServer, reason);
    onClientGone(socket);
}

int ServerService::openControlConnections() const
{
    if (!m_listener)
        return 0;
    int open = 0;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        open += it.key()->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

void ServerService::acceptPending()
{
    // A bounded number per notification, like the datagrams.
    for (int i = 0; i < kMaxAcceptsPerNotification && m_listener && !m_acceptPaused; ++i) {
        const int fd = int(::accept(int(m_listener->socketDescriptor()), nullptr, nullptr));
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                pauseAccepting(errnoText(error));
                return;
            }
            twLog(kServer, QStringLiteral("TCP server error: ") + errnoText(error));
            return;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        m_outOfDescriptors = false;
        // Plain or TLS is known from the first byte: the greeter looks.
        auto *socket = new QSslSocket(m_listener);
        if (!socket->setSocketDescriptor(fd)) {
            twLog(kServer, QStringLiteral("TCP server error: ") + socket->errorString());
            ::close(fd);
            delete socket;
            continue;
        }
        onNewConnection(socket);
    }
}

void ServerService::onNewConnection(QSslSocket *socket)
{
    // A connection alone changes nothing: the phone keeps its place until
    // another connection completes a hello (a port scan, the screen's own
    // probe or a silent host must not cut it off). Every connection is read
    // on its own until it ends.
    const QString peer = dottedAddress(socket->peerAddress());
    if (connectionsBeforeHello() >= m_options.maxConnectionsBeforeHello) {
        // Someone is opening connections faster than hellos come: the
        // excess is closed unread, and said once per burst.
        if (!m_refusingBurst)
            twLog(kServer, QStringLiteral("Too many connections without a hello (%1) — refusing %2 and any more until they clear")
                               .arg(m_options.maxConnectionsBeforeHello)
                               .arg(peer));
        m_refusingBurst = true;
        socket->abort();
        socket->deleteLater();
        return;
    }
    twLog(kServer, QStringLiteral("TCP connection from ") + peer);
    ControlConnection connection;
    connection.acceptedMs = m_clock->monotonicMs();
    m_connections.insert(socket, connection);
    if (!m_helloTimer->isActive())
        m_helloTimer->start(kHelloCheckMs);
    // A phone that vanished (Wi-Fi gone) is noticed within about a minute.
    enableKeepAlive(socket);
    socket->setReadBufferSize(m_options.controlReadLimit);
    // The greeter closes what it refuses; it counts no more from then on.
    connect(socket, &QAbstractSocket::stateChanged, this, [this, socket](QAbstractSocket::SocketState state) {
        const auto known = m_connections.constFind(socket);
        if (state == QAbstractSocket::UnconnectedState && known != m_connections.cend()
            && known->phase == ControlConnection::Phase::greeting)
            onClientGone(socket);
    });
    if (!m_greeter) {
        ChannelGreeter::Options greeting;
        greeting.identity = m_options.identity ? m_options.identity : Identity::process();
        greeting.clock = m_clock;
        // The hello deadline covers the TLS handshake too.
        greeting.deadlineMs = m_options.helloTimeoutMs;
        greeting.maxGreeting = m_options.maxConnectionsBeforeHello + 1;
        m_greeter = new ChannelGreeter(greeting, m_listener);
        connect(m_greeter, &ChannelGreeter::ready, this, &ServerService::onGreeted);
        connect(m_greeter, &ChannelGreeter::refused, this, &ServerService::onGreetingRefused);
    }
    m_greeter->take(socket);
}

void ServerService::pauseAccepting(const QString &reason)
{
    // Logged once per shortage, not at every retry.
    if (!m_outOfDescriptors)
        twLog(kServer, QStringLiteral("TCP server error: ") + reason);
    m_outOfDescriptors = true;
    // Out of descriptors: the waiting connection keeps the listening socket
    // readable, so accepting again at once would spin. Wait until
    // descriptors free up (one of ours closes, or the retry below).
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(false);
    m_acceptPaused = true;
    if (!m_acceptRetry) {
        m_acceptRetry = m_clock->createTimer(this);
        m_acceptRetry->setSingleShot(true);
        connect(m_acceptRetry, &Timer::timeout, this, &ServerService::resumeAccepting);
    }
    m_acceptRetry->start(kAcceptRetryMs);
}

void ServerService::resumeAccepting()
{
    if (!m_acceptPaused)
        return;
    m_acceptPaused = false;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    if (!m_acceptNotifier)
        return;
    m_acceptNotifier->setEnabled(true);
    // Later on the loop: this may run inside a socket's own handler. A
    // failure pauses again.
    QMetaObject::invokeMethod(this, &ServerService::acceptPending, Qt::QueuedConnection);
}

bool ServerService::closedForSize(QTcpSocket *socket, qsizetype bytes)
{
    auto known = m_connections.find(socket);
    if (known == m_connections.end())
        return false;
    known->received += bytes;
    if (known->received <= m_options.controlReadLimit)
        return false;
    closeControl(socket, QStringLiteral("Control connection from %1 sent over %2 bytes — closing")
                             .arg(dottedAddress(socket->peerAddress()))
                             .arg(m_options.controlReadLimit));
    return true;
}

void ServerService::onControlData(QTcpSocket *socket)
{
    const QByteArray chunk = socket->readAll();
    if (chunk.isEmpty())
        return;
    m_usage->addReceived(chunk.size());
    if (closedForSize(socket, chunk.size()))
        return;
    const control::Message message = control::readMessage(chunk);
    twLog(kServer, QStringLiteral("TCP received: ") + message.logged);

    if (message.kind == control::MessageKind::hello) {
        const QByteArray answer = (control::ok + QHostInfo::localHostName()).toUtf8();
        bool sent = false;
        {
            // A write that fails (the phone reset the connection) reports it
            // from inside write()/flush() and closes the socket; handle that
            // below, in order, instead of in the signal handlers.
            const QSignalBlocker quiet(socket);
            if (socket->write(answer) == answer.size()) {
                m_usage->addSent(answer.size());
                socket->flush();
                sent = socket->state() == QAbstractSocket::ConnectedState;
            }
        }
        if (!sent) {
            twLog(kServer, QStringLiteral("Failed to send OK: ") + socket->errorString());
            onClientGone(socket);
            return;
        }
        const bool firstHello = m_connections.contains(socket) && !m_connections[socket].saidHello;
        if (m_connections.contains(socket))
            m_connections[socket].saidHello = true;
        if (firstHello && m_refusingBurst && connectionsBeforeHello() < m_options.maxConnectionsBeforeHello)
            m_refusingBurst = false;
        const QString address = dottedAddress(socket->peerAddress());
        if (socket == m_client || !m_options.trustedPhones || m_options.trustedPhones->isTrusted(address))
            admit(socket);
        else
            awaitApproval(socket, PendingApproval{address, QString(), QString(), false});
    } else if (message.kind == control::MessageKind::bye) {
        twLog(kServer, QStringLiteral("Client sent BYE"));
        onClientGone(socket);
    }
}

void ServerService::admit(QTcpSocket *socket)
{
    if (socket == m_pendingApproval)
        clearPendingApproval();
    if (m_client && m_client != socket) {
        // A second phone completed its hello: it takes over.
        twLog(kServer, QStringLiteral("New connection while client active — dropping old"));
        dropClient();
    }
    const ControlConnection c = m_connections.value(socket);
    if (c.sealed) {
        // A fresh key for this session's datagrams, told inside TLS only.
        const QByteArray sessionKey = sealed::newSessionKey();
        if (!sendSecure(socket, secure::Ok{QHostInfo::localHostName().left(secure::maxNameChars), sessionKey})) {
            twLog(kServer, QStringLiteral("Failed to send OK: ") + socket->errorString());
            onClientGone(socket);
            return;
        }
        m_opener = std::make_unique<sealed::Opener>(sessionKey);
        m_clientKeyId = c.keyId;
        m_clientName = c.name;
    } else {
        m_opener.reset();
        m_clientKeyId.clear();
        m_clientName.clear();
    }
    m_client = socket;
    m_clientAddress = dottedAddress(socket->peerAddress());
    if (m_fileServer)
        m_fileServer->allowClient(m_clientAddress, m_clientKeyId);
    setState(ServerState::clientConnected);
    twLog(kServer, QStringLiteral("Handshake OK with ") + m_clientAddress);
}

void ServerService::awaitApproval(QTcpSocket *socket, const PendingApproval &pending)
{
    // The phone is answered as usual and kept waiting: nothing it sends is
    // taken and nobody is cut off until the person at the desktop answers.
    const QString &address = pending.address;
    if (m_pendingApproval && m_pendingApproval != socket) {
        if (m_pending.address != address) {
            // One question at a time, and never a different address behind
            // the same open dialog.
            twLog(kServer, QStringLiteral("%1 must wait — %2 is waiting for approval").arg(address, m_pending.address));
            forgetSocket(socket);
            return;
        }
        // The same address asked again on a new connection: that one waits,
        // and the question shows what it says (a new code, say).
        QTcpSocket *older = m_pendingApproval;
        const bool differs = !(m_pending == pending);
        m_pendingApproval = socket;
        m_pending = pending;
        forgetSocket(older);
        if (differs && !m_disposed)
            emit approvalChanged();
        return;
    }
    const bool wasWaiting = !m_pending.isEmpty();
    m_pendingApproval = socket;
    m_pending = pending;
    const QString announced = pending.sealed ? QString::fromLatin1(m_connections.value(socket).keyId.toHex()) : address;
    if (!m_announcedWaiting.contains(announced)) {
        m_announcedWaiting.insert(announced);
        if (pending.sealed)
            twLog(kServer, QStringLiteral("%1 (\"%2\", encrypted) is waiting for approval").arg(address, pending.name));
        else
            twLog(kServer, QStringLiteral("%1 is waiting for approval — run tarnwick --trust %1 to allow it").arg(address));
    }
    if (!m_helloTimer->isActive())
        m_helloTimer->start(kHelloCheckMs);
    if (!wasWaiting && !m_disposed)
        emit approvalChanged();
}

void ServerService::clearPendingApproval()
{
    const bool was = !m_pending.isEmpty();
    m_pendingApproval.clear();
    m_pending = PendingApproval{};
    if (was && !m_disposed)
        emit approvalChanged();
}

void ServerService::allowPhone(const QString &address, const QString &code)
{
    const bool fits = !address.isEmpty() && address == m_pending.address && code == m_pending.code;
    QTcpSocket *socket = fits ? m_pendingApproval.data() : nullptr;
    if (m_options.trustedPhones) {
        QString error;
        bool saved = true;
        if (fits && m_pending.sealed) {
            const ControlConnection c = m_connections.value(socket);
            saved = m_options.trustedPhones->addKey(c.keyId, c.name, &error);
        } else if (code.isEmpty() && !(m_pending.sealed && address == m_pending.address)) {
            // Trust by address is for plain phones only: never given for an
            // answer about a paired phone.
            saved = m_options.trustedPhones->add(address, &error);
        }
        if (!saved)
            twLog(kServer, QStringLiteral("Could not save the trusted phone %1: %2").arg(address, error));
    }
    if (!fits)
        return;
    clearPendingApproval();
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        admit(socket);
}

void ServerService::denyPhone(const QString &address, const QString &code)
{
    if (address.isEmpty() || address != m_pending.address || code != m_pending.code)
        return;
    QTcpSocket *socket = m_pendingApproval;
    const bool sealed = m_pending.sealed;
    clearPendingApproval();
    twLog(kServer, QStringLiteral("Denied ") + address);
    if (!socket)
        return;
    if (sealed && sendSecure(socket, secure::Denied{}))
        closeAfterWriting(socket); // so that the phone can say why
    else
        forgetSocket(socket);
}

void ServerService::onClientGone(QTcpSocket *socket)
{
    if (m_client && m_client != socket) {
        // A stray connection ended while a phone is connected.
        forgetSocket(socket);
        return;
    }
    twLog(kServer, QStringLiteral("Client disconnected — resetting for next connection"));
    forgetSocket(socket);
    dropClient();
    // Only a running server goes back to waiting: an error (or a stop) is
    // never covered up by a connection that ends.
    if (m_state == ServerState::clientConnected || m_state == ServerState::waitingForClient)
        setState(ServerState::waitingForClient);
}

void ServerService::forgetSocket(QTcpSocket *socket)
{
    if (socket == m_pendingApproval)
        clearPendingApproval();
    m_connections.remove(socket);
    if (m_refusingBurst && connectionsBeforeHello() < m_options.maxConnectionsBeforeHello)
        m_refusingBurst = false;
    socket->disconnect(this);
    // Close now: the descriptor may be what a waiting connection needs.
    socket->abort();
    socket->deleteLater();
    if (m_acceptPaused)
        resumeAccepting();
}

void ServerService::dropClient()
{
    if (m_client) {
        QTcpSocket *client = m_client;
        m_client.clear();
        m_connections.remove(client);
        client->disconnect(this);
        client->abort();
        client->deleteLater();
        // After whatever that phone sent is delivered.
        publish(std::nullopt);
    }
    m_clientAddress.clear();
    m_clientKeyId.clear();
    m_clientName.clear();
    m_opener.reset();
    if (m_fileServer)
        m_fileServer->allowClient(QString());
    if (m_acceptPaused)
        resumeAccepting();
}

} // namespace tw
