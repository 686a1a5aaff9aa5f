#include "desktop/audio/capture_control.h"

#include "desktop/audio/audio_capture_service.h"

namespace tw {

AudioCaptureControl::AudioCaptureControl(std::unique_ptr<AudioCaptureService> service)
    : m_service(std::move(service))
{
}

AudioCaptureControl::~AudioCaptureControl() = default;

void AudioCaptureControl::setLowLatency(bool on) { m_service->lowLatency = on; }

void AudioCaptureControl::setSelectedDeviceIndex(const QString &index) { m_service->selectedDeviceIndex = index; }

QCoro::Task<> AudioCaptureControl::startCapturing() { return m_service->startCapturing(); }

QCoro::Task<> AudioCaptureControl::stopCapturing() { return m_service->stopCapturing(); }

bool AudioCaptureControl::isRunning() const { return m_service->isRunning(); }

} // namespace tw
