#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw {

class AudioCaptureService;
class Clock;

// What the capture-on-connect policy drives: the capture service's start,
// stop and the two values it is given before a start.
class CaptureControl {
public:
    virtual ~CaptureControl() = default;
    virtual void setLowLatency(bool on) = 0;
    virtual void setSelectedDeviceIndex(const QString &index) = 0;
    virtual QCoro::Task<> startCapturing() = 0;
    virtual QCoro::Task<> stopCapturing() = 0;
    // After a start: whether ffmpeg runs.
    virtual bool isRunning() const = 0;
};

// The real one: an AudioCaptureService with its stream server.
class AudioCaptureControl final : public CaptureControl {
public:
    explicit AudioCaptureControl(std::unique_ptr<AudioCaptureService> service);
    ~AudioCaptureControl() override;
    void setLowLatency(bool on) override;
    void setSelectedDeviceIndex(const QString &index) override;
    QCoro::Task<> startCapturing() override;
    QCoro::Task<> stopCapturing() override;
    bool isRunning() const override;
    AudioCaptureService *service() const { return m_service.get(); }

private:
    std::unique_ptr<AudioCaptureService> m_service;
};

// Capture follows the phone: it runs while streaming is on and a phone is
// connected, and stops when the phone goes. The capture itself is made at
// its first use, so the platform's capture source is looked at only when
// sound is wanted.
class CaptureOnConnect : public QObject {
    Q_OBJECT
public:
    // Between stopping the old device and starting the new one.
    static constexpr int deviceSwitchPauseMs = 400;

    struct Options {
        std::function<std::unique_ptr<CaptureControl>()> createCapture;
        std::function<bool()> phoneConnected;
        // The stored low-latency choice, read at every start.
        std::function<bool()> lowLatency;
        Clock *clock = nullptr; // the system clock when null
    };

    explicit CaptureOnConnect(Options options, QObject *parent = nullptr);
    ~CaptureOnConnect() override;

    bool streaming() const { return m_streaming; }
    // The switch's value as stored; starts and stops nothing by itself.
    void setStreaming(bool on) { m_streaming = on; }
    QString deviceIndex() const { return m_deviceIndex; }

    // Made at the first call; kept for the life of the policy.
    CaptureControl *capture();
    // Null until something needed it.
    CaptureControl *existingCapture() const { return m_capture.get(); }

    // Starts capture (not awaited) when streaming is on and a phone is connected.
    void startIfNeeded();
    // Stops capture if there is one.
    QCoro::Task<> stop();
    // The streaming switch: on starts if needed, off stops and waits.
    QCoro::Task<> switchStreaming(bool on);
    // The low-latency choice has changed: a running stream restarts with it.
    QCoro::Task<> lowLatencyChanged();
    // The device the next start uses.
    void selectDevice(const QString &index) { m_deviceIndex = index; }
    // Selects the device; with a phone listening, capture moves to it at once.
    // False when the capture did not run again afterwards.
    QCoro::Task<bool> switchDevice(QString index);

private:
    Options m_options;
    Clock *m_clock;
    std::unique_ptr<CaptureControl> m_capture;
    bool m_streaming = false;
    QString m_deviceIndex;
};

} // namespace tw
