#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <sys/types.h>

class QSocketNotifier;

namespace tw {

class Clock;
class Timer;

// "/bin/sh -c command" in a process group of its own, with standard output
// and standard error on one pipe (so they interleave as written) and a
// standard input pipe that is never written. Unlike QProcess it reads only
// when asked, so a fast command cannot fill our memory faster than the
// phone takes its output.
//
// The shell does not run as our child but under a small keeper process
// forked from us. The keeper is a child subreaper: whatever the command
// leaves behind (background jobs, setsid daemons, grandchildren whose
// parent died) is reparented to it, never to init and never to us, so it
// can end all of it when told to, or when our program goes away. Keeping
// the subreaper out of our own process means orphans never land on us,
// where they could collide with QProcess's own child handling.
class ShellProcess : public QObject {
    Q_OBJECT
public:
    explicit ShellProcess(Clock *clock = nullptr, QObject *parent = nullptr);
    // Ends every process of the command at once and waits for the keeper.
    // The owner normally waits for finished() first so this never blocks.
    ~ShellProcess() override;

    // Starts the shell; false with the reason in error on failure.
    bool start(const QString &command, QString *error);

    // The shell's process id.
    pid_t pid() const { return m_shellPid; }
    // True until the shell's exit status is known.
    bool isRunning() const { return m_keeperPid > 0 && !m_shellExited; }
    // True once no process of the command is left (or it never started).
    bool isFinished() const { return m_keeperPid <= 0 || m_keeperReaped; }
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
    int exitCode() const { return m_exitCode; }

signals:
    void readyRead();
    // The shell's exit status, reported once its output has ended (or after
    // terminateGroup).
    void exited(int code);
    // No process of the command is left.
    void finished();

private:
    void closeOutput();
    void onControl();
    void onKeeperGone();
    void maybeEmitExited();
    void sendControl(char kind);

    Clock *m_clock;
    pid_t m_keeperPid = -1;
    pid_t m_shellPid = -1;
    int m_outFd = -1;
    int m_inFd = -1;
    int m_ctlFd = -1;
    int m_pidFd = -1;
    bool m_shellExited = false;
    bool m_keeperReaped = false;
    bool m_terminating = false;
    bool m_exitedEmitted = false;
    int m_exitCode = -1;
    QSocketNotifier *m_outNotifier = nullptr;
    QSocketNotifier *m_ctlNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    Timer *m_pollTimer = nullptr;
    Timer *m_killTimer = nullptr;
};

} // namespace tw
