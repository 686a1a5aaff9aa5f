/*
 * Plays the desktop's audio stream on the phone. onConnected stores the host and key id, then
 * starts a coroutine that opens a plain or TLS socket, sends the stream request and reads the
 * response header, which picks the profile and format. PCM bytes gather in m_buffer until the
 * prebuffer is reached; a repeating drain timer then turns up to 20 ms per tick into volume-scaled
 * samples for the PcmPlayer, while trimBacklog drops old audio. Each opened socket gets a new
 * m_generation, and handlers holding an older number do nothing. A lost stream is retried every
 * reconnectDelayMs until the host is cleared.
 */
#include "phone/sound_service.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/number_text.h"
#include "platform/audio_qt_pcm_player.h"
#include "core/first_event.h"
#include "security/channel.h"
#include "security/identity.h"

#include <QLocale>
#include <QSslSocket>
#include <algorithm>
#include <climits>
#include <cmath>

namespace tw {

SoundService &SoundService::instance()
{
    // Built once, on the first call; the constructor registers it as the SoundControl instance.
    static SoundService *service = [] {
        Options options;
        options.player = std::make_shared<QtPcmPlayer>();
        return new SoundService(std::move(options));
    }();
    return *service;
}

SoundService::SoundService(Options options, QObject *parent)
    : QObject(parent),
      m_clock(options.clock ? options.clock : Clock::system()),
      m_port(options.port),
      m_player(options.player ? std::move(options.player) : std::make_shared<QtPcmPlayer>()),
      m_identity(options.identity)
{
    // The drain timer repeats; the reconnect timer fires once per scheduled retry.
    m_drainTimer = m_clock->createTimer(this);
    m_drainTimer->setSingleShot(false);
    connect(m_drainTimer, &Timer::timeout, this, &SoundService::_drainOnce);
    m_reconnectTimer = m_clock->createTimer(this);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &Timer::timeout, this, &SoundService::_onReconnectTimer);
    // From here on, the connection's start and stop calls reach this object.
    SoundControl::setInstance(this);
}

SoundService::~SoundService()
{
    // Another service may have registered since, so only this one's own registration is cleared.
    if (SoundControl::instance() == this)
        SoundControl::setInstance(nullptr);
    // Finishing the wait wakes a connect coroutine still suspended in startPlayback.
    if (m_connectWait)
        m_connectWait->finish(QStringLiteral("cancelled"));
    forgetSocket();
}

void SoundService::log(const QString &text) const
{
    twLogTimed(m_clock, QStringLiteral("[TW-AUDIO"), text);
}

bool SoundService::isReconnectPending() const
{
    return m_reconnectTimer->isActive();
}

bool SoundService::isDrainTimerActive() const
{
    return m_drainTimer->isActive();
}

void SoundService::computePrebuffer()
{
    // Bytes for the profile's milliseconds of 16-bit audio, capped at INT_MAX. Example: 80 ms at
    // 48000 Hz stereo gives 80 * 48000 * 2 * 2 / 1000 = 15360 bytes.
    m_prebufferBytes = int(std::min<qint64>(qint64(m_profileMs) * m_sampleRate * m_channels * 2 / 1000, INT_MAX));
}

qint64 SoundService::msToBytes(int ms) const
{
    const qint64 frameBytes = qint64(m_channels) * 2;
    // Divides before multiplying by the frame size, so the result is always a whole number of
    // frames. Example: 10 ms at 48000 Hz stereo is 480 frames, 1920 bytes.
    return qint64(ms) * m_sampleRate / 1000 * frameBytes;
}

int SoundService::limitMs() const
{
    // Low latency (40 ms) gives 60 ms; quality gives the larger of 120 ms and one and a half times
    // the profile, so 80 ms gives 120 ms.
    return m_profileMs == lowLatencyProfileMs ? lowLatencyLimitMs
                                              : std::max(qualityLimitMs, m_profileMs * 3 / 2);
}

qint64 SoundService::backlogBytes() const
{
    // The player reports frames, so they are turned back into bytes to add to the local buffer.
    return m_buffer.size() + m_player->queuedFrames() * m_channels * 2;
}

void SoundService::onConnected(const QString &host, const QByteArray &serverKeyId)
{
    m_host = host;
    m_serverKeyId = serverKeyId;
    // Every (re)start by the connection is a fresh series of attempts.
    m_reconnectAttempts = 0;
    emit changed();
    // Sets the player up for the default format so it is ready before the header names the real
    // one.
    _ensureSetup();
    // The returned task is not awaited: it runs up to its first suspension and then continues from
    // the event loop.
    startPlayback();
}

void SoundService::onDisconnected()
{
    log(QStringLiteral("onDisconnected"));
    m_host.clear();
    stopPlayback();
}

void SoundService::setVolume(double volume)
{
    // NaN becomes 0 and anything outside [0, 1] is clamped; 1.5 becomes 1.0.
    m_volume = std::clamp(std::isnan(volume) ? 0.0 : volume, 0.0, 1.0);
    log(QStringLiteral("Volume set to ") + realNumberText(m_volume));
    emit changed();
}

void SoundService::_ensureSetup(int sampleRate, int channels)
{
    // A player already set up for this format is left as it is.
    if (m_playerReady && sampleRate == m_sampleRate && channels == m_channels)
        return;
    // The format is stored even if set-up then fails; m_playerReady stays false, so the next call
    // with the same format tries again.
    m_sampleRate = sampleRate;
    m_channels = channels;
    computePrebuffer();
    QString error = m_player->setup(sampleRate, channels);
    if (error.isEmpty())
        error = m_player->setFeedThreshold(feedThresholdFrames);
    if (error.isEmpty())
        error = m_player->setFeedCallback([](int) {}); // the drain timer feeds
    if (error.isEmpty())
        error = m_player->setLogLevelNone();
    if (!error.isEmpty()) {
        log(QStringLiteral("PCM player set-up error: ") + error);
        // With m_playerReady false, _drainOnce and the trim in _bufferPcm do nothing.
        m_playerReady = false;
        emit changed();
        return;
    }
    m_playerReady = true;
    log(QStringLiteral("PCM player set up: %1 Hz, %2 ch, prebuffer %3 B")
            .arg(sampleRate).arg(channels).arg(m_prebufferBytes));
    emit changed();
}

QCoro::Task<> SoundService::startPlayback()
{
    // A connect already on its way counts as streaming: two would both feed.
    if (m_streaming || m_connecting || m_host.isEmpty())
        co_return;
    m_reconnectTimer->stop();
    // Copied because m_host may be cleared while the coroutine waits.
    const QString host = m_host;
    log(QStringLiteral("Connecting to raw PCM stream at %1:%2").arg(host, QString::number(m_port)));

    m_connecting = true;
    const QByteArray keyId = m_serverKeyId;
    // No key id means no identity is needed; otherwise an identity given in the options wins over
    // the process's own.
    const Identity *identity = keyId.isEmpty() ? nullptr : m_identity ? m_identity : Identity::process();
    auto *socket = new QSslSocket(this);
    m_socket = socket;
    // The new generation makes any handler of an earlier socket ignore its signals.
    const quint64 generation = ++m_generation;
    emit changed();

    // The service may be gone by the time the wait ends; the guard is checked right after
    // resuming.
    QPointer<SoundService> self(this);
    FirstEvent connected;
    m_connectWait = &connected;
    connect(socket, &QTcpSocket::errorOccurred, &connected,
            [&connected, socket] { connected.finish(socket->errorString()); });
    // The timeout timer has no parent; the unique_ptr in the coroutine frame owns it and deletes
    // it when the coroutine ends.
    std::unique_ptr<Timer> limit(m_clock->createTimer(nullptr));
    limit->setSingleShot(true);
    connect(limit.get(), &Timer::timeout, &connected,
            [&connected] { connected.finish(QStringLiteral("Connection timed out")); });
    limit->start(connectTimeoutMs);
    if (keyId.isEmpty()) {
        connect(socket, &QTcpSocket::connected, &connected, [&connected] { connected.finish(); });
        socket->connectToHost(host, m_port);
    } else if (!identity) {
        // The wait is finished before it starts, so the co_await below resumes at once with this
        // error.
        connected.finish(QStringLiteral("This phone has no key pair for a secure connection"));
    } else {
        // The desktop's certificate is self-signed: its key is the check.
        channel::configureClient(socket, *identity);
        connect(socket, &QSslSocket::sslErrors, socket, [socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
        // The handshake alone is not enough: the peer's key id must equal the one the connection
        // supplied, else the connect counts as failed.
        connect(socket, &QSslSocket::encrypted, &connected, [&connected, socket, keyId] {
            connected.finish(channel::peerKeyId(socket) == keyId ? QString()
                                                                  : QStringLiteral("The desktop's key does not match"));
        });
        socket->connectToHostEncrypted(host, m_port);
    }

    // Resumes with the text given to finish: empty means connected, anything else is the error.
    const QString error = co_await connected.wait();
    if (!self)
        co_return;
    limit->stop();
    if (m_connectWait == &connected)
        m_connectWait = nullptr;
    // stopPlayback or a newer connect raised the generation; this attempt's socket is no longer
    // the current one.
    if (generation != m_generation)
        co_return; // stopped meanwhile; the stop forgot the socket
    m_connecting = false;

    if (!error.isEmpty()) {
        log(QStringLiteral("startPlayback error: ") + error);
        m_streaming = false;
        forgetSocket();
        emit changed();
        _scheduleReconnect();
        co_return;
    }

    // Asks the socket to send small writes at once.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_streaming = true;
    m_reconnectAttempts = 0;
    log(QStringLiteral("Socket connected"));
    emit changed();

    // A fresh header reader for each stream, so bytes of an earlier response are not mixed in.
    m_header = audio::StreamHeaderReader();
    m_headerRead = false;
    // Each handler carries this socket's generation so it is ignored once the socket is replaced
    // or stopped.
    connect(socket, &QTcpSocket::readyRead, this, [this, generation] { _onData(generation); });
    connect(socket, &QTcpSocket::disconnected, this, [this, generation] { _onStreamEnd(generation, QString()); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, generation, socket](QAbstractSocket::SocketError e) {
        // A close by the desktop is the end of the stream, reported by disconnected.
        if (e != QAbstractSocket::RemoteHostClosedError)
            _onStreamEnd(generation, socket->errorString());
    });
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // It ended before we resumed: its end signals have gone by unheard.
        _onStreamEnd(generation, socket->error() == QAbstractSocket::RemoteHostClosedError ? QString()
                                                                                          : socket->errorString());
        co_return;
    }
    socket->write(audio::streamRequest(host));
    // Data that came before readyRead was connected would otherwise wait for the next arrival.
    if (socket->bytesAvailable() > 0)
        _onData(generation);
}

void SoundService::_onData(quint64 generation)
{
    // A handler of a forgotten or stopped socket does nothing.
    if (generation != m_generation || !m_socket)
        return;
    const QByteArray data = m_socket->readAll();
    // After the header every byte is PCM.
    if (m_headerRead) {
        _bufferPcm(data);
        return;
    }
    // The reader keeps collecting until the header is complete; then _handleHeader takes over.
    if (!m_header.feed(data)) {
        if (m_header.collectedBytes() > maxResponseHeaderBytes)
            _onStreamEnd(generation, QStringLiteral("response header too long"));
        return;
    }
    _handleHeader();
}

void SoundService::_handleHeader()
{
    // Set first so later data skips the header reader.
    m_headerRead = true;
    const audio::StreamHeader header = m_header.header();
    m_profileMs = header.lowLatency ? lowLatencyProfileMs : qualityProfileMs;
    // Computed from the header's own format, because m_sampleRate and m_channels still hold the
    // previous one until _ensureSetup below.
    m_prebufferBytes = int(std::min<qint64>(
        qint64(m_profileMs) * header.sampleRate * header.channels * 2 / 1000, INT_MAX));
    // Nothing of an earlier stream is played.
    m_buffer.clear();
    m_draining = false;
    m_tickCounter = 0;
    // PCM that came in the same read as the end of the header is buffered at once.
    _bufferPcm(m_header.takeBody());
    _ensureSetup(header.sampleRate, header.channels);
    // _ensureSetup emits changed, and its receivers run first; playback may have stopped by now.
    if (!m_streaming)
        return;
    if (m_playerReady) {
        // The player is told the profile's target before it starts, so its output buffer is sized
        // for it.
        QString error = m_player->setTargetLatencyMs(targetMs());
        if (error.isEmpty())
            error = m_player->start();
        if (!error.isEmpty())
            log(QStringLiteral("PCM player set-up error: ") + error);
    }
    // Stopping first restarts the period from now.
    m_drainTimer->stop();
    m_drainTimer->start(drainIntervalMs);
    log(QStringLiteral("Drain timer started (10ms interval)"));
    log(QStringLiteral("Streaming %1 Hz / %2 ch, profile %3 (%4 B prebuffer)")
            .arg(header.sampleRate)
            .arg(header.channels)
            .arg(header.lowLatency ? QStringLiteral("low-latency") : QStringLiteral("quality"))
            .arg(m_prebufferBytes));
    emit changed();
}

void SoundService::_bufferPcm(const QByteArray &block)
{
    // Audio that arrives after a stop, or an empty read, is dropped.
    if (!m_streaming || block.isEmpty())
        return;
    m_buffer += block;
    if (m_buffer.size() > maxBufferedBytes) {
        // Only a player that takes nothing lets it grow this far: keep the
        // newest audio, in whole samples.
        qsizetype excess = m_buffer.size() - maxBufferedBytes;
        // Rounded up to an even count so the buffer still starts on a whole 16-bit sample; an
        // excess of 3 removes 4 bytes.
        excess += excess % 2;
        m_buffer.remove(0, excess);
    }
    // Draining begins once the prebuffer is full, e.g. 15360 bytes for the quality profile at
    // 48000 Hz stereo, and stays on until the stream is stopped or a new header arrives.
    if (!m_draining && m_buffer.size() >= m_prebufferBytes) {
        m_draining = true;
        m_windowStart = -1; // a new stream starts a new window
        log(QStringLiteral("Prebuffer ready — starting drain (%1 bytes)").arg(m_buffer.size()));
        emit changed();
    }
    if (m_draining && m_playerReady)
        trimBacklog();
}

void SoundService::trimBacklog()
{
    // Audio that arrives faster than it plays (a burst after a stall, a
    // capture that hands over late) would otherwise stay as delay for the
    // rest of the stream.
    const qint64 backlog = backlogBytes();
    const qint64 now = m_clock->monotonicMs();
    // Opens a window on the first look, or if the clock went backwards.
    if (m_windowStart < 0 || now < m_windowStart) {
        m_windowStart = now;
        m_windowLow = backlog;
    }
    m_windowLow = std::min(m_windowLow, backlog);
    qint64 excess = 0;
    qint64 reported = backlog;
    // Example, quality profile at 48000 Hz stereo: target 15360 B, limit 23040 B. A backlog of
    // 50000 B is past twice the limit, so 34640 B over the target go at once.
    if (backlog > 2 * limitBytes()) {
        excess = backlog - targetBytes();
    } else if (now - m_windowStart >= trimWindowMs) {
        // What never drained in a whole window is standing delay.
        if (m_windowLow > (targetBytes() + limitBytes()) / 2) {
            excess = m_windowLow - targetBytes();
            reported = m_windowLow;
        }
        // Each finished window starts the next one from the current backlog.
        m_windowStart = now;
        m_windowLow = backlog;
    }
    if (excess <= 0)
        return;
    const qint64 frameBytes = qint64(m_channels) * 2;
    // Only m_buffer can be cut; what the player already holds stays, and the drop is rounded down
    // to whole frames.
    qint64 drop = std::min<qint64>(excess, m_buffer.size());
    drop -= drop % frameBytes;
    if (drop <= 0)
        return;
    m_buffer.remove(0, drop);
    // The trim starts a new window from the backlog as it is after the drop.
    m_windowStart = now;
    m_windowLow = backlog - drop;
    ++m_trimCount;
    m_trimmedBytes += drop;
    // A short fade-in where the kept audio now starts.
    const qint64 fadeSamples = std::min<qint64>(msToBytes(trimFadeMs), m_buffer.size()) / 2;
    auto *bytes = reinterpret_cast<uchar *>(m_buffer.data());
    for (qint64 i = 0; i < fadeSamples; ++i) {
        // Little-endian bytes made into a signed 16-bit value; 65535 becomes -1.
        int v = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        if (v >= 32768)
            v -= 65536;
        // Scales sample i by i / fadeSamples, so the first sample becomes silence and the gain
        // rises in a straight line.
        const int faded = int(std::lround(double(v) * double(i) / double(fadeSamples)));
        bytes[2 * i] = uchar(faded & 0xff);
        bytes[2 * i + 1] = uchar((faded >> 8) & 0xff);
    }
    // At least 1, so the division below never divides by zero.
    const qint64 bytesPerMs = std::max<qint64>(msToBytes(1), 1);
    log(QStringLiteral("Backlog %1 ms past %2 ms — dropped the oldest %3 ms")
            .arg(reported / bytesPerMs).arg(limitMs()).arg(drop / bytesPerMs));
    emit changed();
}

void SoundService::_drainOnce()
{
    if (!m_streaming || !m_playerReady || !m_draining)
        return;
    // Between arrivals, where the backlog is at its lowest.
    trimBacklog();
    const qsizetype n = m_buffer.size();
    if (n == 0)
        return;
    // Twenty milliseconds of 16-bit audio; at 48000 Hz stereo 3840 bytes, or all that is buffered
    // if less, made even.
    qint64 blockBytes = qint64(m_sampleRate) * m_channels * drainBlockMs / 1000 * 2;
    blockBytes = std::min<qint64>(blockBytes, n);
    blockBytes -= blockBytes % 2;
    if (blockBytes < 2)
        return;
    // The player holds at most the target; the rest waits here, where a
    // backlog can still be trimmed.
    if (m_player->queuedFrames() * m_channels * 2 >= targetBytes())
        return;

    const auto *bytes = reinterpret_cast<const uchar *>(m_buffer.constData());
    QList<qint16> samples(blockBytes / 2);
    for (qsizetype i = 0; i < samples.size(); ++i) {
        int v = bytes[2 * i] | (bytes[2 * i + 1] << 8);
        if (v >= 32768)
            v -= 65536;
        // Volume 0.5 turns 3 into 1.5, rounded to 2, and -3 into -2.
        const double scaled = std::round(v * m_volume); // halves away from zero
        samples[i] = qint16(std::clamp(scaled, -32768.0, 32767.0));
    }
    m_buffer.remove(0, blockBytes);

    if (!samples.isEmpty()) {
        const QString error = m_player->feed(samples);
        if (!error.isEmpty())
            log(QStringLiteral("Feed error: ") + error);
    }
    // With 10 ms ticks this logs the buffer about once a second.
    if (m_tickCounter % 100 == 0)
        log(QStringLiteral("Buffer: %1 bytes queued").arg(m_buffer.size()));
    ++m_tickCounter;
}

void SoundService::_onStreamEnd(quint64 generation, const QString &error)
{
    // Both disconnected and errorOccurred may report one end; forgetSocket clears m_socket, so
    // only the first acts.
    if (generation != m_generation || !m_socket)
        return;
    if (error.isEmpty())
        log(QStringLiteral("Stream ended"));
    else
        log(QStringLiteral("Stream error: ") + error);
    m_streaming = false;
    forgetSocket();
    emit changed();
    _scheduleReconnect();
}

void SoundService::forgetSocket()
{
    if (!m_socket)
        return;
    QSslSocket *socket = m_socket;
    m_socket = nullptr;
    // Drops every connection from the socket to this service, so its later signals reach none of
    // the handlers above.
    socket->disconnect(this);
    channel::discard(socket);
}

void SoundService::_scheduleReconnect()
{
    // A host cleared by onDisconnected or stopPlayback ends the retries.
    if (m_host.isEmpty())
        return;
    // No giving up while the phone is connected: the desktop may switch
    // streaming off and on again, and the phone has no other way to learn it.
    ++m_reconnectAttempts;
    // Logged once only, on the sixth failure in a row, since the counter goes back to 0 on success
    // or on a new onConnected.
    if (m_reconnectAttempts == reconnectsBeforeNotice + 1)
        log(QStringLiteral("No stream after %1 attempts — still retrying every %2 s")
                .arg(reconnectsBeforeNotice).arg(reconnectDelayMs / 1000));
    m_reconnectTimer->stop();
    m_reconnectTimer->start(reconnectDelayMs);
    emit changed();
}

void SoundService::_onReconnectTimer()
{
    // A stop after the timer was set turns the timer's firing into nothing.
    if (m_host.isEmpty())
        return;
    log(QStringLiteral("Reconnecting... attempt %1").arg(m_reconnectAttempts));
    startPlayback();
}

void SoundService::_stopDrain()
{
    m_drainTimer->stop();
    // Whatever was buffered is dropped, not played later.
    m_buffer.clear();
    m_draining = false;
}

void SoundService::stopPlayback()
{
    log(QStringLiteral("stopPlayback()"));
    m_streaming = false;
    // Clearing the host stops any further reconnects, including one already scheduled.
    m_host.clear();
    _stopDrain();
    // Ends a connect on its way as well.
    ++m_generation;
    m_connecting = false;
    if (m_connectWait)
        m_connectWait->finish(QStringLiteral("cancelled"));
    forgetSocket();
    emit changed();
}

} // namespace tw
