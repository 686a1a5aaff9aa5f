#pragma once

#include "platform/capture/capture_source.h"

namespace tw {

// What ffmpeg's avfoundation listing says.
struct AvfoundationListing {
    enum class Status { ok, permissionMissing, noAudioSection };
    Status status = Status::ok;
    QList<AudioDevice> devices;
};

// Parses stdout and stderr of "ffmpeg -f avfoundation -list_devices true -i """
// joined by a line break: only the audio section, in listed order.
AvfoundationListing parseAvfoundationListing(const QString &joined);

// macOS: ffmpeg's avfoundation input, devices named ":N".
class AvfoundationSource final : public CaptureSource {
public:
    QString listingName() const override { return QStringLiteral("AVFoundation"); }
    QString systemName() const override { return QStringLiteral("macOS"); }
    QCoro::Task<AudioDeviceListing> listDevices(QString ffmpeg, Clock *clock) override;
    int score(const AudioDevice &device) const override { return deviceNameScore(device.name); }
    QStringList formatArguments() const override { return {QStringLiteral("-f"), QStringLiteral("avfoundation")}; }
    QString inputFor(const QString &index) const override { return QLatin1Char(':') + index; }
};

} // namespace tw
