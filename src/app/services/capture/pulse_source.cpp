#include "services/capture/pulse_source.h"

#include "core/clock.h"
#include "services/audio_log.h"
#include "services/audio_process.h"

#include <QRegularExpression>

namespace tw {

static bool isMonitor(const QString &sourceName)
{
    return sourceName.endsWith(QLatin1String(".monitor"));
}

PulseListing parsePulseSourceListing(const QString &text)
{
    PulseListing out;
    const qsizetype header = text.indexOf(QLatin1String("Auto-detected sources for pulse:"));
    if (header < 0) {
        out.error = QStringLiteral("ffmpeg has no pulse input");
        return out;
    }
    static const QRegularExpression failure(QStringLiteral("^Cannot list sources[.:]?\\s*(.*)$"),
                                            QRegularExpression::MultilineOption);
    if (const auto m = failure.match(text, header); m.hasMatch()) {
        out.error = m.captured(1).trimmed();
        return out;
    }
    // "* name [description]" for the default source, "  name [description]"
    // otherwise; newer ffmpeg adds " (audio)" behind.
    static const QRegularExpression entry(QStringLiteral("^[* ] (\\S+) \\[(.*)\\](?: \\([^)]*\\))?\\s*$"),
                                          QRegularExpression::MultilineOption);
    for (auto it = entry.globalMatch(text, header); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString source = m.captured(1);
        QString name = m.captured(2).trimmed();
        if (name.isEmpty())
            name = source;
        out.devices.append(AudioDevice{name, isMonitor(source) || nameLooksLikeLoopback(name), source});
    }
    out.ok = true;
    return out;
}

int PulseSource::score(const AudioDevice &device) const
{
    return isMonitor(device.index) ? monitorScore : deviceNameScore(device.name);
}

QCoro::Task<AudioDeviceListing> PulseSource::listDevices(QString ffmpeg, Clock *clock)
{
    if (!clock)
        clock = Clock::system();
    const auto log = [clock](const QString &text) { audio::timedLog(clock, QStringLiteral("[TW-DESKTOP-AUDIO"), text); };
    AudioDeviceListing result;
    QStringList args;
    args << QStringLiteral("-hide_banner") << QStringLiteral("-sources") << QStringLiteral("pulse");
    const audio::ProcessRun run = co_await audio::runToCompletion(ffmpeg, args, 30000, clock);
    if (!run.started || run.timedOut) {
        log(QStringLiteral("❌ Error enumerating PulseAudio sources: ") + run.error);
        co_return result;
    }
    const PulseListing parsed =
        parsePulseSourceListing(QString::fromUtf8(run.out) + QLatin1Char('\n') + QString::fromUtf8(run.err));
    if (!parsed.ok) {
        log(QStringLiteral("❌ Could not list PulseAudio sources: ") + parsed.error);
        co_return result;
    }
    for (const AudioDevice &d : parsed.devices)
        log(QStringLiteral("  Found audio device [%1]: %2 (loopback=%3)")
                .arg(d.index, d.name, d.isLoopback ? QStringLiteral("true") : QStringLiteral("false")));
    result.devices = parsed.devices;
    co_return result;
}

} // namespace tw
