#include "platform/process_keeper/keeper_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The keeper runs in a child forked from a multi-threaded program, so until
// it ends it only makes plain system calls: no allocation, no locks, no Qt.

namespace tw::keeper {

namespace {

constexpr int keeperControlFd = 3;

void keeperSend(int kind, int value)
{
    const ControlMessage message{kind, value};
    ::send(keeperControlFd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void keeperCloseFrom(int first)
{
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, unsigned(first), ~0U, 0U) == 0)
        return;
#endif
    struct rlimit limit {};
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = std::min<rlim_t>(limit.rlim_cur, rlim_t(1) << 20);
    for (rlim_t fd = rlim_t(first); fd < last; ++fd)
        ::close(int(fd));
}

int64_t keeperNowMs()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The parent of a process, read from /proc/<pid>/stat; -1 when it is gone.
pid_t keeperParentOf(int procFd, const char *pidText)
{
    char path[32];
    size_t n = 0;
    while (pidText[n] && n < 20) {
        path[n] = pidText[n];
        ++n;
    }
    const char suffix[] = "/stat";
    for (size_t i = 0; i < sizeof suffix; ++i)
        path[n + i] = suffix[i];
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[1024];
    const ssize_t len = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (len <= 0)
        return -1;
    // "pid (comm) S ppid ...": the name may hold anything, so search from the end.
    ssize_t close = len - 1;
    while (close >= 0 && buf[close] != ')')
        --close;
    ssize_t i = close + 4; // ") S "
    if (close < 0 || i >= len)
        return -1;
    pid_t ppid = 0;
    for (; i < len && buf[i] >= '0' && buf[i] <= '9'; ++i)
        ppid = ppid * 10 + (buf[i] - '0');
    return ppid;
}

struct KeeperEntry {
    pid_t pid;
    pid_t ppid;
    bool ours;
};
constexpr int keeperMaxEntries = 32768;
KeeperEntry keeperEntries[keeperMaxEntries];

// Sends sig to every descendant of the keeper, found by walking /proc
// (every process's parent), so also those that left the program's group or
// session. Returns how many were signalled.
int keeperSignalDescendants(int sig)
{
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return 0;
    int count = 0;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, procFd, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            struct Dirent64 {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto *entry = reinterpret_cast<const Dirent64 *>(buf + off);
            off += entry->reclen;
            pid_t pid = 0;
            const char *c = entry->name;
            if (*c < '1' || *c > '9')
                continue;
            for (; *c >= '0' && *c <= '9'; ++c)
                pid = pid * 10 + (*c - '0');
            if (*c || count >= keeperMaxEntries)
                continue;
            const pid_t ppid = keeperParentOf(procFd, entry->name);
            if (ppid > 0)
                keeperEntries[count++] = {pid, ppid, false};
        }
    }
    ::close(procFd);

    const pid_t self = ::getpid();
    bool grew = true;
    while (grew) {
        grew = false;
        for (int i = 0; i < count; ++i) {
            if (keeperEntries[i].ours)
                continue;
            bool ours = keeperEntries[i].ppid == self;
            for (int j = 0; !ours && j < count; ++j)
                ours = keeperEntries[j].ours && keeperEntries[j].pid == keeperEntries[i].ppid;
            if (ours) {
                keeperEntries[i].ours = true;
                grew = true;
            }
        }
    }
    int signalled = 0;
    for (int i = 0; i < count; ++i) {
        if (keeperEntries[i].ours && ::kill(keeperEntries[i].pid, sig) == 0)
            ++signalled;
    }
    return signalled;
}

// A descriptor lifted clear of 0..3, or /dev/null for none.
int keeperLift(int fd)
{
    if (fd < 0)
        return ::open("/dev/null", O_RDWR);
    return ::fcntl(fd, F_DUPFD, 10);
}

} // namespace

[[noreturn]] void run(ProcessKeeper::Stdio stdio, int controlFd, const posix_spawnattr_t *attr,
                      const char *program, char *const argv[])
{
    // Lift the descriptors clear of 0..3, then put them in place and drop
    // everything else we inherited (listening sockets, the phone's
    // connection, ...), which must not live on in here.
    const int in = keeperLift(stdio.in);
    const int out = keeperLift(stdio.out);
    const int err = keeperLift(stdio.err);
    const int control = ::fcntl(controlFd, F_DUPFD, 10);
    if (in < 0 || out < 0 || err < 0 || control < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0
        || ::dup2(err, 2) < 0 || ::dup2(control, keeperControlFd) < 0)
        ::_exit(127);
    ::fcntl(keeperControlFd, F_SETFD, FD_CLOEXEC);
    keeperCloseFrom(keeperControlFd + 1);

    // Our program's handlers mean nothing in here. A program that signals
    // its parent must not make the keeper drop what it keeps.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &action, nullptr);
    }
    action.sa_handler = SIG_IGN;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP,
                    SIGTTIN, SIGTTOU})
        ::sigaction(sig, &action, nullptr);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &childSignal, nullptr);
    const int signalFd = ::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);

    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("tw-command"), 0, 0, 0);

    pid_t child = -1;
    const int rc = ::posix_spawn(&child, program, nullptr, attr, argv, environ);
    if (rc != 0) {
        keeperSend('E', rc);
        ::_exit(127);
    }
    keeperSend('P', child);
    // The descriptors belong to the program: its output ends when it closes them.
    ::close(0);
    ::close(1);
    ::close(2);

    enum { running, terminating, killing } phase = running;
    int64_t killAt = 0;
    bool childDone = false;
    for (;;) {
        bool childrenLeft = true;
        for (;;) {
            int status = 0;
            const pid_t p = ::waitpid(-1, &status, WNOHANG);
            if (p > 0) {
                if (p == child) {
                    childDone = true;
                    keeperSend('S', status);
                }
                continue;
            }
            if (p < 0 && errno == EINTR)
                continue;
            if (p < 0 && errno == ECHILD)
                childrenLeft = false;
            break;
        }
        if (!childrenLeft && (childDone || phase == killing))
            ::_exit(0);
        if (phase == terminating && keeperNowMs() >= killAt)
            phase = killing;
        if (phase == killing)
            keeperSignalDescendants(SIGKILL);

        struct pollfd fds[2] = {{phase == killing ? -1 : keeperControlFd, POLLIN, 0},
                                {signalFd, POLLIN, 0}};
        // While killing, look again soon: a process that forked just before
        // the signal leaves a child that is only found on the next walk.
        // Without a signal descriptor, fall back to looking now and then.
        int timeoutMs = signalFd < 0 ? 100 : -1;
        if (phase == killing) {
            timeoutMs = 20;
        } else if (phase == terminating) {
            const int64_t left = std::max<int64_t>(0, killAt - keeperNowMs()) + 1;
            timeoutMs = int(timeoutMs < 0 ? left : std::min<int64_t>(timeoutMs, left));
        }
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            ::_exit(126);
        if (fds[1].revents) {
            struct signalfd_siginfo info[8];
            while (::read(signalFd, info, sizeof info) > 0) {
            }
        }
        if (fds[0].revents) {
            ControlMessage message{};
            const ssize_t n = ::recv(keeperControlFd, &message, sizeof message, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                // Our program closed its end or is gone: nothing may stay.
                phase = killing;
            } else if (n == ssize_t(sizeof message)) {
                if (message.kind == 'K') {
                    phase = killing;
                } else if (message.kind == 'T' && phase == running) {
                    phase = terminating;
                    killAt = keeperNowMs() + std::max<int32_t>(0, message.value);
                    keeperSignalDescendants(SIGTERM);
                }
            }
        }
    }
}

} // namespace tw::keeper
