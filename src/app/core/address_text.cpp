/*
 * Rewrites an IPv4-mapped IPv6 address as plain dotted IPv4; other addresses keep Qt's text.
 */
#include "core/address_text.h"

#include <QHostAddress>

namespace tw {

QString dottedAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

} // namespace tw
