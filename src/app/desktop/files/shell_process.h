#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <sys/types.h>

class QSocketNotifier;

namespace tw {

class Clock;
class ProcessKeeper;

// "/bin/sh -c command" in a process group of its own, with standard output
// and standard error on one pipe (so they interleave as written) and a
// standard input pipe that is never written. Unlike QProcess it reads only
// when asked, so a fast command cannot fill our memory faster than the
// phone takes its output.
//
// The shell runs under a ProcessKeeper, which ends whatever the command
// leaves behind as well. Nothing here waits: starting and ending are told
// by signals.
class ShellProcess : public QObject {
    Q_OBJECT
public:
    explicit ShellProcess(Clock *clock = nullptr, QObject *parent = nullptr);
    // Never waits: what is still running is ended (the termination signal,
    // the kill signal after the grace time) and reaped later.
    ~ShellProcess() override;

    // Starts the shell and returns at once; false with the reason in error
    // when it cannot even be tried. A shell that then fails to start is
    // told by startFailed(), followed by exited(-1) and finished().
    bool start(const QString &command, QString *error);

    // The shell's process id, -1 until it is known to run.
    pid_t pid() const;
    // True until the shell's exit status is known.
    bool isRunning() const;
    // True once no process of the command is left (or it never started).
    bool isFinished() const;
    bool outputEnded() const { return m_outFd < 0; }

    // Reads up to max bytes of output: > 0 bytes read, 0 at the end of the
    // output, -1 when nothing is there right now.
    qint64 read(char *data, qint64 max);
    // readyRead() is emitted only while reading is enabled.
    void setReadEnabled(bool enabled);

    // Ends everything the command started, also what left its group: the
    // default termination signal now, the kill signal after graceMs for
    // whatever is still there, whether or not the shell has gone by then.
    // Output is no longer read.
    void terminateGroup(int graceMs = 3000);

    bool hasExited() const { return m_exitedEmitted; }
    // The exit code, or minus the signal number for a shell ended by a signal.
    int exitCode() const;

signals:
    void readyRead();
    // The shell could not be started: error says why.
    void startFailed(const QString &error);
    // The shell's exit status, reported once its output has ended (or after
    // terminateGroup).
    void exited(int code);
    // No process of the command is left.
    void finished();

private:
    void closeOutput();
    void maybeEmitExited();

    ProcessKeeper *m_keeper;
    int m_outFd = -1;
    int m_inFd = -1;
    bool m_terminating = false;
    bool m_exitedEmitted = false;
    QSocketNotifier *m_outNotifier = nullptr;
};

} // namespace tw
