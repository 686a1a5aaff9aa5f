#pragma once

#include <QImage>
#include <QString>

namespace tw {

// The QR code of text (UTF-8, error correction level M) as a black-on-white
// image, one pixel per module, with the standard 4-module quiet zone.
// A null image when the text does not fit in a QR code.
QImage qrCodeImage(const QString &text);

} // namespace tw
