#pragma once
// What the sound benchmarks share: one monotonic clock, percentiles, and the
// phone's player replaced by one that notes when each click reaches it.

#include "platform/audio_pcm_player.h"

#include <QElapsedTimer>
#include <QList>
#include <algorithm>

namespace tw::bench {

// Started by main(); every time stamp of a run comes from it.
inline QElapsedTimer benchClock;
inline double nowMs() { return benchClock.nsecsElapsed() / 1e6; }

inline double percentile(QList<double> v, double p)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const qsizetype i = std::min<qsizetype>(v.size() - 1, qsizetype(p / 100.0 * (v.size() - 1) + 0.5));
    return v[i];
}

// Finds rising edges above a threshold in a sample stream fed in pieces.
struct OnsetDetector {
    qint16 last = 0;
    template<typename F>
    void scan(const qint16 *s, qsizetype n, F onOnset)
    {
        for (qsizetype i = 0; i < n; ++i) {
            if (s[i] > 10000 && last <= 10000)
                onOnset();
            last = s[i];
        }
    }
};

// The phone's player: notes when each click reaches it.
class ClickPlayer final : public PcmPlayer {
public:
    QList<double> onsets;
    OnsetDetector detector;
    QString setup(int, int) override { return {}; }
    QString setFeedThreshold(int) override { return {}; }
    QString setFeedCallback(std::function<void(int)>) override { return {}; }
    QString setLogLevelNone() override { return {}; }
    QString start() override { return {}; }
    QString feed(const QList<qint16> &samples) override
    {
        const double t = nowMs();
        detector.scan(samples.constData(), samples.size(), [&] { onsets << t; });
        return {};
    }
};

} // namespace tw::bench
