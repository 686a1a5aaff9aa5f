#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

class QSslSocket;

namespace tw {

class Clock;
class Identity;
class Timer;

// One connection of the phone's file client: connect with a time-out, pull
// chunks one wait at a time, take lines off a buffer. Waits throw
// FileTransferException; the end of the stream is a result, not an error.
class ClientChannels : public QObject {
    Q_OBJECT
public:
    explicit ClientChannels(Clock *clock = nullptr, QObject *parent = nullptr);
    ~ClientChannels() override;

    enum class Wait { data, end, timedOut };

    // Connects within timeoutMs; throws the connection error. With a server
    // key the connection is TLS (with identity, the process's when null) and
    // a desktop showing another key is refused; without one it is plain.
    QCoro::Task<> open(QString host, quint16 port, int timeoutMs = 8000, QByteArray serverKeyId = {},
                       const Identity *identity = nullptr);
    bool isSealed() const;

    // The next line (strict UTF-8, without its line feed), or nullopt at the
    // end of the stream. Each wait for a chunk is bounded by timeoutMs.
    QCoro::Task<std::optional<QString>> readLine(int timeoutMs = 20000);
    // The next chunk from the connection (never the buffer), or nullopt at
    // the end of the stream; throws after timeoutMs without one.
    QCoro::Task<std::optional<QByteArray>> nextChunk(int timeoutMs);
    // Waits up to timeoutMs for a chunk without taking it.
    QCoro::Task<Wait> waitForData(int timeoutMs);

    // Whatever the connection has delivered and nobody has taken yet.
    QByteArray readAvailable();
    // The same into buffer, which keeps its capacity from call to call:
    // a stream read this way allocates nothing per chunk.
    void readAvailableInto(QByteArray &buffer);
    // Up to max bytes: what the socket gathered, then straight from the
    // kernel, so a reader that keeps up takes more per wake-up than the
    // socket holds, copied once. Never waits; 0 when nothing is there.
    qint64 read(char *data, qint64 max);

    QByteArray takeBuffered();
    void pushBuffered(const QByteArray &bytes);
    bool hasBuffered() const { return !m_buffer.isEmpty(); }

    void write(const QByteArray &bytes);
    void write(QByteArrayView bytes);
    qint64 bytesToWrite() const;
    // Waits until at most highWater bytes are unsent (0: all of them). Returns
    // false when the connection ended first; throws after timeoutMs without
    // progress.
    QCoro::Task<bool> drain(qint64 highWater, int timeoutMs);

    // Ends the connection; a pending wait returns at once.
    void close();
    bool isClosed() const { return m_closed; }
    // Whether reply bytes have arrived that nobody has read yet.
    bool hasIncoming() const;

    // The longest reply line accepted (a big folder's listing is one line).
    static constexpr qsizetype maxReplyLine = 64 * 1024 * 1024;
    // The most the socket holds unread; a chunk is never larger.
    static constexpr qint64 readChunk = 256 * 1024;

signals:
    void wake();

private:
    bool ended() const;
    void abortSocket();
    void notify();
    void startTimer(int timeoutMs);

    Clock *m_clock;
    QSslSocket *m_socket;
    Timer *m_timer;
    QByteArray m_buffer;
    bool m_timedOut = false;
    bool m_closed = false;
    bool m_armed = false; // a wait is suspended on wake()
};

} // namespace tw
