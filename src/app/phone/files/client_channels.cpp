/*
 * Wraps one socket that carries a file transfer to the desktop, either plain TCP or TLS pinned to
 * the desktop's key id, and turns its Qt signals into coroutine waits. Every socket signal and the
 * single-shot timer call notify(), which emits wake() only when a waiter has set m_armed. Each
 * waiting loop re-checks the socket state on every wake and re-arms before awaiting again. Replies
 * are read as lines through m_buffer. Payloads go through read(), write() and drain(), which
 * applies backpressure. Once close() runs, reads return nothing, writes are dropped and every wait
 * ends.
 */
#include "phone/files/client_channels.h"

#include "core/clock.h"
#include "core/utf8.h"
#include "phone/files/file_transfer_client.h"
#include "protocol/transfer.h"
#include "security/channel.h"
#include "security/identity.h"

#include <QSslSocket>
#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <sys/socket.h>

namespace tw {

ClientChannels::ClientChannels(Clock *clock, QObject *parent)
    : QObject(parent),
      m_clock(clock ? clock : Clock::system()),
      m_socket(new QSslSocket(this)),
      m_timer(m_clock->createTimer(this))
{
    m_timer->setSingleShot(true);
    // Unbounded, a reader that fell behind once takes the whole kernel
    // buffer (megabytes) in one gulp, into fresh pages every time, and stays
    // behind; bounded, the rest waits in the kernel and the sender slows down.
    m_socket->setReadBufferSize(readChunk);
    // The timeout only raises a flag and wakes the waiter; each loop decides for itself whether a
    // timeout throws or returns.
    connect(m_timer, &Timer::timeout, this, [this] {
        m_timedOut = true;
        notify();
    });
    connect(m_socket, &QTcpSocket::connected, this, &ClientChannels::notify);
    connect(m_socket, &QTcpSocket::readyRead, this, &ClientChannels::notify);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &ClientChannels::notify);
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &ClientChannels::notify);
    connect(m_socket, &QSslSocket::encrypted, this, &ClientChannels::notify);
    // The desktop's certificate is self-signed; its key is what is checked.
    connect(m_socket, &QSslSocket::sslErrors, m_socket, [this](const QList<QSslError> &) { m_socket->ignoreSslErrors(); });
    connect(m_socket, &QTcpSocket::disconnected, this, &ClientChannels::notify);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ClientChannels::notify);
}

ClientChannels::~ClientChannels()
{
    // Aborting drops any unsent data and closes the descriptor immediately, rather than waiting on
    // a graceful close.
    abortSocket();
}

void ClientChannels::abortSocket()
{
    m_socket->abort();
}

void ClientChannels::notify()
{
    // wake() resumes the waiter through a queued call; emitting it twice
    // before that would resume it twice.
    if (!m_armed)
        return;
    m_armed = false;
    emit wake();
}

// Clears the flag left by an earlier wait, so a timeout that already fired is not taken as this
// wait's.
void ClientChannels::startTimer(int timeoutMs)
{
    m_timedOut = false;
    m_timer->start(timeoutMs);
}

// Sealing is chosen by serverKeyId alone: an empty id means plain TCP and no key check. Failures
// are checked in a fixed order: closed, then socket gone, then timeout. The message shows whole
// seconds, so 1500 ms reads as "1 s".
QCoro::Task<> ClientChannels::open(QString host, quint16 port, int timeoutMs, QByteArray serverKeyId,
                                   const Identity *identity)
{
    const bool sealed = !serverKeyId.isEmpty();
    if (sealed) {
        if (!identity)
            identity = Identity::process();
        if (!identity)
            throw FileTransferException(QStringLiteral("This phone has no key pair for a secure connection"),
                                        FileTransferException::Kind::connection);
        channel::configureClient(m_socket, *identity);
        m_socket->connectToHostEncrypted(host, port);
    } else {
        m_socket->connectToHost(host, port);
    }
    startTimer(timeoutMs);
    for (;;) {
        const auto state = m_socket->state();
        // For TLS, ConnectedState arrives before the handshake finishes, so the loop keeps waiting
        // until encrypted() is also reported.
        if (state == QAbstractSocket::ConnectedState && (!sealed || m_socket->isEncrypted()))
            break;
        if (m_closed) {
            m_timer->stop();
            throw FileTransferException(QStringLiteral("Connection closed"),
                                        FileTransferException::Kind::connection);
        }
        // A failed connect drops back to UnconnectedState, and errorString() then holds the
        // reason.
        if (state == QAbstractSocket::UnconnectedState) {
            m_timer->stop();
            throw FileTransferException(m_socket->errorString(),
                                        FileTransferException::Kind::connection);
        }
        if (m_timedOut) {
            abortSocket();
            throw FileTransferException(
                QStringLiteral("Could not connect to %1 within %2 s").arg(host).arg(timeoutMs / 1000),
                FileTransferException::Kind::connection);
        }
        m_armed = true;
        co_await qCoro(this, &ClientChannels::wake);
    }
    m_timer->stop();
    // Before a byte of the request leaves: the desktop is the one paired with.
    if (sealed && channel::peerKeyId(m_socket) != serverKeyId) {
        abortSocket();
        throw FileTransferException(QStringLiteral("The desktop's key does not match"),
                                    FileTransferException::Kind::connection);
    }
    // Disables Nagle's algorithm so that short request lines leave at once instead of being held
    // back to coalesce.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

bool ClientChannels::isSealed() const
{
    return m_socket->isEncrypted();
}

bool ClientChannels::ended() const
{
    return m_closed || m_socket->state() == QAbstractSocket::UnconnectedState;
}

bool ClientChannels::hasIncoming() const
{
    // Counts bytes already pulled into the line buffer, not only those still in the socket.
    return !m_buffer.isEmpty() || m_socket->bytesAvailable() > 0;
}

// Data wins over end: bytes that arrived before the peer hung up are still reported as data first.
// On timedOut the single-shot timer has already fired, so it is not stopped.
QCoro::Task<ClientChannels::Wait> ClientChannels::waitForData(int timeoutMs)
{
    startTimer(timeoutMs);
    for (;;) {
        if (!m_closed && m_socket->bytesAvailable() > 0) {
            m_timer->stop();
            co_return Wait::data;
        }
        if (ended()) {
            m_timer->stop();
            co_return Wait::end;
        }
        if (m_timedOut)
            co_return Wait::timedOut;
        m_armed = true;
        co_await qCoro(this, &ClientChannels::wake);
    }
}

QByteArray ClientChannels::readAvailable()
{
    return m_closed ? QByteArray() : m_socket->readAll();
}

// Reuses the caller's array to avoid a new allocation per read. A failed read (-1) leaves the
// buffer empty.
void ClientChannels::readAvailableInto(QByteArray &buffer)
{
    const qint64 available = m_closed ? 0 : m_socket->bytesAvailable();
    buffer.resize(available);
    const qint64 n = available > 0 ? m_socket->read(buffer.data(), available) : 0;
    buffer.resize(std::max<qint64>(n, 0));
}

// Tops up a plain socket's result with a non-blocking recv() on the descriptor, which bypasses the
// bounded Qt read buffer. For example, with max 64 KiB and 16 KiB returned by the socket, recv is
// asked for the remaining 48 KiB.
qint64 ClientChannels::read(char *data, qint64 max)
{
    if (m_closed || max <= 0)
        return 0;
    qint64 n = std::max<qint64>(m_socket->read(data, max), 0);
    // TLS: only the socket can decrypt, the descriptor holds ciphertext.
    const qintptr fd = m_socket->isEncrypted() ? -1 : m_socket->socketDescriptor();
    if (n < max && fd >= 0 && m_socket->state() == QAbstractSocket::ConnectedState) {
        ssize_t direct;
        do
            direct = ::recv(int(fd), data + n, size_t(max - n), MSG_DONTWAIT);
        while (direct < 0 && errno == EINTR);
        // The end of the stream and errors are left for the socket's next look.
        if (direct > 0)
            n += direct;
    }
    return n;
}

QCoro::Task<std::optional<QByteArray>> ClientChannels::nextChunk(int timeoutMs)
{
    const Wait wait = co_await waitForData(timeoutMs);
    if (wait == Wait::timedOut)
        throw FileTransferException(
            QStringLiteral("No data from the PC for %1 s").arg(timeoutMs / 1000),
            FileTransferException::Kind::timeout);
    if (wait == Wait::end)
        co_return std::nullopt;
    co_return readAvailable();
}

// The returned line excludes the '\n' but keeps any '\r'. Bytes after the newline stay in m_buffer
// for the next call or for takeBuffered().
QCoro::Task<std::optional<QString>> ClientChannels::readLine(int timeoutMs)
{
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n');
        if (lf >= 0) {
            const QByteArray line = m_buffer.left(lf);
            m_buffer.remove(0, lf + 1);
            auto text = decodeUtf8Strict(line);
            if (!text)
                throw FileTransferException(QStringLiteral("The PC's reply is not valid UTF-8"),
                                            FileTransferException::Kind::parse);
            co_return *text;
        }
        // The length check runs only after no newline is found, so the buffer can exceed
        // maxReplyLine by one chunk before this throws.
        if (m_buffer.size() > maxReplyLine)
            throw FileTransferException(QStringLiteral("The PC's reply line is too long"),
                                        FileTransferException::Kind::parse);
        const auto chunk = co_await nextChunk(timeoutMs);
        // At end of stream an unfinished line stays in m_buffer and the caller gets nullopt.
        if (!chunk)
            co_return std::nullopt;
        m_buffer.append(*chunk);
    }
}

// Hands over bytes read past the last line, such as the start of a payload, and leaves the buffer
// empty.
QByteArray ClientChannels::takeBuffered()
{
    QByteArray bytes;
    bytes.swap(m_buffer);
    return bytes;
}

// Prepending keeps these bytes ahead of anything buffered afterwards.
void ClientChannels::pushBuffered(const QByteArray &bytes)
{
    if (!bytes.isEmpty())
        m_buffer.prepend(bytes);
}

void ClientChannels::write(const QByteArray &bytes)
{
    if (!m_closed)
        m_socket->write(bytes);
}

void ClientChannels::write(QByteArrayView bytes)
{
    if (!m_closed)
        m_socket->write(bytes.data(), bytes.size());
}

qint64 ClientChannels::bytesToWrite() const
{
    // A TLS socket encrypts what it is given at once; what waits is mostly
    // in its encrypted buffer.
    return m_socket->bytesToWrite() + (m_socket->isEncrypted() ? m_socket->encryptedBytesToWrite() : 0);
}

// Returns true once queued bytes fall to highWater or a reply is waiting, and false if the
// connection ended. Progress restarts the timer, so only a stall throws. For example, with a 10 s
// timeout, a drop from 800 to 500 bytes at 9 s gives another full 10 s.
QCoro::Task<bool> ClientChannels::drain(qint64 highWater, int timeoutMs)
{
    startTimer(timeoutMs);
    // Starting from the current level means the first pass never counts as progress.
    qint64 last = bytesToWrite();
    for (;;) {
        const qint64 pending = bytesToWrite();
        if (ended()) {
            m_timer->stop();
            co_return false;
        }
        if (pending <= highWater || hasIncoming()) {
            m_timer->stop();
            co_return true;
        }
        if (pending < last) {
            // Progress: the time-out counts from here.
            last = pending;
            startTimer(timeoutMs);
        }
        if (m_timedOut)
            throw FileTransferException(
                QStringLiteral("The PC took no data for %1 s").arg(timeoutMs / 1000),
                FileTransferException::Kind::timeout);
        m_armed = true;
        co_await qCoro(this, &ClientChannels::wake);
    }
}

void ClientChannels::close()
{
    if (m_closed)
        return;
    // Set before abortSocket(), so any signals the abort raises, and any woken waiter, already see
    // the channel as closed.
    m_closed = true;
    abortSocket();
    notify();
}

} // namespace tw
