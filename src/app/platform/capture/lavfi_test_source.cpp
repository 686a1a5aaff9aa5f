/*
 * Offers one loopback device, "Test signal", whose index is the filter graph; ffmpeg and clock go
 * unused.
 */
#include "platform/capture/lavfi_test_source.h"

namespace tw {

QCoro::Task<AudioDeviceListing> LavfiTestSource::listDevices(QString, Clock *)
{
    AudioDeviceListing listing;
    listing.devices.append(AudioDevice{QStringLiteral("Test signal"), true, m_graph});
    co_return listing;
}

} // namespace tw
