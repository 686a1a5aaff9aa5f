#pragma once

#include "platform/capture/audio_ffmpeg_locator.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;

// What the macOS check found.
struct MacSetupStatus {
    bool blackHoleInstalled = false;
    std::optional<QString> ffmpegPath;
    bool homebrewInstalled = false;

    // Homebrew is only needed for installing.
    bool isComplete() const { return blackHoleInstalled && ffmpegPath.has_value(); }
};

// Checks the two helpers macOS needs (BlackHole and ffmpeg) and Homebrew,
// which installs them. Paths are members so tests can point them at a
// temporary folder.
class MacSetupHelper {
public:
    static QStringList defaultBlackHolePaths();
    static QStringList defaultHomebrewPaths();

    QStringList blackHolePaths = defaultBlackHolePaths();
    QStringList homebrewPaths = defaultHomebrewPaths();
    FfmpegSearch ffmpegSearch;

    // Runs the BlackHole test, the Homebrew test and the ffmpeg lookup
    // concurrently and waits for all three.
    QCoro::Task<MacSetupStatus> check() const;
};

// True as soon as one path exists as anything (links followed); a path
// that cannot be examined counts as absent.
QCoro::Task<bool> _anyFileExists(QStringList paths);

// What the Linux check found.
struct LinuxSetupStatus {
    std::optional<QString> ffmpegPath;
    bool soundServerRunning = false; // the sound server answered the source listing
    QStringList monitorSources;      // source names ending ".monitor"

    bool hasMonitor() const { return !monitorSources.isEmpty(); }
    bool isComplete() const { return ffmpegPath.has_value() && hasMonitor(); }
};

// Linux needs ffmpeg and a PulseAudio or PipeWire server with a monitor
// source; both are looked up concurrently.
class LinuxSetupHelper {
public:
    FfmpegSearch ffmpegSearch;
    QString pactl = QStringLiteral("pactl");
    int listTimeoutMs = 5000;
    Clock *clock = nullptr;

    QCoro::Task<LinuxSetupStatus> check() const;
};

// "pactl list short sources": the names of the monitor sources.
QStringList parseMonitorSources(const QString &shortListing);

} // namespace tw
