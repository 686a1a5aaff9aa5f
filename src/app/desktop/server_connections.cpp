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

#include <QHostInfo>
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
        if (!it->saidHello && now - it->acceptedMs >= m_options.helloTimeoutMs)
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
    if (m_pendingApproval && m_options.trustedPhones && m_options.trustedPhones->isTrusted(m_pendingAddress)) {
        QTcpSocket *socket = m_pendingApproval;
        twLog(kServer, m_pendingAddress + QStringLiteral(" is trusted now"));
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
    for (QTcpSocket *socket : m_listener->findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly))
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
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
        auto *socket = new QTcpSocket(m_listener);
        if (!socket->setSocketDescriptor(fd)) {
            twLog(kServer, QStringLiteral("TCP server error: ") + socket->errorString());
            ::close(fd);
            delete socket;
            continue;
        }
        onNewConnection(socket);
    }
}

void ServerService::onNewConnection(QTcpSocket *socket)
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
    m_connections.insert(socket, ControlConnection{m_clock->monotonicMs(), 0, false});
    if (!m_helloTimer->isActive())
        m_helloTimer->start(kHelloCheckMs);
    // A phone that vanished (Wi-Fi gone) is noticed within about a minute.
    enableKeepAlive(socket);
    socket->setReadBufferSize(m_options.controlReadLimit);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onControlData(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onClientGone(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError e) {
        // The end of the connection also arrives as disconnected().
        if (e != QAbstractSocket::RemoteHostClosedError)
            onClientGone(socket);
    });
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

void ServerService::onControlData(QTcpSocket *socket)
{
    const QByteArray chunk = socket->readAll();
    if (chunk.isEmpty())
        return;
    m_usage->addReceived(chunk.size());
    auto known = m_connections.find(socket);
    if (known != m_connections.end()) {
        known->received += chunk.size();
        if (known->received > m_options.controlReadLimit) {
            closeControl(socket, QStringLiteral("Control connection from %1 sent over %2 bytes — closing")
                                     .arg(dottedAddress(socket->peerAddress()))
                                     .arg(m_options.controlReadLimit));
            return;
        }
    }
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
            awaitApproval(socket, address);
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
    m_client = socket;
    m_clientAddress = dottedAddress(socket->peerAddress());
    if (m_fileServer)
        m_fileServer->allowClient(m_clientAddress);
    setState(ServerState::clientConnected);
    twLog(kServer, QStringLiteral("Handshake OK with ") + m_clientAddress);
}

void ServerService::awaitApproval(QTcpSocket *socket, const QString &address)
{
    // The phone is answered as usual and kept waiting: nothing it sends is
    // taken and nobody is cut off until the person at the desktop answers.
    if (m_pendingApproval && m_pendingApproval != socket) {
        if (m_pendingAddress != address) {
            // One question at a time, and never a different address behind
            // the same open dialog.
            twLog(kServer, QStringLiteral("%1 must wait — %2 is waiting for approval").arg(address, m_pendingAddress));
            forgetSocket(socket);
            return;
        }
        // The same phone asked again on a new connection: that one waits.
        QTcpSocket *older = m_pendingApproval;
        m_pendingApproval = socket;
        forgetSocket(older);
        return;
    }
    const bool wasWaiting = !m_pendingAddress.isEmpty();
    m_pendingApproval = socket;
    m_pendingAddress = address;
    if (!m_announcedWaiting.contains(address)) {
        m_announcedWaiting.insert(address);
        twLog(kServer, QStringLiteral("%1 is waiting for approval — run tarnwick --trust %1 to allow it").arg(address));
    }
    if (!m_helloTimer->isActive())
        m_helloTimer->start(kHelloCheckMs);
    if (!wasWaiting)
        emit approvalChanged();
}

void ServerService::clearPendingApproval()
{
    const bool was = !m_pendingAddress.isEmpty();
    m_pendingApproval.clear();
    m_pendingAddress.clear();
    if (was && !m_disposed)
        emit approvalChanged();
}

void ServerService::allowPhone(const QString &address)
{
    if (m_options.trustedPhones) {
        QString error;
        if (!m_options.trustedPhones->add(address, &error))
            twLog(kServer, QStringLiteral("Could not save the trusted phone %1: %2").arg(address, error));
    }
    if (address.isEmpty() || address != m_pendingAddress)
        return;
    QTcpSocket *socket = m_pendingApproval;
    clearPendingApproval();
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        admit(socket);
}

void ServerService::denyPhone(const QString &address)
{
    if (address.isEmpty() || address != m_pendingAddress)
        return;
    QTcpSocket *socket = m_pendingApproval;
    clearPendingApproval();
    twLog(kServer, QStringLiteral("Denied ") + address);
    if (socket)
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
    if (m_fileServer)
        m_fileServer->allowClient(QString());
    if (m_acceptPaused)
        resumeAccepting();
}

} // namespace tw
