/*
 * Lists macOS audio inputs by running ffmpeg's avfoundation device listing and parsing its stdout
 * and stderr joined together. parseAvfoundationListing depends only on that text, so it can be
 * tested alone. listDevices runs ffmpeg, turns the parsed status into an AudioDeviceListing and
 * logs each device found.
 */
#include "platform/capture/avfoundation_source.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/audio_process.h"

#include <QRegularExpression>

namespace tw {

AvfoundationListing parseAvfoundationListing(const QString &joined)
{
    AvfoundationListing out;
    // This check comes before anything else. Any of these phrases anywhere in the text, even the
    // bare word "permission", marks the listing as refused, and no devices are read.
    if (joined.contains(QLatin1String("Operation not permitted")) || joined.contains(QLatin1String("not authorized"))
        || joined.contains(QLatin1String("permission"))) {
        out.status = AvfoundationListing::Status::permissionMissing;
        return out;
    }
    const qsizetype start = joined.indexOf(QLatin1String("AVFoundation audio devices"));
    if (start < 0) {
        out.status = AvfoundationListing::Status::noAudioSection;
        return out;
    }
    // Only the text from the audio header onwards is kept, and it is cut where the video header
    // follows. This stops video devices, with their own [N] lines, from being taken as audio ones.
    QString kept = joined.mid(start);
    const qsizetype video = kept.indexOf(QLatin1String("AVFoundation video devices"));
    if (video > 0)
        kept.truncate(video);

    // The gap after the index stays on its line: a blank name must not
    // swallow the next line as its name.
    static const QRegularExpression entry(QStringLiteral("\\[(\\d+)\\][^\\S\\r\\n]+(.+)$"),
                                          QRegularExpression::MultilineOption);
    for (auto it = entry.globalMatch(kept); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // For example, a line ending "[1] BlackHole 2ch" gives index "1", name "BlackHole 2ch" and
        // loopback true. An entry whose name is only blanks is dropped.
        const QString name = m.captured(2).trimmed();
        if (name.isEmpty())
            continue;
        out.devices.append(AudioDevice{name, nameLooksLikeLoopback(name), m.captured(1).trimmed()});
    }
    return out;
}

QCoro::Task<AudioDeviceListing> AvfoundationSource::listDevices(QString ffmpeg, Clock *clock)
{
    if (!clock)
        clock = Clock::system();
    const auto log = [clock](const QString &text) { twLogTimed(clock, QStringLiteral("[TW-DESKTOP-AUDIO"), text); };
    AudioDeviceListing result;
    QStringList args;
    args << QStringLiteral("-f") << QStringLiteral("avfoundation") << QStringLiteral("-list_devices")
         << QStringLiteral("true") << QStringLiteral("-i") << QString();
    const audio::ProcessRun run = co_await audio::runToCompletion(ffmpeg, args, 30000, clock);
    // The exit code is not consulted: only a failed start or a timeout stops here, and the listing
    // is read from whatever was printed.
    if (!run.started || run.timedOut) {
        log(QStringLiteral("❌ Error enumerating macOS audio devices: ") + run.error);
        co_return result;
    }
    const QString joined = QString::fromUtf8(run.out) + QLatin1Char('\n') + QString::fromUtf8(run.err);
    const AvfoundationListing parsed = parseAvfoundationListing(joined);
    switch (parsed.status) {
    case AvfoundationListing::Status::permissionMissing:
        result.permissionMissing = true;
        co_return result;
    case AvfoundationListing::Status::noAudioSection:
        log(QStringLiteral("⚠️ Could not find AVFoundation audio devices section"));
        co_return result;
    case AvfoundationListing::Status::ok:
        break;
    }
    for (const AudioDevice &d : parsed.devices)
        log(QStringLiteral("  Found audio device [%1]: %2 (loopback=%3)")
                .arg(d.index, d.name, d.isLoopback ? QStringLiteral("true") : QStringLiteral("false")));
    result.devices = parsed.devices;
    co_return result;
}

} // namespace tw
