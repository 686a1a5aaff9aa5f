#pragma once

#include "platform/capture/audio_device.h"
#include "platform/capture/audio_ffmpeg_locator.h"
#include "desktop/audio/audio_stream_server.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QProcess;

namespace tw {

class CaptureSource;
class Clock;
class DataUsage;
class Identity;

// Captures the desktop's sound with an ffmpeg child process and serves it
// through its own AudioStreamServer. The owner sets lowLatency and
// selectedDeviceIndex before startCapturing(); changed() follows every
// change of the running/starting/stopping flags and of the process.
class AudioCaptureService : public QObject {
    Q_OBJECT
public:
    struct Options {
        Clock *clock = nullptr;                  // nullptr = Clock::system()
        quint16 port = audio::streamPort;         // the stream server's port
        DataUsage *dataUsage = nullptr;          // nullptr = DataUsage::instance()
        std::shared_ptr<CaptureSource> source;   // nullptr = the platform's
        std::optional<FfmpegSearch> search;      // nullptr = the default places
        int streamSendBufferBytes = AudioStreamServer::defaultSendBufferBytes;
        // Whom the stream server serves (the peer's address and the key it
        // showed in TLS, empty when plain); everybody when empty.
        std::function<bool(const QString &address, const QByteArray &keyId)> admits;
        // The stream server's key pair for TLS; the process's when null.
        const Identity *identity = nullptr;
    };

    static constexpr int restartAfterExitMs = 1000;
    static constexpr int restartAfterErrorMs = 3000;

    explicit AudioCaptureService(QObject *parent = nullptr);
    explicit AudioCaptureService(Options options, QObject *parent = nullptr);
    ~AudioCaptureService() override;

    // Starts the stream server and ffmpeg. Completes once ffmpeg runs or the
    // start has failed; the caller need not wait.
    QCoro::Task<> startCapturing();
    // Stops ffmpeg and the stream server.
    QCoro::Task<> stopCapturing();

    // The capture source's devices in ffmpeg's order; empty on every failure.
    // A listing refused for lack of microphone permission says so.
    QCoro::Task<AudioDeviceListing> enumerateAudioDevices();
    QCoro::Task<AudioDeviceListing> enumerateMacOSAudioDevices() { return enumerateAudioDevices(); }

    // The service's ffmpeg lookup: remembered once found.
    QCoro::Task<std::optional<QString>> findFfmpeg();

    bool lowLatency = false;
    std::optional<QString> selectedDeviceIndex;

    bool isRunning() const { return m_running; }
    bool isStarting() const { return m_starting; }
    bool isStopping() const { return m_stopping; }
    int sampleRate() const { return m_sampleRate; }
    QProcess *process() const { return m_process; }
    AudioStreamServer *streamServer() const { return m_server; }
    CaptureSource *source() const { return m_source.get(); }

    // The full ffmpeg argument list for base arguments (exposed for tests).
    QStringList ffmpegArguments(const QStringList &baseArguments) const;

signals:
    void changed();

private:
    void log(const QString &text) const;
    void setFlags(bool running, bool starting);
    QCoro::Task<bool> _requestMicrophoneAccess();
    QCoro::Task<std::optional<QString>> _pickBestAudioInput();
    QCoro::Task<> _launchFfmpeg(QString executable, QStringList baseArguments);
    void onProcessFinished(QProcess *process);
    void scheduleRelaunch(int delayMs, QString executable, QStringList baseArguments);

    Options m_options;
    Clock *m_clock;
    std::shared_ptr<CaptureSource> m_source;
    AudioStreamServer *m_server;
    QPointer<QProcess> m_process;
    QString m_executable;      // of the current launch, for restarts
    QStringList m_baseArguments;
    std::optional<QString> m_ffmpegPath;
    bool m_running = false;
    bool m_starting = false;
    bool m_stopping = false;
    int m_sampleRate = audio::defaultSampleRate;
    quint64 m_epoch = 0; // bumped by every stop, so older restarts lapse
};

} // namespace tw
