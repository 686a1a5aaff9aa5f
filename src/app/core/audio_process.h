#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;

namespace audio {

// The result of running a program to completion.
struct ProcessRun {
    bool started = false;
    bool timedOut = false;
    int exitCode = 0;
    QByteArray out; // capped, see runToCompletion
    QByteArray err;
    QString error; // why it did not start or finish; empty otherwise
};

// Runs a program (no shell) until it exits, collecting at most maxOutput bytes
// of each stream. timeoutMs <= 0 means no limit; past the limit the program
// is killed and the result says timedOut.
QCoro::Task<ProcessRun> runToCompletion(QString program, QStringList args, int timeoutMs, Clock *clock,
                                        QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                                        qsizetype maxOutput = 1 << 20);

// The exit code as the log shows it: a process ended by a signal reports
// minus the signal number.
int reportedExitCode(const QProcess &process);

// Sends the terminate signal and waits for the exit; a process that ignores
// it for killAfterMs gets the kill signal. Returns the reported exit code.
QCoro::Task<int> terminateAndWait(QProcess *process, Clock *clock, int killAfterMs = 3000);

// Starts a long-running program and waits until it runs or fails to start.
// Returns an empty string when it runs, else the error.
QCoro::Task<QString> startProcess(QProcess *process, QString program, QStringList args);

} // namespace audio
} // namespace tw
