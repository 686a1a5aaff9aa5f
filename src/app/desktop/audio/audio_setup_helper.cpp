/*
 * Answers whether the machine has what desktop audio capture needs: on macOS by testing for files
 * at fixed paths and looking up ffmpeg, on Linux by looking up ffmpeg and asking the sound server
 * for its sources. Each check creates its lookups as tasks before awaiting any, so they overlap,
 * and folds the results into a status struct whose isComplete() the caller reads.
 */
#include "desktop/audio/audio_setup_helper.h"

#include "core/audio_process.h"

#include <QFileInfo>

namespace tw {

// Driver bundles and package-manager folders; any one of them existing counts as installed.
QStringList MacSetupHelper::defaultBlackHolePaths()
{
    return {QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver"),
            QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole16ch.driver"),
            QStringLiteral("/Library/Audio/Plug-Ins/HAL/BlackHole64ch.driver"),
            QStringLiteral("/opt/homebrew/Caskroom/blackhole-2ch"),
            QStringLiteral("/usr/local/Caskroom/blackhole-2ch")};
}

QStringList MacSetupHelper::defaultHomebrewPaths()
{
    return {QStringLiteral("/opt/homebrew/bin/brew"), QStringLiteral("/usr/local/bin/brew")};
}

// Stops at the first hit, so later paths are not examined; an empty list yields false.
QCoro::Task<bool> _anyFileExists(QStringList paths)
{
    for (const QString &path : paths) {
        // QFileInfo follows links and answers false on any error.
        if (QFileInfo::exists(path))
            co_return true;
    }
    co_return false;
}

QCoro::Task<MacSetupStatus> MacSetupHelper::check() const
{
    // Tasks start running when created: all three are under way before the
    // first wait.
    auto blackHole = _anyFileExists(blackHolePaths);
    auto homebrew = _anyFileExists(homebrewPaths);
    auto ffmpeg = lookupFfmpeg(ffmpegSearch);
    MacSetupStatus status;
    // Awaited in a fixed order, but since all three already run, the whole wait lasts about as
    // long as the slowest one.
    status.blackHoleInstalled = co_await std::move(blackHole);
    status.homebrewInstalled = co_await std::move(homebrew);
    status.ffmpegPath = co_await std::move(ffmpeg);
    co_return status;
}

QStringList parseMonitorSources(const QString &shortListing)
{
    // index \t name \t driver \t sample spec \t state
    QStringList out;
    // Takes column two of each tab-separated line, trimmed: a line
    // "3\tmic.monitor\tdrv\tspec\tIDLE" yields "mic.monitor", while lines with one field or names
    // without the suffix add nothing.
    const QStringList lines = shortListing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() >= 2 && fields[1].trimmed().endsWith(QLatin1String(".monitor")))
            out.append(fields[1].trimmed());
    }
    return out;
}

static QCoro::Task<audio::ProcessRun> listSources(QString pactl, int timeoutMs, Clock *clock)
{
    QStringList args;
    args << QStringLiteral("list") << QStringLiteral("short") << QStringLiteral("sources");
    const audio::ProcessRun run = co_await audio::runToCompletion(pactl, args, timeoutMs, clock,
                                                                  QProcessEnvironment::systemEnvironment(), 256 * 1024);
    co_return run;
}

QCoro::Task<LinuxSetupStatus> LinuxSetupHelper::check() const
{
    auto ffmpeg = lookupFfmpeg(ffmpegSearch);
    auto sources = listSources(pactl, listTimeoutMs, clock);
    LinuxSetupStatus status;
    status.ffmpegPath = co_await std::move(ffmpeg);
    const audio::ProcessRun run = co_await std::move(sources);
    // A listing that failed to start, timed out or exited non-zero leaves soundServerRunning false
    // and monitorSources empty.
    if (run.started && !run.timedOut && run.exitCode == 0) {
        status.soundServerRunning = true;
        status.monitorSources = parseMonitorSources(QString::fromUtf8(run.out));
    }
    co_return status;
}

} // namespace tw
