#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace tw {

// One audio input device as ffmpeg lists it. Two devices are the same
// device when their names are equal; index and loopback flag do not count.
struct AudioDevice {
    QString name;
    bool isLoopback = false;
    QString index; // what the capture source passes to ffmpeg's input

    friend bool operator==(const AudioDevice &a, const AudioDevice &b) { return a.name == b.name; }
    friend bool operator!=(const AudioDevice &a, const AudioDevice &b) { return !(a == b); }
};

inline size_t qHash(const AudioDevice &d, size_t seed = 0) { return qHash(d.name, seed); }

// The outcome of a device listing. A listing that ffmpeg refused for lack of
// microphone permission has permissionMissing set and no devices.
struct AudioDeviceListing {
    QList<AudioDevice> devices;
    bool permissionMissing = false;
};

// The text that goes with permissionMissing.
inline const QString microphonePermissionMessage = QStringLiteral("Microphone permission not granted");

} // namespace tw
