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
};

} // namespace tw
