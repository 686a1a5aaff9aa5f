/*
 * Finds an ffmpeg executable by trying each fixed path in order, then an "ffmpeg" file in the
 * application-support folder, then the login shell's answer to "which ffmpeg". It returns the
 * first hit, or nullopt. Every location comes from the FfmpegSearch value, so tests can point each
 * step elsewhere.
 */
#include "platform/capture/audio_ffmpeg_locator.h"

#include "core/clock.h"
#include "core/audio_process.h"

#include <QDebug>
#include <QFileInfo>
#include <QStandardPaths>

namespace tw {

QStringList FfmpegSearch::defaultFixedPaths()
{
    return {QStringLiteral("/opt/homebrew/bin/ffmpeg"), QStringLiteral("/usr/local/bin/ffmpeg"),
            QStringLiteral("/usr/bin/ffmpeg")};
}

QString FfmpegSearch::defaultAppSupportDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString FfmpegSearch::defaultLoginShell()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("/bin/zsh");
#else
    const QString shell = qEnvironmentVariable("SHELL");
    return shell.isEmpty() ? QStringLiteral("/bin/sh") : shell;
#endif
}

static bool isFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

QCoro::Task<std::optional<QString>> lookupFfmpeg(FfmpegSearch search)
{
    for (const QString &path : search.fixedPaths)
        if (isFile(path))
            co_return path;

    // An empty folder does not end the search. The reason is logged, either appSupportError or a
    // stock text when that is empty too, and the search goes on to the shell.
    if (search.appSupportDir.isEmpty()) {
        const QString why = search.appSupportError.isEmpty()
            ? QStringLiteral("no application-support folder") : search.appSupportError;
        qDebug().noquote() << QStringLiteral("MacSetupHelper: app-support lookup failed: ") + why;
    } else if (const QString path = search.appSupportDir + QStringLiteral("/ffmpeg"); isFile(path)) {
        co_return path;
    }

    QStringList args;
    // -l makes it a login shell, so it reads the user's profile and searches the PATH set there.
    args << QStringLiteral("-l") << QStringLiteral("-c") << QStringLiteral("which ffmpeg");
    const audio::ProcessRun run = co_await audio::runToCompletion(search.loginShell, args, search.loginShellTimeoutMs,
                                                    search.clock, search.environment, 64 * 1024);
    if (!run.error.isEmpty()) {
        qDebug().noquote() << QStringLiteral("MacSetupHelper: login-shell lookup failed: ") + run.error;
        co_return std::nullopt;
    }
    // Only an absolute path that names an existing file counts. Any other output, such as a
    // message from which, gives nullopt.
    const QString found = QString::fromLocal8Bit(run.out).trimmed();
    if (found.startsWith(QLatin1Char('/')) && isFile(found))
        co_return found;
    co_return std::nullopt;
}

} // namespace tw
