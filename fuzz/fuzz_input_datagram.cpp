// One UDP datagram of the input protocol, as the desktop decodes it.

#include "fuzz_check.h"
#include "protocol/input_protocol.h"

#include <cmath>

// Feeds the raw bytes to tw::MouseEvent::decode as a single datagram; a refused datagram must come
// with an error text.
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
    auto bounded = [](double v) { return std::isfinite(v) && std::abs(v) <= tw::MouseEvent::maxAmount; };
    using Kind = tw::MouseEvent::Kind;
    // Move, scroll and scrollEnd are all checked on their motion deltas, and zoom on its pinch
    // delta; kinds not listed fall to default unchecked.
    switch (event->kind()) {
    case Kind::move:
    case Kind::scroll:
    case Kind::scrollEnd:
        FUZZ_CHECK(bounded(event->motion().dx) && bounded(event->motion().dy));
        break;
    case Kind::zoom:
        FUZZ_CHECK(bounded(event->pinch().delta));
        break;
    case Kind::keyPress:
    case Kind::keyDown:
    case Kind::keyUp:
        // Only a key press may carry a modifier; keyDown and keyUp must come with an empty mod.
        FUZZ_CHECK(event->kind() == Kind::keyPress || event->key().mod.isEmpty());
        break;
    default:
        break;
    }
    return 0;
}
