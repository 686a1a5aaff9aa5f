#pragma once

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace tw {

// Starts the installer's programs (hdiutil, open, xdg-open). Always a program
// and its arguments, never a shell line.
class UpdateLauncher {
public:
    virtual ~UpdateLauncher() = default;
    // Runs to the end; the exit code, or -1 when it could not start or crashed.
    virtual QCoro::Task<int> run(QString program, QStringList arguments) = 0;
    // Starts and lets go; true when the program was started.
    virtual bool startDetached(const QString &program, const QStringList &arguments) = 0;
};

// QProcess.
class ProcessUpdateLauncher final : public UpdateLauncher {
public:
    QCoro::Task<int> run(QString program, QStringList arguments) override;
    bool startDetached(const QString &program, const QStringList &arguments) override;
};

} // namespace tw
