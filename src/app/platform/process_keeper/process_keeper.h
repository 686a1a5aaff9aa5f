#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <sys/types.h>

class QSocketNotifier;

namespace tw {

class Clock;
class Timer;

// Runs one program, and everything it starts, under a small keeper process
// forked from us. The keeper is a child subreaper: whatever the program
// leaves behind (background jobs, setsid daemons, grandchildren whose parent
// died) is reparented to it, never to init and never to us, so it can end
// all of it when told to, or when our program goes away. Keeping the
// subreaper out of our own process means orphans never land on us, where
// they could collide with QProcess's own child handling.
//
// Nothing here waits on the event loop: starting, ending and reaping are
// reported as signals.
class ProcessKeeper : public QObject {
    Q_OBJECT
public:
    // What the program gets as its standard input, output and error. The
    // keeper takes copies; the caller closes its own after start().
    struct Stdio {
        int in = -1;
        int out = -1;
        int err = -1;
    };

    static constexpr int defaultGraceMs = 3000;
    // How long the keeper may take to say whether the program started.
    static constexpr int startTimeoutMs = 10000;

    explicit ProcessKeeper(Clock *clock = nullptr, QObject *parent = nullptr);
    // Never waits. What is still running is ended (the termination signal,
    // the kill signal after the grace time) and reaped later by a
    // process-wide reaper.
    ~ProcessKeeper() override;

    // Forks the keeper, which starts program (a path, no search) with the
    // arguments (argv[0] included) in a process group of its own, with the
    // default signal handling and an empty signal mask. Returns at once:
    // started() or startFailed() tells how it went. False, with the reason
    // in error, only when the keeper itself could not be made.
    bool start(const QByteArray &program, const QList<QByteArray> &arguments, Stdio stdio,
               QString *error);

    // The program's process id once started() was emitted, else -1.
    pid_t pid() const { return m_pid; }
    bool isStarted() const { return m_pid > 0; }
    // The program's end is known (or it never started).
    bool hasExited() const { return m_exited; }
    // How the program ended: its exit code, minus the signal number for a
    // program ended by a signal, -1 when it never ran or its status was lost.
    int exitCode() const { return m_exitCode; }
    // No process of the program is left and the keeper is reaped (or none
    // was ever made).
    bool isFinished() const { return m_keeperPid <= 0 || m_reaped; }
    bool isTerminating() const { return m_terminating; }

    // Ends the program and all it started, also what left its group or
    // session: the termination signal now, the kill signal after graceMs to
    // whatever is still there, whether or not the program has gone by then.
    void terminate(int graceMs = defaultGraceMs);
    // The kill signal to all of it now.
    void kill();

signals:
    void started(qint64 pid);
    void startFailed(const QString &error);
    // Once, with exitCode(); also after startFailed() (with -1).
    void exited(int code);
    // No process of the program is left.
    void finished();

private:
    void onControl();
    void onKeeperGone();
    void onStartTimeout();
    void markExited(int code);
    void sendControl(char kind, int value = 0);
    void closeControl();

    Clock *m_clock;
    pid_t m_keeperPid = -1;
    pid_t m_pid = -1;
    int m_ctlFd = -1;
    int m_pidFd = -1;
    bool m_reaped = false;
    bool m_exited = false;
    bool m_failed = false;
    bool m_terminating = false;
    int m_exitCode = -1;
    QSocketNotifier *m_ctlNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    Timer *m_pollTimer = nullptr;
    Timer *m_startTimer = nullptr;
};

} // namespace tw
