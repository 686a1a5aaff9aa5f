#pragma once

#include "platform/capture/audio_device.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;

// The ffmpeg input that captures the desktop's sound: how its devices are
// listed and ranked and how one is named on the command line.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    // Words for the log lines: the listing's name ("AVFoundation") and the
    // system's ("macOS").
    virtual QString listingName() const = 0;
    virtual QString systemName() const = 0;

    // Lists the devices with this ffmpeg, in ffmpeg's order, logging each.
    virtual QCoro::Task<AudioDeviceListing> listDevices(QString ffmpeg, Clock *clock) = 0;
    // Higher is better; devices of equal score keep their listed order.
    virtual int score(const AudioDevice &device) const = 0;
    // ffmpeg's input format arguments, e.g. "-f", "avfoundation".
    virtual QStringList formatArguments() const = 0;
    // The text for ffmpeg's "-i" that names the device with this index.
    virtual QString inputFor(const QString &index) const = 0;

    // avfoundation on macOS, PulseAudio/PipeWire elsewhere.
    static std::shared_ptr<CaptureSource> platformDefault();
};

// The loopback words shared by every listing.
bool nameLooksLikeLoopback(const QString &name);
// The ranking table for device names.
int deviceNameScore(const QString &name);

} // namespace tw
