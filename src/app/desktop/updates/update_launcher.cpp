#include "desktop/updates/update_launcher.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <chrono>
#include <qcoro/qcoroprocess.h>

namespace tw {

QCoro::Task<int> ProcessUpdateLauncher::run(QString program, QStringList arguments)
{
    // A missing program is known at once; QProcess would only say so later.
    if (QStandardPaths::findExecutable(program).isEmpty()
        && !(QFileInfo(program).isAbsolute() && QFileInfo(program).isExecutable()))
        co_return -1;
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    if (!co_await qCoro(process).waitForStarted(std::chrono::seconds(10)))
        co_return -1;
    // Mounting a disk image can take a while; past this it is stuck.
    if (!co_await qCoro(process).waitForFinished(std::chrono::minutes(5))) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        co_return -1;
    }
    co_return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool ProcessUpdateLauncher::startDetached(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

} // namespace tw
