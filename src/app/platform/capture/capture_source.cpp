/*
 * Picks the capture source for the build's platform and holds the name rules shared by the
 * sources: the loopback test and the score table.
 */
#include "platform/capture/capture_source.h"

#include "platform/capture/avfoundation_source.h"
#include "platform/capture/pulse_source.h"

namespace tw {

std::shared_ptr<CaptureSource> CaptureSource::platformDefault()
{
#ifdef Q_OS_MACOS
    return std::make_shared<AvfoundationSource>();
#else
    return std::make_shared<PulseSource>();
#endif
}

bool nameLooksLikeLoopback(const QString &name)
{
    static const char *const words[] = {"blackhole",  "soundflower", "loopback",     "virtual audio", "vb-audio",
                                        "vb-cable",   "cable output", "cable input", "aggregate"};
    const QString lower = name.toLower();
    for (const char *w : words)
        if (lower.contains(QLatin1String(w)))
            return true;
    return false;
}

int deviceNameScore(const QString &name)
{
    struct Rank {
        const char *word;
        int score;
    };
    // Real microphones and speakers rank below unknown devices.
    static const Rank table[] = {
        {"blackhole", 100}, {"soundflower", 90}, {"loopback", 85}, {"aggregate", 80},
        {"virtual", 70},    {"vb-", 70},         {"built-in", 10}, {"dahili", 10},
        {"hoparlör", 10},   {"mikrofon", 10},
    };
    const QString lower = name.toLower();
    // The first matching row wins in table order, so "Virtual Loopback" scores 85, not 70.
    // "Built-in Microphone" scores 10, and a name matching no row, such as "USB Mic", scores 20.
    // The words go through fromUtf8 because some of them are not ASCII.
    for (const Rank &r : table)
        if (lower.contains(QString::fromUtf8(r.word)))
            return r.score;
    return 20;
}

} // namespace tw
