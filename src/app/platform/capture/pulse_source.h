#pragma once

#include "platform/capture/capture_source.h"

namespace tw {

// What "ffmpeg -sources pulse" says.
struct PulseListing {
    bool ok = false;
    QString error; // why the sources could not be listed
    QList<AudioDevice> devices;
};

// Parses ffmpeg's source listing for the pulse input. Each source becomes a
// device named by its description, indexed by its source name; monitor
// sources (names ending ".monitor") are loopback devices.
PulseListing parsePulseSourceListing(const QString &text);

// The "Default Sink:" line of "pactl info"; empty when absent.
QString defaultSinkFromInfo(const QString &info);
// The monitor of the default sink first, then the other monitors, then the
// inputs; each group keeps the listed order.
QList<AudioDevice> orderPulseDevices(const QList<AudioDevice> &devices, const QString &defaultSink);

// Linux: PulseAudio or PipeWire through ffmpeg's pulse input. The monitor of
// an output captures what the desktop plays.
class PulseSource final : public CaptureSource {
public:
    QString listingName() const override { return QStringLiteral("PulseAudio"); }
    QString systemName() const override { return QStringLiteral("Linux"); }
    QCoro::Task<AudioDeviceListing> listDevices(QString ffmpeg, Clock *clock) override;
    // Monitors first, then the name table.
    int score(const AudioDevice &device) const override;
    // The server's default fragment is long (over 100 ms on a null sink's
    // monitor); 1920 bytes is 10 ms of ffmpeg's 48 kHz stereo request.
    QStringList formatArguments() const override
    {
        return {QStringLiteral("-f"), QStringLiteral("pulse"), QStringLiteral("-fragment_size"),
                QString::number(fragmentBytes)};
    }
    QString inputFor(const QString &index) const override { return index; }

    static constexpr int monitorScore = 100;
    static constexpr int fragmentBytes = 1920;
};

} // namespace tw
