#pragma once

#include <QString>

class QHostAddress;

namespace tw {

// An address as the services compare and log it: IPv4, also when it comes
// mapped into IPv6 ("::ffff:10.0.0.7" from a dual-stack socket), in its
// dotted form ("10.0.0.7"); any other address as Qt writes it.
QString dottedAddress(const QHostAddress &address);

} // namespace tw
