#pragma once

#include "platform/audio_pcm_player.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QAudioSink;
class QIODevice;

namespace tw {

// The desktop stand-in for the phone's PCM player: QAudioSink in push mode
// on the default output. The sink's buffer (and the pulse stream behind it)
// is sized by the latency target; blocks that do not fit wait in a short
// backlog of the same bound, written on the next feed or when the sink runs
// dry.
class QtPcmPlayer final : public QObject, public PcmPlayer {
    Q_OBJECT
public:
    static constexpr int defaultTargetMs = 80;

    explicit QtPcmPlayer(QObject *parent = nullptr);
    ~QtPcmPlayer() override;

    QString setup(int sampleRate, int channels) override;
    QString setFeedThreshold(int frames) override;
    QString setFeedCallback(std::function<void(int remainingFrames)> callback) override;
    QString setLogLevelNone() override { return QString(); }
    QString start() override;
    QString feed(const QList<qint16> &samples) override;
    QString setTargetLatencyMs(int ms) override;
    qint64 queuedFrames() const override;

    // The sink's buffer in bytes as the audio system granted it (0 before start).
    qint64 sinkBufferBytes() const;

private:
    void writeBacklog();
    qint64 targetBytes() const;

    QAudioSink *m_sink = nullptr;
    QPointer<QIODevice> m_device;
    QByteArray m_backlog;
    std::function<void(int)> m_callback;
    int m_thresholdFrames = 512;
    int m_bytesPerFrame = 2;
    int m_sampleRate = 16000;
    int m_targetMs = defaultTargetMs;
};

} // namespace tw
