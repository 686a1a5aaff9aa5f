#pragma once

#include "platform/audio_pcm_player.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QAudioSink;
class QIODevice;

namespace tw {

// The desktop stand-in for the phone's PCM player: QAudioSink in push mode
// on the default output. Blocks that do not fit the sink wait in a short
// backlog, written on the next feed or when the sink runs dry.
class QtPcmPlayer final : public QObject, public PcmPlayer {
    Q_OBJECT
public:
    // Audio older than this in the backlog is dropped.
    static constexpr int maxBacklogMs = 500;

    explicit QtPcmPlayer(QObject *parent = nullptr);
    ~QtPcmPlayer() override;

    QString setup(int sampleRate, int channels) override;
    QString setFeedThreshold(int frames) override;
    QString setFeedCallback(std::function<void(int remainingFrames)> callback) override;
    QString setLogLevelNone() override { return QString(); }
    QString start() override;
    QString feed(const QList<qint16> &samples) override;

private:
    void writeBacklog();

    QAudioSink *m_sink = nullptr;
    QPointer<QIODevice> m_device;
    QByteArray m_backlog;
    std::function<void(int)> m_callback;
    int m_thresholdFrames = 512;
    int m_bytesPerFrame = 2;
    int m_maxBacklogBytes = 16000;
};

} // namespace tw
