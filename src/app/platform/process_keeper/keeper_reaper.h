#pragma once

#include <QObject>
#include <sys/types.h>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace tw::keeper {

// True once pid has ended and is reaped (or is not ours to reap).
bool reapIfGone(pid_t pid);

// Keepers whose ProcessKeeper is gone: each is reaped once it ends. Its
// control socket stays open until then, so an ending already ordered keeps
// its grace time; when our program goes away the sockets close, which is
// every keeper's order to kill what is left at once.
class Reaper : public QObject {
public:
    using QObject::QObject;
    ~Reaper() override;

    // The process-wide one, owned by the application object.
    static Reaper *instance();

    // Takes the keeper's pid, its pid descriptor (or -1) and its control
    // socket (or -1); closes both once it is reaped.
    void adopt(pid_t pid, int pidFd, int ctlFd);

private:
    struct Entry {
        pid_t pid;
        int pidFd;
        int ctlFd;
        QSocketNotifier *notifier;
    };

    void check();

    std::vector<Entry> m_entries;
    QTimer *m_poll = nullptr;
};

} // namespace tw::keeper
