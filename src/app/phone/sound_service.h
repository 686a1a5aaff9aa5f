#pragma once

#include "protocol/audio_protocol.h"
#include "phone/sound_control.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class QSslSocket;

namespace tw {

class FirstEvent;
class Clock;
class Identity;
class PcmPlayer;
class Timer;

// The phone's player for the desktop's sound: opens the audio stream, reads
// its header, collects a short prebuffer and then moves up to 20 ms of audio
// to the PCM player every 10 ms, scaled by the volume. The audio waiting on
// the phone (its buffer and the player's queue) is held near the profile's
// target: the player is fed only up to the target, and a backlog past the
// limit loses its oldest audio down to the target, so a stall or a burst
// does not add delay for good. A lost stream is reopened every 2 s for as
// long as the phone is connected.
class SoundService : public QObject, public SoundControl {
    Q_OBJECT
public:
    static constexpr int drainIntervalMs = 10;
    static constexpr int drainBlockMs = 20;
    static constexpr int reconnectDelayMs = 2000;
    // After this many failed attempts in a row a line says so; the attempts go on.
    static constexpr int reconnectsBeforeNotice = 5;
    static constexpr int connectTimeoutMs = 3000;
    static constexpr int feedThresholdFrames = 512;
    static constexpr int lowLatencyProfileMs = 40;
    static constexpr int qualityProfileMs = 80;
    // Backlog past this (in profile milliseconds) is trimmed to the target.
    static constexpr int lowLatencyLimitMs = 60;
    static constexpr int qualityLimitMs = 120;
    // Audio arrives in bursts, so a backlog passes the limit for a moment
    // and drains by itself. It is trimmed once its low point over this window
    // stays above halfway between target and limit, or at once past twice
    // the limit (a stall's burst), so steady play is not cut up by jitter.
    static constexpr int trimWindowMs = 1000;
    // The audio kept after a trim fades in over this, so the cut does not click.
    static constexpr int trimFadeMs = 2;
    // A response header that does not end within this is a stream error.
    static constexpr int maxResponseHeaderBytes = 16 * 1024;
    // The drain keeps the buffer near empty; past this (a player that was
    // never set up) the oldest audio goes.
    static constexpr int maxBufferedBytes = 256 * 1024;

    struct Options {
        Clock *clock = nullptr;                // nullptr = Clock::system()
        quint16 port = audio::streamPort;
        std::shared_ptr<PcmPlayer> player;     // nullptr = QAudioSink on the default output
        const Identity *identity = nullptr;    // this phone's key pair for TLS; nullptr = the process's
    };

    // The process-wide player; registers itself as the SoundControl.
    static SoundService &instance();

    explicit SoundService(Options options, QObject *parent = nullptr);
    ~SoundService() override;

    // SoundControl: the connection's start and stop.
    void onConnected(const QString &host, const QByteArray &serverKeyId = {}) override;
    void onDisconnected() override;

    QCoro::Task<> startPlayback();
    void stopPlayback();
    void setVolume(double volume);

    // Sets the player up for this format unless it already is.
    void _ensureSetup(int sampleRate = audio::defaultSampleRate, int channels = audio::defaultChannels);
    // One drain tick.
    void _drainOnce();

    QString host() const { return m_host; }
    QByteArray serverKeyId() const { return m_serverKeyId; }
    double volume() const { return m_volume; }
    bool isStreaming() const { return m_streaming; }
    bool isConnecting() const { return m_connecting; }
    bool isDraining() const { return m_draining; }
    bool isPlayerReady() const { return m_playerReady; }
    int profileMs() const { return m_profileMs; }
    int prebufferBytes() const { return m_prebufferBytes; }
    // The phone's backlog is held at targetMs (the profile's milliseconds) and
    // trimmed back to it once it passes limitMs.
    int targetMs() const { return m_profileMs; }
    int limitMs() const;
    qint64 targetBytes() const { return msToBytes(targetMs()); }
    qint64 limitBytes() const { return msToBytes(limitMs()); }
    // Buffered bytes plus what the player holds.
    qint64 backlogBytes() const;
    // Trims since this service was made and the bytes they dropped.
    qint64 trimCount() const { return m_trimCount; }
    qint64 trimmedBytes() const { return m_trimmedBytes; }
    int sampleRate() const { return m_sampleRate; }
    int channels() const { return m_channels; }
    qsizetype bufferedBytes() const { return m_buffer.size(); }
    int reconnectAttempts() const { return m_reconnectAttempts; }
    bool isReconnectPending() const;
    bool isDrainTimerActive() const;
    quint16 port() const { return m_port; }

signals:
    void changed();

private:
    void log(const QString &text) const;
    void computePrebuffer();
    void _onData(quint64 generation);
    void _handleHeader();
    void _bufferPcm(const QByteArray &block);
    void _onStreamEnd(quint64 generation, const QString &error);
    void _scheduleReconnect();
    void _onReconnectTimer();
    void _stopDrain();
    void trimBacklog();
    qint64 msToBytes(int ms) const;
    void forgetSocket();

    Clock *m_clock;
    quint16 m_port;
    std::shared_ptr<PcmPlayer> m_player;
    Timer *m_drainTimer;
    Timer *m_reconnectTimer;
    QSslSocket *m_socket = nullptr;
    QPointer<FirstEvent> m_connectWait;
    quint64 m_generation = 0; // one per opened socket
    audio::StreamHeaderReader m_header;
    bool m_headerRead = false;

    QByteArray m_buffer;
    int m_profileMs = qualityProfileMs;
    int m_prebufferBytes = 2560;
    bool m_draining = false;
    int m_reconnectAttempts = 0;
    bool m_streaming = false;
    bool m_connecting = false;
    bool m_playerReady = false;
    QString m_host;
    QByteArray m_serverKeyId; // empty: the stream is plain
    const Identity *m_identity;
    double m_volume = 1.0;
    int m_sampleRate = audio::defaultSampleRate;
    int m_channels = audio::defaultChannels;
    qint64 m_tickCounter = 0;
    qint64 m_trimCount = 0;
    qint64 m_trimmedBytes = 0;
    qint64 m_windowStart = -1; // monotonic ms; none before the first look
    qint64 m_windowLow = 0;    // the lowest backlog seen in the window
};

} // namespace tw
