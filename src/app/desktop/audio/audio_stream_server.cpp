/*
 * Serves captured audio to phones over one listening port that takes both TLS and plain
 * connections. Each accepted socket is checked by the admits callback, then kept in m_connections
 * while its request header builds up; a status request is answered and closed, any other complete
 * request makes the socket an audio client in m_clients. Capture output read by onOutput goes
 * through fanOut into each client's queue, trimmed to blockBytes, and pump writes the queue out;
 * onBytesWritten resumes pumping once the socket's backlog drains. dropSocket is the one way out
 * and removes a socket from both collections.
 */
#include "desktop/audio/audio_stream_server.h"

#include "core/address_text.h"
#include "core/clock.h"
#include "core/log.h"
#include "desktop/data_usage.h"
#include "security/channel.h"
#include "security/identity.h"

#include <QProcess>
#include <QSslSocket>
#include <algorithm>

namespace tw {

namespace {

// What the socket still has to send. A TLS socket encrypts what it is given
// at once, so its backlog is in the encrypted buffer.
qint64 unsent(const QTcpSocket *socket)
{
    qint64 n = socket->bytesToWrite();
    if (channel::isSealed(socket))
        n += static_cast<const QSslSocket *>(socket)->encryptedBytesToWrite();
    return n;
}

} // namespace

AudioStreamServer::AudioStreamServer(QObject *parent) : AudioStreamServer(Options{}, parent) {}

AudioStreamServer::AudioStreamServer(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
}

AudioStreamServer::~AudioStreamServer()
{
    unsubscribe();
    // Signals are cut before abort so that a disconnect it may raise does not run dropSocket on a
    // server being destroyed.
    for (auto it = m_connections.keyBegin(); it != m_connections.keyEnd(); ++it) {
        (*it)->disconnect(this);
        (*it)->abort();
        (*it)->deleteLater();
    }
}

void AudioStreamServer::log(const QString &text) const
{
    twLogTimed(m_options.clock, QStringLiteral("[TW-STREAM"), text);
}

DataUsage &AudioStreamServer::usage() const
{
    return m_options.dataUsage ? *m_options.dataUsage : DataUsage::instance();
}

bool AudioStreamServer::isListening() const
{
    return m_server && m_server->isListening();
}

quint16 AudioStreamServer::port() const
{
    // With a configured port of 0 this answers 0 until listen has picked a port.
    return isListening() ? m_server->serverPort() : m_options.port;
}

QList<qint64> AudioStreamServer::pendingBytes() const
{
    QList<qint64> out;
    for (const auto &c : m_clients)
        out.append(c->pending.size());
    return out;
}

QCoro::Task<QString> AudioStreamServer::startServer()
{
    // A second call is a no-op reported as success.
    if (m_server)
        co_return QString();
    // TLS for phones that hold a key, plain for version 1 ones, on one port.
    ChannelGreeter::Options greeting;
    greeting.identity = m_options.identity ? m_options.identity : Identity::process();
    greeting.clock = m_options.clock;
    auto *server = new ChannelServer(greeting, this);
    if (!server->listen(m_options.bindAddress, m_options.port)) {
        const QString error = server->errorString();
        // Deleting on failure keeps m_server null, so a later call tries to bind again.
        delete server;
        co_return error;
    }
    m_server = server;
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &AudioStreamServer::onNewConnection);
    connect(m_server->greeter(), &ChannelGreeter::refused, this, [this](const QString &peer, const QString &reason) {
        log(QStringLiteral("Refused %1: %2").arg(peer, reason));
    });
    log(QStringLiteral("Listening on :%1").arg(m_server->serverPort()));
    co_return QString();
}

void AudioStreamServer::setFormat()
{
    m_sampleRate = audio::defaultSampleRate;
    m_channels = audio::defaultChannels;
}

bool AudioStreamServer::admitted(const QString &address, const QByteArray &keyId) const
{
    return !m_options.admits || m_options.admits(address, keyId);
}

void AudioStreamServer::onNewConnection()
{
    // Drains every queued connection in one pass, since one signal may cover several.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QString address = dottedAddress(socket->peerAddress());
        const QByteArray keyId = channel::peerKeyId(socket);
        if (!admitted(address, keyId)) {
            // The desktop's sound is for the connected phone only: nothing
            // is read from or written to anybody else.
            log(QStringLiteral("Refused %1: not the connected phone").arg(address)
                + (keyId.isEmpty() ? QStringLiteral(" (not encrypted)")
                                   : QStringLiteral(" (key %1)").arg(shortKeyText(keyId))));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Parented to the server so any socket still alive is deleted with it.
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (m_options.sendBufferBytes > 0)
            socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_options.sendBufferBytes);
        m_connections.insert(socket, Connection{QByteArray(), address, keyId});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { onBytesWritten(socket); });
        // unsent() also counts encrypted bytes, which can still be waiting after bytesWritten;
        // this signal lets onBytesWritten see them leave.
        if (auto *ssl = qobject_cast<QSslSocket *>(socket))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, [this, socket] { onBytesWritten(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropSocket(socket); });
        // Both signals may arrive for one socket; dropSocket ignores the second.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { dropSocket(socket); });
        // Data may have come with the connection.
        if (socket->bytesAvailable() > 0)
            onData(socket);
    }
}

void AudioStreamServer::onData(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // Read and counted even when closing, so the buffer drains and the usage includes it.
    const QByteArray data = socket->readAll();
    usage().addReceived(data.size());
    if (it->closing)
        return;
    it->request += data;

    const audio::RequestClassification request = audio::classifyRequest(it->request);
    if (request.kind == audio::RequestKind::incomplete) {
        // A header still incomplete past maxRequestHeaderBytes drops the socket instead of growing
        // the buffer.
        if (it->request.size() > audio::maxRequestHeaderBytes) {
            log(QStringLiteral("Request header from %1 passed %2 bytes — dropped")
                    .arg(it->address).arg(audio::maxRequestHeaderBytes));
            dropSocket(socket);
        }
        return;
    }
    log(QStringLiteral("Client HTTP request: ") + request.firstLine + QStringLiteral(" from ") + it->address);

    if (request.kind == audio::RequestKind::status) {
        // The snapshot carries the client count, the chunk and byte counters since the last
        // attach, and whether a source was attached.
        const QByteArray reply = audio::statusResponse(clientCount(), m_chunks, m_bytes, m_subscribed);
        socket->write(reply);
        usage().addSent(reply.size());
        it->closing = true;
        it->request.clear();
        // Closes once the reply has left; the disconnect then drops it.
        socket->disconnectFromHost();
        return;
    }

    it->request.clear();
    // A socket already serving audio gets no second header or client entry for a repeated request.
    const bool known = std::any_of(m_clients.cbegin(), m_clients.cend(),
                                   [socket](const auto &c) { return c->socket == socket; });
    if (known)
        return;
    // The header reflects the format and low-latency flag as they stand when this client arrives.
    const QByteArray header = audio::audioResponseHeader(m_sampleRate, m_channels, m_lowLatency);
    socket->write(header);
    usage().addSent(header.size());
    auto client = std::make_shared<AudioClient>();
    client->socket = socket;
    m_clients.append(client);
    log(QStringLiteral("✅ Client %1 added — total: %2").arg(it->address).arg(m_clients.size()));
    emit clientCountChanged(clientCount());
}

QCoro::Task<> AudioStreamServer::attachFfmpeg(QProcess *process)
{
    // Counters restart and the old source's signals are cut before the new one is taken.
    m_chunks = 0;
    m_bytes = 0;
    unsubscribe();
    m_source = process;
    m_subscribed = true;
    // With a null process nothing is connected, so no audio flows until the next attach.
    if (!process)
        co_return;
    m_subscription.append(connect(process, &QProcess::readyReadStandardOutput, this, &AudioStreamServer::onOutput));
    m_subscription.append(connect(process, &QProcess::readChannelFinished, this,
                                  [this] { log(QStringLiteral("FFmpeg stdout closed")); }));
    m_subscription.append(connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        // Only read errors are logged here; other process errors pass without a line.
        if (e == QProcess::ReadError && m_source)
            log(QStringLiteral("FFmpeg stdout error: ") + m_source->errorString());
    }));
    // Output that arrived before the attach is audio too.
    if (process->bytesAvailable() > 0)
        onOutput();
    co_return;
}

void AudioStreamServer::unsubscribe()
{
    for (const auto &c : std::as_const(m_subscription))
        disconnect(c);
    m_subscription.clear();
    // The QPointer is cleared too, so a late onOutput returns without reading.
    m_source = nullptr;
}

void AudioStreamServer::onOutput()
{
    if (!m_source)
        return;
    // Reads everything buffered, so one signal may yield a chunk of any size.
    const QByteArray chunk = m_source->readAllStandardOutput();
    if (!chunk.isEmpty())
        fanOut(chunk);
}

void AudioStreamServer::fanOut(const QByteArray &chunk)
{
    ++m_chunks;
    m_bytes += chunk.size();
    // Emitted before any client sees the chunk, and whether or not any client is connected.
    emit audioChunk(chunk);
    // A client may be dropped while we go: work on a snapshot.
    const auto snapshot = m_clients;
    for (const auto &client : snapshot) {
        // Clients dropped earlier in this loop are skipped.
        if (!m_clients.contains(client))
            continue;
        const Connection connection = m_connections.value(client->socket);
        // A client whose address or key no longer passes is dropped before it gets this chunk.
        if (m_options.admits && !admitted(connection.address, connection.keyId)) {
            dropSocket(client->socket);
            continue;
        }
        client->pending += chunk;
        if (client->pending.size() > blockBytes) {
            // Keep the newest audio; the cut stays on a sample boundary.
            qint64 excess = client->pending.size() - blockBytes;
            // Rounds the cut up to an even stream position: with offset 0 and 8193 bytes queued,
            // excess 1 becomes 2, leaving 8191 bytes and offset 2.
            excess += (client->offset + excess) % 2;
            client->pending.remove(0, excess);
            client->offset += excess;
            client->discarded += excess;
            // Across trims this adds up until a completed write resets it; past maxQueuedBytes the
            // client counts as stalled.
            if (client->discarded > maxQueuedBytes) {
                dropSocket(client->socket);
                continue;
            }
        }
        // A client already pumping is left to onBytesWritten, which continues once its socket
        // drains.
        if (!client->pumping) {
            client->pumping = true;
            pump(client);
        }
    }
}

void AudioStreamServer::pump(const std::shared_ptr<AudioClient> &client)
{
    // Guards against a nested call for the same client reached through signals raised by write or
    // flush; the outer loop carries on.
    if (client->inPump)
        return;
    client->inPump = true;
    while (client->pumping) {
        if (client->pending.isEmpty()) {
            client->pumping = false;
            break;
        }
        // The queue is at most one block: it goes out whole.
        const QByteArray block = client->pending;
        client->pending.clear();
        // Counted as taken when dequeued, keeping offset in step with the parity rule used in
        // fanOut.
        client->offset += block.size();
        QTcpSocket *socket = client->socket;
        // A short or failed write ends the client rather than resending the remainder.
        if (socket->write(block) != block.size()) {
            dropSocket(socket);
            break;
        }
        usage().addSent(block.size());
        // flush hands as much as it can to the socket now, so unsent() below shows only the real
        // backlog.
        socket->flush();
        if (!m_clients.contains(client) || unsent(socket) > 0)
            break; // dropped, or the rest leaves on bytesWritten
    }
    client->inPump = false;
}

void AudioStreamServer::onBytesWritten(QTcpSocket *socket)
{
    // Waits until both the plain and the encrypted backlog are empty.
    if (unsent(socket) > 0)
        return;
    for (const auto &entry : std::as_const(m_clients)) {
        if (entry->socket == socket) {
            // Our own reference: a failed write drops the client from the list.
            const std::shared_ptr<AudioClient> client = entry;
            // A drained socket shows the client is reading, so its discard tally starts over.
            client->discarded = 0;
            if (client->pumping)
                pump(client);
            return;
        }
    }
}

void AudioStreamServer::dropSocket(QTcpSocket *socket)
{
    // Removal from m_connections doubles as the guard that makes repeated calls harmless.
    if (!m_connections.remove(socket))
        return; // dropped before
    const qsizetype removed =
        m_clients.removeIf([socket](const std::shared_ptr<AudioClient> &c) { return c->socket == socket; });
    socket->disconnect(this);
    channel::discard(socket);
    // Sockets that only sent an incomplete request or a status query were never clients and emit
    // nothing.
    if (removed > 0)
        emit clientCountChanged(clientCount());
}

QCoro::Task<> AudioStreamServer::stop()
{
    unsubscribe();
    m_subscribed = false;
    // Keys are copied first because each dropSocket removes its entry.
    const auto snapshot = m_connections.keys();
    for (QTcpSocket *socket : snapshot)
        dropSocket(socket);
    m_clients.clear();
    if (m_server) {
        m_server->close();
        // Deleted later rather than at once; m_server is null from here, so startServer can build
        // a new one.
        m_server->deleteLater();
        m_server = nullptr;
    }
    log(QStringLiteral("Server stopped"));
    co_return;
}

} // namespace tw
