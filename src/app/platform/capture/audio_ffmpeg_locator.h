#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;

// Where ffmpeg may live. Everything is injectable so the search order can be
// checked with files in a temporary folder.
struct FfmpegSearch {
    QStringList fixedPaths = defaultFixedPaths();
    // Empty means the folder could not be obtained; appSupportError says why.
    QString appSupportDir = defaultAppSupportDir();
    QString appSupportError;
    // The user's login shell, asked "which ffmpeg" with its own search path.
    QString loginShell = defaultLoginShell();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    int loginShellTimeoutMs = 5000;
    Clock *clock = nullptr;

    static QStringList defaultFixedPaths();
    static QString defaultAppSupportDir();
    // /bin/zsh on macOS; elsewhere $SHELL, else /bin/sh.
    static QString defaultLoginShell();
};

// The setup helper's lookup, shared with the setup sheet: fixed paths, then
// the application-support folder, then the login shell. Remembers nothing.
QCoro::Task<std::optional<QString>> lookupFfmpeg(FfmpegSearch search);

} // namespace tw
