/*
 * Forks a small keeper process that launches the program, then follows both through a SEQPACKET
 * control socket and the keeper's own exit. start() builds the spawn attributes and argv before
 * forking. It keeps one socket end and watches it with a notifier. It watches the keeper's exit
 * with a pidfd notifier or a 50 ms poll timer, and arms a single-shot start timeout. onControl
 * reads fixed-size messages ('P' pid, 'E' errno, 'S' wait status), and onKeeperGone drains them
 * once the keeper is reaped before tearing everything down. markExited lets exited fire once, and
 * the destructor hands an unreaped keeper and its descriptors to a process-wide reaper.
 */
#include "platform/process_keeper/process_keeper.h"

#include "core/clock.h"
#include "core/posix.h"
#include "platform/process_keeper/keeper_process.h"
#include "platform/process_keeper/keeper_reaper.h"

#include <QPointer>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tw {

namespace {

// Returns a close-on-exec pidfd, or -1 where the syscall is not defined or fails, in which case
// start() falls back to polling.
int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        return int(fd);
    }
#endif
    return -1;
}

// Folds a wait status into one int: exit(3) gives 3, death by signal 15 gives -15, anything else
// -1.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return -1;
}

} // namespace

ProcessKeeper::ProcessKeeper(Clock *clock, QObject *parent)
    : QObject(parent), m_clock(clock ? clock : Clock::system())
{
}

ProcessKeeper::~ProcessKeeper()
{
    // The notifiers go first, before the descriptors they watch are handed over or closed.
    delete m_ctlNotifier;
    delete m_exitNotifier;
    // Unless terminate() or kill() already asked, the keeper first gets 'T' with the default
    // grace; the reaper then owns both descriptors, so they are cleared and the closes below do
    // nothing.
    if (m_keeperPid > 0 && !m_reaped) {
        if (!m_terminating)
            sendControl('T', defaultGraceMs);
        keeper::Reaper::instance()->adopt(m_keeperPid, m_pidFd, m_ctlFd);
        m_pidFd = -1;
        m_ctlFd = -1;
    }
    closeFd(m_ctlFd);
    closeFd(m_pidFd);
}

bool ProcessKeeper::start(const QByteArray &program, const QList<QByteArray> &arguments, Stdio stdio,
                          QString *error)
{
    // m_keeperPid is never reset, so an object starts at most one keeper, even after it was
    // reaped.
    if (m_keeperPid > 0) {
        *error = QStringLiteral("already started");
        return false;
    }
    int control[2] = {-1, -1};
    // SEQPACKET keeps message boundaries, so each recv yields at most one ControlMessage.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
        *error = errnoText(errno);
        return false;
    }

    // Everything the keeper needs is made here, before the fork.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Every signal whose handling can be changed is reset to its default in the program; SIGKILL
    // and SIGSTOP cannot be, so they are left out.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK
                                        | POSIX_SPAWN_SETSIGDEF);
    const QByteArray path = program;
    // argv points into this local copy, which must live until the fork; the trailing nullptr ends
    // the list for exec.
    QList<QByteArray> args = arguments;
    std::vector<char *> argv;
    argv.reserve(size_t(args.size()) + 1);
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0)
        keeper::run(stdio, control[1], &attr, path.constData(), argv.data());
    // Saved at once, because posix_spawnattr_destroy and close may change errno.
    const int forkError = errno;
    // With the keeper's socket end closed in the parent, the keeper's exit makes recv return 0.
    posix_spawnattr_destroy(&attr);
    ::close(control[1]);
    if (child < 0) {
        ::close(control[0]);
        *error = errnoText(forkError);
        return false;
    }
    m_keeperPid = child;
    // Non-blocking, so onControl can drain the socket until EAGAIN without stalling the event
    // loop.
    m_ctlFd = control[0];
    ::fcntl(m_ctlFd, F_SETFL, ::fcntl(m_ctlFd, F_GETFL) | O_NONBLOCK);
    m_ctlNotifier = new QSocketNotifier(m_ctlFd, QSocketNotifier::Read, this);
    connect(m_ctlNotifier, &QSocketNotifier::activated, this, &ProcessKeeper::onControl);
    // Without a pidfd, onKeeperGone runs every 50 ms and relies on reapIfGone to tell whether the
    // keeper ended.
    m_pidFd = openPidFd(child);
    if (m_pidFd >= 0) {
        m_exitNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &ProcessKeeper::onKeeperGone);
    } else {
        m_pollTimer = m_clock->createTimer(this);
        connect(m_pollTimer, &Timer::timeout, this, &ProcessKeeper::onKeeperGone);
        m_pollTimer->start(50);
    }
    // If neither 'P' nor 'E' arrives within startTimeoutMs, onStartTimeout kills the keeper.
    m_startTimer = m_clock->createTimer(this);
    m_startTimer->setSingleShot(true);
    connect(m_startTimer, &Timer::timeout, this, &ProcessKeeper::onStartTimeout);
    m_startTimer->start(startTimeoutMs);
    return true;
}

// Does nothing once the control socket is closed; MSG_NOSIGNAL avoids SIGPIPE from a gone keeper,
// MSG_DONTWAIT never blocks, and the result is ignored.
void ProcessKeeper::sendControl(char kind, int value)
{
    if (m_ctlFd < 0)
        return;
    const keeper::ControlMessage message{kind, value};
    ::send(m_ctlFd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Acts once: later calls, even with a shorter grace, are ignored, while kill() has no such guard
// and can still follow.
void ProcessKeeper::terminate(int graceMs)
{
    if (m_terminating)
        return;
    m_terminating = true;
    if (!isFinished())
        sendControl('T', graceMs);
}

void ProcessKeeper::kill()
{
    m_terminating = true;
    if (!isFinished())
        sendControl('K');
}

void ProcessKeeper::closeControl()
{
    if (m_ctlNotifier) {
        m_ctlNotifier->setEnabled(false);
        m_ctlNotifier->deleteLater();
        m_ctlNotifier = nullptr;
    }
    closeFd(m_ctlFd);
}

// The first code stands: a later -1 from onKeeperGone after an 'S' changes nothing, so exited
// fires once.
void ProcessKeeper::markExited(int code)
{
    if (m_exited)
        return;
    m_exited = true;
    m_exitCode = code;
    emit exited(code);
}

void ProcessKeeper::onControl()
{
    // A slot on started, startFailed or exited may delete this object, so every emit is followed
    // by a check of self before members are touched.
    const QPointer<ProcessKeeper> self(this);
    while (m_ctlFd >= 0) {
        keeper::ControlMessage message{};
        const ssize_t n = ::recv(m_ctlFd, &message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The keeper has gone; its exit is collected through its pid.
            closeControl();
            return;
        }
        // Short messages and anything after a failed start are skipped, but the loop continues so
        // the socket is still drained.
        if (n != ssize_t(sizeof message) || m_failed)
            continue;
        // 'P' and 'E' count only while no pid is known, so a second 'P' is ignored.
        if (message.kind == 'P' && m_pid <= 0) {
            m_pid = message.value;
            if (m_startTimer)
                m_startTimer->stop();
            emit started(m_pid);
        } else if (message.kind == 'E' && m_pid <= 0) {
            // The value is an errno; the program never ran, so exited(-1) follows startFailed.
            m_failed = true;
            if (m_startTimer)
                m_startTimer->stop();
            emit startFailed(errnoText(message.value));
            if (!self)
                return;
            markExited(-1);
        } else if (message.kind == 'S') {
            // The value is the program's wait status, e.g. one that exited with code 2 gives
            // exited(2).
            markExited(exitCodeOf(message.value));
        }
        if (!self)
            return;
    }
}

void ProcessKeeper::onStartTimeout()
{
    // Returns if the keeper already answered, failed or was reaped; after the kill, onKeeperGone
    // still reaps it and, finding m_failed set, only adds finished.
    if (m_pid > 0 || m_failed || isFinished())
        return;
    // A keeper that cannot say it started anything is not trusted with it.
    m_failed = true;
    ::kill(m_keeperPid, SIGKILL);
    closeControl();
    const QPointer<ProcessKeeper> self(this);
    emit startFailed(QStringLiteral("the command keeper did not answer"));
    if (self)
        markExited(-1);
}

void ProcessKeeper::onKeeperGone()
{
    // Returns unless reapIfGone(m_keeperPid) returns true, so with the poll timer this may run
    // many times first.
    if (m_reaped || m_keeperPid <= 0 || !keeper::reapIfGone(m_keeperPid))
        return;
    const QPointer<ProcessKeeper> self(this);
    // What the keeper said just before it ended is still in the socket.
    if (m_ctlFd >= 0)
        onControl();
    if (!self)
        return;
    m_reaped = true;
    if (m_exitNotifier) {
        m_exitNotifier->setEnabled(false);
        m_exitNotifier->deleteLater();
        m_exitNotifier = nullptr;
    }
    closeFd(m_pidFd);
    if (m_pollTimer)
        m_pollTimer->stop();
    if (m_startTimer)
        m_startTimer->stop();
    closeControl();
    // The keeper ended without sending 'P' or 'E'.
    if (m_pid <= 0 && !m_failed) {
        m_failed = true;
        emit startFailed(QStringLiteral("the command keeper ended before starting it"));
        if (!self)
            return;
    }
    // The keeper itself was killed: the program's status is lost.
    markExited(-1);
    if (!self)
        return;
    // finished always comes after exited.
    emit finished();
}

} // namespace tw
