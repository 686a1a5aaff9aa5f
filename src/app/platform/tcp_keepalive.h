#pragma once

#include <QtGlobal>

class QAbstractSocket;

namespace tw {

// TCP keep-alive on a connected socket: the first probe after idleSeconds
// without traffic, then one every intervalSeconds; after probes unanswered
// ones the kernel ends the connection and Qt reports an error. Qt offers
// only the on/off switch, so the timings go through setsockopt. Returns
// false when the socket refused an option (it stays usable).
struct KeepAlive {
    static constexpr int idleSeconds = 30;
    static constexpr int intervalSeconds = 10;
    static constexpr int probes = 3;
};
bool enableKeepAlive(QAbstractSocket *socket, int idleSeconds = KeepAlive::idleSeconds,
                     int intervalSeconds = KeepAlive::intervalSeconds, int probes = KeepAlive::probes);

// How long written data may stay unacknowledged before the kernel ends the
// connection (Linux TCP_USER_TIMEOUT; it also bounds keep-alive probing).
// False where the option does not exist or was refused.
bool setUserTimeout(QAbstractSocket *socket, int milliseconds);
int readUserTimeout(qintptr descriptor); // -1 when it cannot be read

// The values in force on a socket descriptor (for tests); false when they
// cannot be read.
bool readKeepAlive(qintptr descriptor, bool *on, int *idleSeconds, int *intervalSeconds, int *probes);

} // namespace tw
