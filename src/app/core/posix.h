#pragma once
// Small POSIX helpers every layer shares.

#include <QString>
#include <cstring>
#include <unistd.h>

namespace tw {

// The system's text for an errno value, as the user reads it in a reply or
// a log line.
inline QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Closes fd if it is open and marks it closed.
inline void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace tw
