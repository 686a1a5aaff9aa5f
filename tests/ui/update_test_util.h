#pragma once

#include "desktop/updates/update_launcher.h"

#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tw::test {

// Starts a task and keeps its value for the test to wait on.
template<typename T>
std::shared_ptr<std::optional<T>> launch(QCoro::Task<T> task)
{
    auto out = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<> {
        *o = co_await t;
    }(std::move(task), out);
    return out;
}

// Records the installer's commands instead of running them (no hdiutil or
// desktop installer here).
class RecordingLauncher final : public UpdateLauncher {
public:
    QCoro::Task<int> run(QString program, QStringList arguments) override
    {
        commands << (QStringList{program} + arguments);
        co_return runExitCode;
    }
    bool startDetached(const QString &program, const QStringList &arguments) override
    {
        commands << (QStringList{QStringLiteral("detached:") + program} + arguments);
        return detachedStarts;
    }
    QList<QStringList> commands;
    int runExitCode = 0;
    bool detachedStarts = true;
};

} // namespace tw::test
