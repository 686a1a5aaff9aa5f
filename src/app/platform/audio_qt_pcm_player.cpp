/*
 * Plays 16-bit PCM on the default output through a QAudioSink in push mode. setup makes the sink
 * for a format, start opens it and keeps the device it writes to, and feed adds samples to a local
 * backlog that writeBacklog moves into the sink as whole frames fit. The sink's buffer and the
 * backlog are both sized from the latency target, and the backlog drops its oldest frames beyond
 * it. When the sink runs dry it writes what is waiting and calls the feed callback.
 */
#include "platform/audio_qt_pcm_player.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

namespace tw {

QtPcmPlayer::QtPcmPlayer(QObject *parent) : QObject(parent) {}

QtPcmPlayer::~QtPcmPlayer()
{
    if (m_sink)
        m_sink->stop();
}

qint64 QtPcmPlayer::targetBytes() const
{
    // Example: 48000 Hz stereo (4-byte frames) at 80 ms gives 48000 * 4 * 80 / 1000 = 15360 bytes;
    // rounded down to whole frames, never less than one frame.
    const qint64 bytes = qint64(m_sampleRate) * m_bytesPerFrame * m_targetMs / 1000;
    return qMax<qint64>(bytes - bytes % m_bytesPerFrame, m_bytesPerFrame);
}

QString QtPcmPlayer::setup(int sampleRate, int channels)
{
    // Rejected before any device is touched, so an existing sink keeps playing.
    if (sampleRate <= 0 || channels <= 0)
        return QStringLiteral("invalid format %1 Hz / %2 ch").arg(sampleRate).arg(channels);
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull())
        return QStringLiteral("no audio output device");
    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format))
        return QStringLiteral("%1 does not play %2 Hz / %3 ch").arg(device.description()).arg(sampleRate).arg(channels);
    if (m_sink) {
        m_sink->stop();
        // The old sink is stopped now and deleted later, since a signal of it may still be on its
        // way.
        m_sink->deleteLater();
    }
    m_sink = new QAudioSink(device, format, this);
    m_bytesPerFrame = 2 * channels;
    m_sampleRate = sampleRate;
    m_sink->setBufferSize(targetBytes());
    connect(m_sink, &QAudioSink::stateChanged, this, [this](QAudio::State state) {
        // Idle means the sink played everything it had, so the backlog is written and the callback
        // asked for more.
        if (state == QAudio::IdleState) {
            writeBacklog();
            if (m_callback)
                m_callback(0);
        }
    });
    // A new sink is not started yet: start must be called again, and old queued bytes belong to
    // the previous format.
    m_device = nullptr;
    m_backlog.clear();
    return QString();
}

QString QtPcmPlayer::setFeedThreshold(int frames)
{
    // The sink is sized by the latency target; the feed is driven from outside.
    m_thresholdFrames = frames;
    return QString();
}

QString QtPcmPlayer::setFeedCallback(std::function<void(int)> callback)
{
    m_callback = std::move(callback);
    return QString();
}

QString QtPcmPlayer::setTargetLatencyMs(int ms)
{
    if (ms <= 0)
        return QStringLiteral("invalid latency target %1 ms").arg(ms);
    // An unchanged target leaves a running sink alone.
    if (ms == m_targetMs)
        return QString();
    m_targetMs = ms;
    if (!m_sink)
        return QString();
    // The buffer size only takes effect when the sink opens: reopen a
    // running one. What it held was queued for the old target and goes.
    const bool running = bool(m_device);
    if (running) {
        m_sink->stop();
        m_device = nullptr;
    }
    m_backlog.clear();
    m_sink->setBufferSize(targetBytes());
    // Only a sink that was running is started again.
    return running ? start() : QString();
}

QString QtPcmPlayer::start()
{
    if (!m_sink)
        return QStringLiteral("not set up");
    // Starting twice keeps the device already open.
    if (m_device)
        return QString();
    m_device = m_sink->start();
    if (!m_device)
        return QStringLiteral("audio output did not start (error %1)").arg(int(m_sink->error()));
    return QString();
}

qint64 QtPcmPlayer::sinkBufferBytes() const
{
    return m_device ? m_sink->bufferSize() : 0;
}

qint64 QtPcmPlayer::queuedFrames() const
{
    qint64 bytes = m_backlog.size();
    if (m_device)
        bytes += qMax<qint64>(0, m_sink->bufferSize() - m_sink->bytesFree());
    return bytes / m_bytesPerFrame;
}

QString QtPcmPlayer::feed(const QList<qint16> &samples)
{
    if (!m_device)
        return QStringLiteral("not started");
    if (m_sink->error() == QAudio::OpenError || m_sink->error() == QAudio::FatalError)
        return QStringLiteral("audio output failed (error %1)").arg(int(m_sink->error()));
    m_backlog.append(reinterpret_cast<const char *>(samples.constData()), samples.size() * qsizetype(sizeof(qint16)));
    writeBacklog();
    const qint64 limit = targetBytes();
    if (m_backlog.size() > limit) {
        // Whatever did not fit the sink beyond the target is old: drop the
        // oldest whole frames.
        qsizetype excess = m_backlog.size() - limit;
        // Rounds the excess up to whole frames: 5 bytes over with 4-byte frames drops 8.
        excess += (m_bytesPerFrame - excess % m_bytesPerFrame) % m_bytesPerFrame;
        m_backlog.remove(0, excess);
    }
    return QString();
}

void QtPcmPlayer::writeBacklog()
{
    if (!m_device || m_backlog.isEmpty())
        return;
    qsizetype room = m_sink->bytesFree();
    // Only whole frames are written, so the sink never gets half a frame.
    room -= room % m_bytesPerFrame;
    if (room <= 0)
        return;
    const qint64 written = m_device->write(m_backlog.constData(), qMin(room, m_backlog.size()));
    // A short write leaves the rest in the backlog for the next try.
    if (written > 0)
        m_backlog.remove(0, written);
}

} // namespace tw
