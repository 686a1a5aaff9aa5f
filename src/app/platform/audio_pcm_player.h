#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace tw {

// The phone's raw PCM player: signed 16-bit interleaved samples, fed in
// blocks. Every operation returns an empty string on success, else the error.
class PcmPlayer {
public:
    virtual ~PcmPlayer() = default;

    virtual QString setup(int sampleRate, int channels) = 0;
    // How few queued frames make the player ask for more.
    virtual QString setFeedThreshold(int frames) = 0;
    // Called when the player wants more data.
    virtual QString setFeedCallback(std::function<void(int remainingFrames)> callback) = 0;
    // Silences the player's own logging.
    virtual QString setLogLevelNone() = 0;
    virtual QString start() = 0;
    // Accepts a block in order; never waits for it to be played.
    virtual QString feed(const QList<qint16> &samples) = 0;

    // How much audio the player should hold at most, fed but not yet heard.
    // A player sizes its output buffer by it; one that cannot ignores it.
    virtual QString setTargetLatencyMs(int ms)
    {
        Q_UNUSED(ms);
        return QString();
    }
    // Frames fed and not yet heard: the player's own queue and the output
    // device's buffer. A player that cannot tell says 0.
    virtual qint64 queuedFrames() const { return 0; }
};

} // namespace tw
