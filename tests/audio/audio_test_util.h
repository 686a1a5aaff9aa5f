/*
 * Test helpers for the audio code. RecordingPcmPlayer records every call and, given a clock,
 * simulates real-time playback. Small functions decode captured bytes into samples and measure
 * their pitch and loudness. Permission handlers either answer at once or hold each answer until a
 * test opens a gate, which lets a test act while the code waits inside a permission request.
 */
#pragma once

#include "core/clock.h"
#include "platform/permission_channel.h"
#include "platform/audio_pcm_player.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <cmath>
#include <qcoro/qcorosignal.h>

namespace tw::test {

// The phone's PCM player as a recorder: what was set up, started and fed.
// Given a clock, it also plays in real time on that clock: what was fed
// drains at the set-up rate, and running dry while started is an underrun.
class RecordingPcmPlayer final : public PcmPlayer {
public:
    // When null, nothing is simulated: queuedFrames stays 0 and feeds count no underruns.
    Clock *playClock = nullptr;
    int rate = 16000;
    int channels = 1;
    // -1 until setTargetLatencyMs is called.
    int targetMs = -1;
    int underruns = 0;

    // Returned by setup, start and feed; empty by default, and a test sets one to make that call
    // fail.
    QString setupError;
    QString startError;
    QString feedError;

    QList<QPair<int, int>> setups;
    int feedThreshold = -1;
    bool callbackSet = false;
    bool logLevelNone = false;
    int starts = 0;
    QList<QList<qint16>> blocks;
    QList<qint64> feedTimesNs; // QElapsedTimer::nsecsElapsed() of each feed
    QElapsedTimer timer;

    RecordingPcmPlayer() { timer.start(); }

    QString setup(int sampleRate, int channelCount) override
    {
        setups.append({sampleRate, channelCount});
        // A failed setup keeps the previous rate and channels, though the attempt is still
        // recorded in setups.
        if (setupError.isEmpty())
            rate = sampleRate, channels = channelCount;
        return setupError;
    }
    QString setTargetLatencyMs(int ms) override
    {
        targetMs = ms;
        return QString();
    }
    qint64 queuedFrames() const override
    {
        if (!playClock)
            return 0;
        // Milliseconds of fed audio not yet played, converted to frames with rounding: played
        // until 1100 ms, now 1000 ms, at 16 kHz gives 100 × 16 = 1600 frames.
        const double left = m_playedUntilMs - double(playClock->monotonicMs());
        return left > 0 ? qint64(left * rate / 1000.0 + 0.5) : 0;
    }
    double queuedMs() const { return double(queuedFrames()) * 1000.0 / rate; }
    QString setFeedThreshold(int frames) override
    {
        feedThreshold = frames;
        return QString();
    }
    QString setFeedCallback(std::function<void(int)> cb) override
    {
        callbackSet = bool(cb);
        return QString();
    }
    QString setLogLevelNone() override
    {
        logLevelNone = true;
        return QString();
    }
    QString start() override
    {
        ++starts;
        return startError;
    }
    QString feed(const QList<qint16> &samples) override
    {
        blocks.append(samples);
        feedTimesNs.append(timer.nsecsElapsed());
        // Playback is simulated only with a clock and a feed that succeeds; a failing feed is
        // still recorded in blocks and feedTimesNs.
        if (playClock && feedError.isEmpty()) {
            const double now = double(playClock->monotonicMs());
            // The queue ran dry before this feed. That counts as an underrun unless this is the
            // first feed, and playback restarts from now rather than from the old end.
            if (m_playedUntilMs < now) {
                if (m_everFed)
                    ++underruns;
                m_playedUntilMs = now;
            }
            // Samples are interleaved, so 640 stereo samples at 16 kHz add 20 ms, the same as 320
            // mono samples.
            m_playedUntilMs += double(samples.size()) / channels * 1000.0 / rate;
            m_everFed = true;
        }
        return feedError;
    }

    QList<qint16> allSamples() const
    {
        QList<qint16> out;
        for (const auto &b : blocks)
            out += b;
        return out;
    }
    qsizetype sampleCount() const
    {
        qsizetype n = 0;
        for (const auto &b : blocks)
            n += b.size();
        return n;
    }

private:
    double m_playedUntilMs = 0;
    bool m_everFed = false;
};

inline QList<qint16> samplesFromBytes(const QByteArray &bytes)
{
    QList<qint16> out;
    // Reads little-endian signed 16-bit pairs; a trailing odd byte is dropped.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        out.append(qint16(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8)));
    return out;
}

// Frequency of a tone from its upward zero crossings.
inline double zeroCrossingFrequency(const QList<qint16> &samples, int sampleRate)
{
    int crossings = 0;
    for (qsizetype i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++crossings;
    // Each cycle has one upward crossing: 16000 samples of a 440 Hz tone at 16 kHz hold about 440
    // crossings, which gives 440 Hz. Empty input gives 0.
    return samples.isEmpty() ? 0.0 : crossings * double(sampleRate) / double(samples.size());
}

inline double rms(const QList<qint16> &samples)
{
    double sum = 0;
    for (qint16 s : samples)
        sum += double(s) * s;
    // Empty input gives 0 instead of dividing by zero.
    return samples.isEmpty() ? 0.0 : std::sqrt(sum / samples.size());
}

// Holds permission answers until open() so a test can act while a caller waits.
class PermissionGate : public QObject {
    Q_OBJECT
public:
    bool answer = true;
    int calls = 0;
    bool isOpen = false;
    void open()
    {
        isOpen = true;
        emit opened();
    }
signals:
    void opened();
};

inline QCoro::Task<PermissionChannel::Answer> gatedAnswer(PermissionGate *gate, QString method)
{
    // Counted on entry, before any wait, so a test can see that a request is pending.
    ++gate->calls;
    // Once the gate is open, later requests answer without waiting.
    if (!gate->isOpen)
        co_await qCoro(gate, &PermissionGate::opened);
    co_return PermissionChannel::Answer{false, gate->answer};
}

inline void installGate(PermissionGate *gate)
{
    // Replaces whatever handler was installed, so every request goes through the gate.
    PermissionChannel::install([gate](const QString &method) { return gatedAnswer(gate, method); });
}

inline QCoro::Task<PermissionChannel::Answer> answerWith(QVariant value, QString method)
{
    co_return PermissionChannel::Answer{false, value};
}

// Every permission request answers value at once.
inline void installAnswer(QVariant value)
{
    PermissionChannel::install([value](const QString &method) { return answerWith(value, method); });
}

} // namespace tw::test
