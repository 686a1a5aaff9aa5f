#include "platform/process_keeper/keeper_reaper.h"

#include "core/posix.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <sys/wait.h>

namespace tw::keeper {

bool reapIfGone(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

Reaper::~Reaper()
{
    for (Entry &entry : m_entries) {
        delete entry.notifier;
        closeFd(entry.ctlFd);
        closeFd(entry.pidFd);
    }
}

Reaper *Reaper::instance()
{
    static QPointer<Reaper> reaper;
    if (!reaper)
        reaper = new Reaper(QCoreApplication::instance());
    return reaper;
}

void Reaper::adopt(pid_t pid, int pidFd, int ctlFd)
{
    Entry entry{pid, pidFd, ctlFd, nullptr};
    if (pidFd >= 0) {
        entry.notifier = new QSocketNotifier(pidFd, QSocketNotifier::Read, this);
        connect(entry.notifier, &QSocketNotifier::activated, this, &Reaper::check);
    } else if (!m_poll) {
        m_poll = new QTimer(this);
        connect(m_poll, &QTimer::timeout, this, &Reaper::check);
        m_poll->start(100);
    }
    m_entries.push_back(entry);
    // It may have ended already.
    check();
}

void Reaper::check()
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (!reapIfGone(it->pid)) {
            ++it;
            continue;
        }
        if (it->notifier) {
            it->notifier->setEnabled(false);
            it->notifier->deleteLater();
        }
        closeFd(it->ctlFd);
        closeFd(it->pidFd);
        it = m_entries.erase(it);
    }
    if (m_poll && std::none_of(m_entries.begin(), m_entries.end(), [](const Entry &e) { return e.pidFd < 0; })) {
        m_poll->deleteLater();
        m_poll = nullptr;
    }
}

} // namespace tw::keeper
