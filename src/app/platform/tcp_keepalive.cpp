/*
 * Sets and reads TCP keep-alive and user-timeout options on a socket's native descriptor, each
 * option compiled in only where the platform headers define it. Setters take a QAbstractSocket and
 * fail on a null or descriptor-less socket; readers take a raw descriptor.
 */
#include "platform/tcp_keepalive.h"

#include <QAbstractSocket>
#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tw {

// Every option is tried even after one fails; the result is the AND of all attempts, so a refused
// TCP_KEEPCNT leaves keep-alive on yet returns false, and options the platform lacks are skipped
// without affecting it.
bool enableKeepAlive(QAbstractSocket *socket, int idleSeconds, int intervalSeconds, int probes)
{
    if (!socket)
        return false;
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return false;
    const int on = 1;
    bool ok = ::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
#if defined(TCP_KEEPIDLE)
    // The call comes before "&& ok" so it still runs when ok is already false.
    ok = ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 && ok;
#elif defined(TCP_KEEPALIVE) // macOS names the idle time so
    ok = ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds) == 0 && ok;
#endif
#if defined(TCP_KEEPINTVL)
    ok = ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds) == 0 && ok;
#endif
#if defined(TCP_KEEPCNT)
    ok = ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0 && ok;
#endif
    return ok;
}

bool setUserTimeout(QAbstractSocket *socket, int milliseconds)
{
#if defined(TCP_USER_TIMEOUT)
    if (!socket || socket->socketDescriptor() < 0)
        return false;
    // Negative values become 0, since the option takes an unsigned value.
    const unsigned int value = unsigned(std::max(0, milliseconds));
    return ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0;
#else
    Q_UNUSED(socket);
    Q_UNUSED(milliseconds);
    return false;
#endif
}

int readUserTimeout(qintptr descriptor)
{
#if defined(TCP_USER_TIMEOUT)
    unsigned int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &length) != 0)
        return -1;
    // The value is in milliseconds, as set by setUserTimeout.
    return int(value);
#else
    Q_UNUSED(descriptor);
    return -1;
#endif
}

bool readKeepAlive(qintptr descriptor, bool *on, int *idleSeconds, int *intervalSeconds, int *probes)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_KEEPALIVE, &value, &length) != 0)
        return false;
    *on = value != 0;
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
    // length is reset before each call because getsockopt overwrites it; each value goes straight
    // into the caller's int.
    length = sizeof value;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds, &length) != 0)
        return false;
    length = sizeof value;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds, &length) != 0)
        return false;
    length = sizeof value;
    return ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_KEEPCNT, probes, &length) == 0;
#else
    // Here *on is already written, yet the answer is still false.
    Q_UNUSED(idleSeconds);
    Q_UNUSED(intervalSeconds);
    Q_UNUSED(probes);
    return false;
#endif
}

} // namespace tw
