/*
 * Lists Linux capture sources through ffmpeg's pulse input and puts first the one that carries the
 * desktop's sound. listDevices runs "ffmpeg -sources pulse", parses the output with
 * parsePulseSourceListing, asks pactl for the default sink and sorts the devices with
 * orderPulseDevices. The parsers depend only on their input text, so they can be tested alone.
 * score gives every monitor monitorScore, 100, which is the top of the name table.
 */
#include "platform/capture/pulse_source.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/audio_process.h"

#include <QRegularExpression>
#include <algorithm>

namespace tw {

static bool isMonitor(const QString &sourceName)
{
    return sourceName.endsWith(QLatin1String(".monitor"));
}

PulseListing parsePulseSourceListing(const QString &text)
{
    PulseListing out;
    const qsizetype header = text.indexOf(QLatin1String("Auto-detected sources for pulse:"));
    // Both searches below start from this header. Without the header, ok stays false and the error
    // is a fixed message.
    if (header < 0) {
        out.error = QStringLiteral("ffmpeg has no pulse input");
        return out;
    }
    static const QRegularExpression failure(QStringLiteral("^Cannot list sources[.:]?\\s*(.*)$"),
                                            QRegularExpression::MultilineOption);
    // A "Cannot list sources" line after the header wins over any entries, and the trimmed text
    // after it becomes the error.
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
        // For example, "* alsa_output.x.monitor [Monitor of Speakers] (audio)" gives index
        // "alsa_output.x.monitor", name "Monitor of Speakers" and loopback true. An empty bracket
        // makes the source name the device's name.
        QString name = m.captured(2).trimmed();
        if (name.isEmpty())
            name = source;
        out.devices.append(AudioDevice{name, isMonitor(source) || nameLooksLikeLoopback(name), source});
    }
    // ok is set even when no line matched, so an empty list counts as a success.
    out.ok = true;
    return out;
}

QString defaultSinkFromInfo(const QString &info)
{
    static const QRegularExpression line(QStringLiteral("^Default Sink:\\s*(\\S+)\\s*$"),
                                         QRegularExpression::MultilineOption);
    const auto m = line.match(info);
    return m.hasMatch() ? m.captured(1) : QString();
}

QList<AudioDevice> orderPulseDevices(const QList<AudioDevice> &devices, const QString &defaultSink)
{
    // What the desktop is playing is the monitor of its default sink.
    const QString defaultMonitor = defaultSink.isEmpty() ? QString() : defaultSink + QStringLiteral(".monitor");
    const auto rank = [&](const AudioDevice &d) {
        // For example, with default sink "A", the listed devices [mic, B.monitor, A.monitor] sort
        // to [A.monitor, B.monitor, mic]. With no default sink, rank 0 never applies.
        if (!defaultMonitor.isEmpty() && d.index == defaultMonitor)
            return 0;
        return isMonitor(d.index) ? 1 : 2;
    };
    QList<AudioDevice> out = devices;
    std::stable_sort(out.begin(), out.end(),
                     [&](const AudioDevice &a, const AudioDevice &b) { return rank(a) < rank(b); });
    return out;
}

int PulseSource::score(const AudioDevice &device) const
{
    // Monitors are judged by their source name, not their description, and all of them get
    // monitorScore whatever the description says.
    return isMonitor(device.index) ? monitorScore : deviceNameScore(device.name);
}

QCoro::Task<AudioDeviceListing> PulseSource::listDevices(QString ffmpeg, Clock *clock)
{
    if (!clock)
        clock = Clock::system();
    const auto log = [clock](const QString &text) { twLogTimed(clock, QStringLiteral("[TW-DESKTOP-AUDIO"), text); };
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
    QString defaultSink;
    const QString pactl = QStringLiteral("pactl");
    QStringList sinkArgs;
    sinkArgs << QStringLiteral("get-default-sink");
    const audio::ProcessRun sink = co_await audio::runToCompletion(pactl, sinkArgs, 5000, clock);
    // A pactl failure only leaves defaultSink empty, which still puts monitors ahead of inputs;
    // the listing itself is kept.
    if (sink.started && !sink.timedOut && sink.exitCode == 0) {
        defaultSink = QString::fromUtf8(sink.out).trimmed();
    } else {
        // pactl before 15 has no get-default-sink; "pactl info" says it too.
        QStringList infoArgs;
        infoArgs << QStringLiteral("info");
        const audio::ProcessRun info = co_await audio::runToCompletion(pactl, infoArgs, 5000, clock);
        if (info.started && !info.timedOut && info.exitCode == 0)
            defaultSink = defaultSinkFromInfo(QString::fromUtf8(info.out));
    }
    const QList<AudioDevice> devices = orderPulseDevices(parsed.devices, defaultSink);
    for (const AudioDevice &d : devices)
        log(QStringLiteral("  Found audio device [%1]: %2 (loopback=%3)")
                .arg(d.index, d.name, d.isLoopback ? QStringLiteral("true") : QStringLiteral("false")));
    result.devices = devices;
    co_return result;
}

} // namespace tw
