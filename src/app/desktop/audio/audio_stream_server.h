#pragma once

#include "protocol/audio_protocol.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QProcess;
class QTcpSocket;

namespace tw {

class ChannelServer;
class Clock;
class DataUsage;
class Identity;

// The desktop end of the audio stream: answers each connection with the
// status snapshot or the audio header, and copies the capture process's
// output to every audio client through a small per-client queue.
class AudioStreamServer : public QObject {
    Q_OBJECT
public:
    // A client that has had this much audio discarded since its last
    // completed write (about 8 s) has stopped reading and is dropped.
    static constexpr qint64 maxQueuedBytes = 262144;
    // A client's queue holds at most the newest this many bytes; older audio
    // is discarded in whole samples, so a slow client hears fresh audio with
    // gaps instead of falling further behind.
    static constexpr qint64 blockBytes = 8192;
    // The kernel send buffer asked for on audio sockets, so that a slow
    // client's backlog sits in the queue above (where it is bounded and
    // trimmed) rather than in the kernel.
    static constexpr int defaultSendBufferBytes = 16384;

    struct Options {
        quint16 port = audio::streamPort;
        QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
        DataUsage *dataUsage = nullptr;     // nullptr = DataUsage::instance()
        Clock *clock = nullptr;             // nullptr = Clock::system(); stamps the log lines
        int sendBufferBytes = defaultSendBufferBytes; // 0 = the system's default
        // Whose connections are served: asked with the dotted IPv4 address and
        // the key the peer showed in TLS (empty on a plain connection), at
        // every connection and every chunk, so a phone that is replaced stops
        // hearing at once. Empty serves everybody.
        std::function<bool(const QString &address, const QByteArray &keyId)> admits;
        // The key pair shown to phones that connect with TLS; the process's when null.
        const Identity *identity = nullptr;
    };

    explicit AudioStreamServer(QObject *parent = nullptr);
    explicit AudioStreamServer(Options options, QObject *parent = nullptr);
    ~AudioStreamServer() override;

    // Binds and listens unless already listening. Returns "" or the bind error.
    QCoro::Task<QString> startServer();
    // The only format produced: 16000 Hz, 1 channel.
    void setFormat();
    bool lowLatency() const { return m_lowLatency; }
    void setLowLatency(bool on) { m_lowLatency = on; }
    // Makes this process's standard output the audio source, replacing the
    // previous one; clients stay connected and the counters restart.
    QCoro::Task<> attachFfmpeg(QProcess *process);
    // Drops every connection and the listening socket.
    QCoro::Task<> stop();

    QString _audioContentType() const { return audio::audioContentType(m_sampleRate, m_channels); }

    bool isListening() const;
    quint16 port() const; // the bound port while listening, else the configured one
    int clientCount() const { return int(m_clients.size()); }
    qint64 chunks() const { return m_chunks; }
    qint64 bytes() const { return m_bytes; }
    bool hasFfmpeg() const { return m_subscribed; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    // Queued bytes per client, in client order.
    QList<qint64> pendingBytes() const;

signals:
    void clientCountChanged(int count);
    // Every chunk of capture output, as it is fanned out.
    void audioChunk(const QByteArray &chunk);

private:
    struct AudioClient {
        QTcpSocket *socket = nullptr;
        QByteArray pending;
        bool pumping = false;
        bool inPump = false;
        qint64 offset = 0;    // stream bytes taken from the queue, sent or discarded
        qint64 discarded = 0; // discarded since the last completed write
    };
    struct Connection {
        QByteArray request;
        QString address;
        QByteArray keyId; // the peer's key; empty on a plain connection
        bool closing = false; // status answered, waiting for the close
    };

    void log(const QString &text) const;
    bool admitted(const QString &address, const QByteArray &keyId) const;
    void onNewConnection();
    void onData(QTcpSocket *socket);
    void onBytesWritten(QTcpSocket *socket);
    void onOutput();
    void fanOut(const QByteArray &chunk);
    void pump(const std::shared_ptr<AudioClient> &client);
    void dropSocket(QTcpSocket *socket);
    void unsubscribe();
    DataUsage &usage() const;

    Options m_options;
    ChannelServer *m_server = nullptr;
    QList<std::shared_ptr<AudioClient>> m_clients;
    QHash<QTcpSocket *, Connection> m_connections;
    QPointer<QProcess> m_source;
    QList<QMetaObject::Connection> m_subscription;
    bool m_subscribed = false;
    qint64 m_chunks = 0;
    qint64 m_bytes = 0;
    int m_sampleRate = audio::defaultSampleRate;
    int m_channels = audio::defaultChannels;
    bool m_lowLatency = false;
};

} // namespace tw
