// One UDP datagram of the input protocol, as the desktop decodes it.

#include "fuzz_check.h"
#include "protocol/input_protocol.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const std::optional<tw::MouseEvent> event = tw::MouseEvent::decode(datagram, &error);
    if (!event) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    // Whatever reaches the pointer is a finite, bounded amount.
    for (double v : {event->dx, event->dy, event->delta})
        FUZZ_CHECK(std::isfinite(v) && std::abs(v) <= tw::MouseEvent::maxAmount);
    return 0;
}
