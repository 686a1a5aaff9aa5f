#pragma once

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw {

class AudioCaptureService;

// What the audio card drives: the capture service's start, stop and the two
// values it is given before a start.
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

} // namespace tw
