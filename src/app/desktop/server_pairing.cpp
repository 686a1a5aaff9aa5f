// The input server's encrypted control connections: a connection the
// greeter has handed on, the phone's hello, pairing by code (the phone's
// nonce must keep its commitment) and the answer that ends a pairing.
#include "desktop/server_service.h"

#include "core/address_text.h"
#include "core/log.h"
#include "desktop/data_usage.h"
#include "desktop/trusted_phones.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/pairing.h"

#include <QSslSocket>
#include <QTimer>

namespace tw {

namespace {
const QString kServer = QStringLiteral("TW Server: ");
} // namespace

void ServerService::onGreetingRefused(const QString &peer, const QString &reason)
{
    if (reason.contains(QLatin1String("in time")))
        twLog(kServer, QStringLiteral("No hello from %1 within %2 s — closing").arg(peer).arg(m_options.helloTimeoutMs / 1000));
    else
        twLog(kServer, QStringLiteral("Connection from %1 closed: %2").arg(peer, reason));
}

// Takes a socket back from the greeter. If the listener is gone or the connection was forgotten
// while greeting, nothing here would ever read or close it, so it is aborted instead.
void ServerService::onGreeted(QSslSocket *socket)
{
    auto known = m_connections.find(socket);
    if (!m_listener || known == m_connections.end()) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Under the listener again, so closeListener finds it among the listener's children and it
    // goes with the listener.
    socket->setParent(m_listener);
    known->sealed = socket->isEncrypted();
    // Leaving the greeting phase ends the stateChanged watcher's part, and checkHelloDeadlines now
    // applies the hello timeout to it.
    known->phase = ControlConnection::Phase::hello;
    if (known->sealed) {
        // The phone's certificate is self-signed: its key is who it is.
        known->keyId = channel::peerKeyId(socket);
        if (known->keyId.isEmpty()) {
            closeControl(socket, QStringLiteral("Encrypted connection from %1 without a key — closing")
                                     .arg(dottedAddress(socket->peerAddress())));
            return;
        }
        // One reader per connection holds partial lines between reads.
        known->reader = std::make_shared<secure::LineReader>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onSecureData(socket); });
    } else {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onControlData(socket); });
    }
    // Both disconnected and errorOccurred may lead here. forgetSocket disconnects the socket from
    // this, so only the first call takes effect.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onClientGone(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError e) {
        // The end of the connection also arrives as disconnected().
        if (e != QAbstractSocket::RemoteHostClosedError)
            onClientGone(socket);
    });
    // Bytes that arrived with the handshake raised no readyRead for these new handlers, so they
    // are read now rather than left until more data comes.
    if (socket->bytesAvailable() > 0) {
        if (known->sealed)
            onSecureData(socket);
        else
            onControlData(socket);
    }
}

void ServerService::onSecureData(QTcpSocket *socket)
{
    const QByteArray chunk = socket->readAll();
    if (chunk.isEmpty())
        return;
    m_usage->addReceived(chunk.size());
    auto known = m_connections.find(socket);
    // Data for a plain or unknown connection is counted but ignored.
    if (known == m_connections.end() || !known->reader)
        return;
    if (closedForSize(socket, chunk.size()))
        return;
    // Held here: the connection may be closed by any message.
    const std::shared_ptr<secure::LineReader> reader = known->reader;
    reader->feed(chunk);
    // The loop takes every complete message in this chunk. It stops once a message has closed,
    // forgotten or handed off the socket; closeAfterWriting removes it from m_connections without
    // deleting it.
    QPointer<QTcpSocket> alive(socket);
    while (alive && m_connections.contains(socket)) {
        secure::Message message;
        QString error;
        const secure::LineReader::Status status = reader->next(&message, &error);
        if (status == secure::LineReader::Status::needMore)
            return;
        if (status == secure::LineReader::Status::error) {
            closeControl(socket, QStringLiteral("Control message from %1 not understood (%2) — closing")
                                     .arg(dottedAddress(socket->peerAddress()), error));
            return;
        }
        onSecureMessage(socket, message);
    }
}

void ServerService::onSecureMessage(QTcpSocket *socket, const secure::Message &message)
{
    // operator[] finds an existing entry here, since onSecureData checked it before calling.
    ControlConnection &c = m_connections[socket];
    const QString address = dottedAddress(socket->peerAddress());
    using Phase = ControlConnection::Phase;
    // A hello counts only in the hello phase. A second one falls through to the out-of-turn close.
    if (const auto *hello = std::get_if<secure::Hello>(&message); hello && c.phase == Phase::hello) {
        twLog(kServer, QStringLiteral("TCP received: hello from \"%1\" (encrypted)").arg(hello->name));
        c.name = hello->name;
        c.commitment = hello->commitment;
        // A phone we paired with, that knows us too, is let in at once. One
        // that forgot us pairs again: its person must see the code.
        if (!m_options.trustedPhones || (hello->pinned && m_options.trustedPhones->isKeyTrusted(c.keyId))) {
            // Setting saidHello removes this connection from connectionsBeforeHello. That may
            // bring the count under the limit and end a refused burst.
            c.phase = Phase::introduced;
            c.saidHello = true;
            if (m_refusingBurst && connectionsBeforeHello() < m_options.maxConnectionsBeforeHello)
                m_refusingBurst = false;
            admit(socket);
            return;
        }
        // The phone's commitment came with its hello, before this nonce is sent. Its reveal is
        // therefore checked against a value it fixed without knowing ours.
        c.desktopNonce = pairing::newNonce();
        c.phase = Phase::reveal;
        if (!sendSecure(socket, secure::Pair{c.desktopNonce})) {
            closeControl(socket, QStringLiteral("Failed to send pair: ") + socket->errorString());
        }
        return;
    }
    if (const auto *reveal = std::get_if<secure::Reveal>(&message); reveal && c.phase == Phase::reveal) {
        if (!pairing::keepsCommitment(c.commitment, reveal->nonce)) {
            closeControl(socket, QStringLiteral("Pairing with %1 failed: its nonce does not keep its commitment — closing")
                                     .arg(address));
            return;
        }
        const Identity *own = m_options.identity ? m_options.identity : Identity::process();
        // The code mixes both key ids and both nonces, so either side can show it for the person
        // to compare. Without an identity, our key id is empty.
        c.code = pairing::code(own ? own->keyId() : QByteArray(), c.keyId, c.desktopNonce, reveal->nonce);
        c.phase = Phase::introduced;
        c.saidHello = true;
        if (m_refusingBurst && connectionsBeforeHello() < m_options.maxConnectionsBeforeHello)
            m_refusingBurst = false;
        // The pending entry is marked sealed, so allowPhone trusts this phone by its key rather
        // than its address.
        awaitApproval(socket, PendingApproval{address, c.name, c.code, true});
        return;
    }
    // BYE is taken in any phase.
    if (std::holds_alternative<secure::Bye>(message)) {
        twLog(kServer, QStringLiteral("Client sent BYE"));
        onClientGone(socket);
        return;
    }
    closeControl(socket, QStringLiteral("Control message from %1 out of turn — closing").arg(address));
}

// Returns true only when the whole encoded message was written and the socket is still connected
// after the flush. On false, the caller closes the connection.
bool ServerService::sendSecure(QTcpSocket *socket, const secure::Message &message)
{
    const QByteArray bytes = secure::encode(message);
    // As with the plain answer: a failing write is handled by the caller,
    // in order, not from inside write().
    const QSignalBlocker quiet(socket);
    if (socket->write(bytes) != bytes.size())
        return false;
    m_usage->addSent(bytes.size());
    socket->flush();
    return socket->state() == QAbstractSocket::ConnectedState;
}

// The connection stops counting and its end is no phone leaving. disconnectFromHost sends what is
// still buffered before closing, and the socket is deleted on disconnected. If it is already
// unconnected, with nothing left to write, it is deleted at once.
void ServerService::closeAfterWriting(QTcpSocket *socket)
{
    m_connections.remove(socket);
    socket->disconnect(this);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that never reads must not hold the descriptor.
    QTimer::singleShot(5000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    // Dropping a connection that had not said hello may bring the count under the limit.
    if (m_refusingBurst && connectionsBeforeHello() < m_options.maxConnectionsBeforeHello)
        m_refusingBurst = false;
}

} // namespace tw
