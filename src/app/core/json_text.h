#pragma once

// The one JSON string escaper both roles write with: packets, discovery
// replies and listings.

#include <QString>

namespace tw {

// A JSON string literal, quotes included, escaped as JSON writers do: the
// quote, the backslash and the control characters; everything else, the
// slash and non-ASCII included, as it is.
QString jsonString(const QString &text);

} // namespace tw
