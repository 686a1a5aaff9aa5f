#include "platform/injection/remote_control_access.h"

namespace tw {

RemoteControlAccess &RemoteControlAccess::instance()
{
    static RemoteControlAccess *access = new RemoteControlAccess;
    return *access;
}

void RemoteControlAccess::setState(State state, const QString &reason)
{
    if (m_state == state && m_reason == reason)
        return;
    m_state = state;
    m_reason = reason;
    emit changed();
}

} // namespace tw
