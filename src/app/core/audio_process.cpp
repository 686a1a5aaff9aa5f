/*
 * Coroutine helpers that run, start and stop child processes, each racing the process's signals
 * against a timer or its destruction through a FirstEvent in the coroutine frame. runToCompletion
 * collects capped output until exit, failure to start or timeout, and reaps a killed process
 * before freeing its QProcess. terminateAndWait escalates from terminate to kill. startProcess
 * waits only for the start or its failure. Timers come from the given Clock, or the system clock
 * when it is null, so tests can drive timeouts.
 */
#include "core/audio_process.h"

#include "core/clock.h"
#include "core/first_event.h"

#include <QPointer>
#include <memory>

namespace tw::audio {

int reportedExitCode(const QProcess &process)
{
    // On a crash exit the code holds the signal number, so a process ended by signal 9 reports -9.
    return process.exitStatus() == QProcess::CrashExit ? -process.exitCode() : process.exitCode();
}

QCoro::Task<ProcessRun> runToCompletion(QString program, QStringList args, int timeoutMs, Clock *clock,
                                        QProcessEnvironment env, qsizetype maxOutput)
{
    if (!clock)
        clock = Clock::system();
    ProcessRun run;
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    FirstEvent done;
    // Caps each stream at maxOutput bytes in total: with a cap of 10 and 8 bytes held, a 5-byte
    // read adds 2, and later reads add nothing.
    auto append = [maxOutput](QByteArray &to, const QByteArray &bytes) {
        if (to.size() < maxOutput)
            to += bytes.left(maxOutput - to.size());
    };
    // The connections use done as context, and done is destroyed before process, so no handler
    // runs on a freed process or a finished run.
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, &done,
                     [&] { append(run.out, process->readAllStandardOutput()); });
    QObject::connect(process.get(), &QProcess::readyReadStandardError, &done,
                     [&] { append(run.err, process->readAllStandardError()); });
    QObject::connect(process.get(), &QProcess::finished, &done, [&] { done.finish(); });
    QObject::connect(process.get(), &QProcess::errorOccurred, &done, [&](QProcess::ProcessError e) {
        // Only FailedToStart ends the wait from here; other errors are left to finished or the
        // timeout.
        if (e == QProcess::FailedToStart)
            done.finish(process->errorString());
    });
    std::unique_ptr<Timer> limit;
    if (timeoutMs > 0) {
        limit.reset(clock->createTimer(nullptr));
        limit->setSingleShot(true);
        // The process is still running at this point; it is killed and reaped below.
        QObject::connect(limit.get(), &Timer::timeout, &done, [&] {
            run.timedOut = true;
            done.finish(QStringLiteral("timed out after %1 ms").arg(timeoutMs));
        });
        limit->start(timeoutMs);
    }
    process->start(program, args);
    const QString error = co_await done.wait();
    if (limit)
        limit->stop();
    run.error = error;
    if (process->state() != QProcess::NotRunning) {
        // Timed out: kill it and let it be reaped before the object goes.
        FirstEvent reaped;
        // Connected before kill() so the finished signal of the killed process cannot be missed.
        QObject::connect(process.get(), &QProcess::finished, &reaped, [&] { reaped.finish(); });
        process->kill();
        co_await reaped.wait();
    }
    // A timed-out run did start even though error is set.
    run.started = error.isEmpty() || run.timedOut;
    if (error.isEmpty()) {
        // Reads what is still buffered after the last readyRead signal.
        append(run.out, process->readAllStandardOutput());
        append(run.err, process->readAllStandardError());
        run.exitCode = reportedExitCode(*process);
    }
    co_return run;
}

QCoro::Task<int> terminateAndWait(QProcess *process, Clock *clock, int killAfterMs)
{
    if (!clock)
        clock = Clock::system();
    // The process may be deleted while we wait; in that case the result is 0.
    QPointer<QProcess> p(process);
    if (!p || p->state() == QProcess::NotRunning)
        co_return p ? reportedExitCode(*p) : 0;
    FirstEvent exited;
    QObject::connect(p, &QProcess::finished, &exited, [&] { exited.finish(); });
    // Deletion also ends the wait, so the coroutine never hangs on a vanished process.
    QObject::connect(p, &QObject::destroyed, &exited, [&] { exited.finish(); });
    std::unique_ptr<Timer> killTimer(clock->createTimer(nullptr));
    killTimer->setSingleShot(true);
    QObject::connect(killTimer.get(), &Timer::timeout, &exited, [&] {
        if (p)
            p->kill();
    });
    // Armed before terminate(): a process still alive after killAfterMs gets kill(), and its
    // finished signal then ends the wait.
    killTimer->start(killAfterMs);
    p->terminate();
    co_await exited.wait();
    co_return p ? reportedExitCode(*p) : 0;
}

QCoro::Task<QString> startProcess(QProcess *process, QString program, QStringList args)
{
    QPointer<QProcess> p(process);
    FirstEvent started;
    QObject::connect(p, &QProcess::started, &started, [&] { started.finish(); });
    QObject::connect(p, &QProcess::errorOccurred, &started, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            started.finish(p ? p->errorString() : QStringLiteral("process gone"));
    });
    QObject::connect(p, &QObject::destroyed, &started,
                     [&] { started.finish(QStringLiteral("process gone")); });
    // Connected before start() so a failure reported during the call is not missed; the result is
    // empty once started.
    p->start(program, args);
    co_return co_await started.wait();
}

} // namespace tw::audio
