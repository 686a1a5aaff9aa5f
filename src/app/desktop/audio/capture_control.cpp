/*
 * Wraps an AudioCaptureService behind the CaptureControl interface and runs the policy that ties
 * sound capture to the phone's connection. CaptureOnConnect fills any missing option with a
 * default, builds its single capture lazily through createCapture, and starts it only when the
 * stored streaming switch is on and phoneConnected() answers true. Stops, low-latency changes and
 * device switches all act on that one capture. lowLatencyChanged and switchDevice keep a QPointer
 * to the policy and check it after each await, since the policy can be destroyed while they are
 * suspended.
 */
#include "desktop/audio/capture_control.h"

#include "core/clock.h"
#include "desktop/audio/audio_capture_service.h"

#include <QPointer>

namespace tw {

AudioCaptureControl::AudioCaptureControl(std::unique_ptr<AudioCaptureService> service)
    : m_service(std::move(service))
{
}

AudioCaptureControl::~AudioCaptureControl() = default;

// Only stores the value on the service; the policy sets it again before each start, so it applies
// from the next start.
void AudioCaptureControl::setLowLatency(bool on) { m_service->lowLatency = on; }

void AudioCaptureControl::setSelectedDeviceIndex(const QString &index) { m_service->selectedDeviceIndex = index; }

QCoro::Task<> AudioCaptureControl::startCapturing() { return m_service->startCapturing(); }

QCoro::Task<> AudioCaptureControl::stopCapturing() { return m_service->stopCapturing(); }

bool AudioCaptureControl::isRunning() const { return m_service->isRunning(); }

// --- capture on connect -------------------------------------------------------

CaptureOnConnect::CaptureOnConnect(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_clock(m_options.clock ? m_options.clock : Clock::system())
{
    // After these defaults every option is callable, so later code calls them without null checks:
    // a real AudioCaptureService, no phone connected, and low latency off.
    if (!m_options.createCapture)
        m_options.createCapture = [] {
            return std::make_unique<AudioCaptureControl>(std::make_unique<AudioCaptureService>());
        };
    if (!m_options.phoneConnected)
        m_options.phoneConnected = [] { return false; };
    if (!m_options.lowLatency)
        m_options.lowLatency = [] { return false; };
}

CaptureOnConnect::~CaptureOnConnect()
{
    if (m_capture)
        m_capture->stopCapturing(); // not awaited: the owner is going
}

CaptureControl *CaptureOnConnect::capture()
{
    // createCapture runs at most once; after that the same capture is returned for the life of the
    // policy.
    if (!m_capture)
        m_capture = m_options.createCapture();
    return m_capture.get();
}

void CaptureOnConnect::startIfNeeded()
{
    // Both conditions are required, and when either fails the capture is not even created.
    if (!m_streaming || !m_options.phoneConnected())
        return;
    CaptureControl *c = capture();
    c->setLowLatency(m_options.lowLatency());
    // An empty index leaves the capture's previous selection in place.
    if (!m_deviceIndex.isEmpty())
        c->setSelectedDeviceIndex(m_deviceIndex);
    c->startCapturing(); // not awaited: nobody waits for ffmpeg
}

QCoro::Task<> CaptureOnConnect::stop()
{
    // With no capture there is nothing to stop, and none is created just to stop it.
    if (m_capture)
        co_await m_capture->stopCapturing();
}

QCoro::Task<> CaptureOnConnect::switchStreaming(bool on)
{
    // Stored first, so a later startIfNeeded from a phone connecting sees the new value.
    m_streaming = on;
    if (on)
        startIfNeeded();
    else
        co_await stop();
}

QCoro::Task<> CaptureOnConnect::lowLatencyChanged()
{
    QPointer<CaptureOnConnect> self(this);
    // The capture is created and given the value even when nothing runs, so it is already in place
    // for the next start.
    CaptureControl *c = capture();
    c->setLowLatency(m_options.lowLatency());
    if (!m_streaming || !m_options.phoneConnected())
        co_return;
    // The phone's stream ends here; it reconnects and gets the new profile.
    co_await c->stopCapturing();
    // startIfNeeded checks streaming and the phone again, so a phone that left during the stop
    // gets no new start.
    if (self)
        startIfNeeded();
}

QCoro::Task<bool> CaptureOnConnect::switchDevice(QString index)
{
    m_deviceIndex = index;
    // Without a capture or a phone, nothing is running to move; startIfNeeded applies
    // m_deviceIndex at the next start.
    if (!m_capture || !m_options.phoneConnected())
        co_return true; // used by the next start
    QPointer<CaptureOnConnect> self(this);
    co_await m_capture->stopCapturing();
    if (!self)
        co_return false;
    // The capture is stopped for deviceSwitchPauseMs (400 ms) before the new device starts.
    co_await m_clock->sleep(deviceSwitchPauseMs);
    if (!self || !m_capture)
        co_return false;
    m_capture->setSelectedDeviceIndex(index);
    co_await m_capture->startCapturing();
    // True only if the policy survived and the capture reports running after the start; every
    // earlier exit reports false.
    co_return self && m_capture && m_capture->isRunning();
}

} // namespace tw
