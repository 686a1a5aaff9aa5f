#pragma once

#include "platform/capture/capture_source.h"

namespace tw {

// A generated signal through ffmpeg's lavfi input, for tests and benchmarks:
// one device whose index is the filter graph, paced to real time.
class LavfiTestSource final : public CaptureSource {
public:
    explicit LavfiTestSource(QString graph = defaultGraph(), bool realtime = true)
        : m_graph(std::move(graph)), m_realtime(realtime) {}

    static QString defaultGraph() { return QStringLiteral("sine=frequency=440:sample_rate=16000:samples_per_frame=320"); }

    QString listingName() const override { return QStringLiteral("lavfi"); }
    QString systemName() const override { return QStringLiteral("this system"); }
    QCoro::Task<AudioDeviceListing> listDevices(QString ffmpeg, Clock *clock) override;
    int score(const AudioDevice &) const override { return 100; }
    QStringList formatArguments() const override { return {QStringLiteral("-f"), QStringLiteral("lavfi")}; }
    QString inputFor(const QString &index) const override
    {
        return m_realtime ? index + QStringLiteral(",arealtime") : index;
    }

    QString graph() const { return m_graph; }

private:
    QString m_graph;
    bool m_realtime;
};

} // namespace tw
