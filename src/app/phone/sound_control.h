#pragma once

#include <QByteArray>
#include <QString>

namespace tw {

// How the phone's connection starts and stops sound playback. The sound
// player registers itself as the process-wide one; until then nothing plays.
class SoundControl {
public:
    virtual ~SoundControl() = default;
    // With the desktop's key the sound comes through TLS from that desktop
    // only; without one (a desktop that speaks only version 1), plain.
    virtual void onConnected(const QString &serverIp, const QByteArray &serverKeyId = {}) = 0;
    virtual void onDisconnected() = 0;

    static SoundControl *instance() { return s_instance; }
    static void setInstance(SoundControl *control) { s_instance = control; }

private:
    static inline SoundControl *s_instance = nullptr;
};

} // namespace tw
