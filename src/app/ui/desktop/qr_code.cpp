/*
 * Encodes text as a QR symbol with libqrencode and copies it into a one-bit image, dark modules as
 * black pixels on white, framed by a blank border.
 */
#include "ui/desktop/qr_code.h"

#include <qrencode.h>

namespace tw {

QImage qrCodeImage(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest symbol that fits; case-sensitive 8-bit mode
    // keeps the UTF-8 bytes unchanged.
    QRcode *code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code)
        return {};
    constexpr int quiet = 4;
    const int width = code->width;
    // A 21-module symbol gives a 29×29 image.
    QImage image(width + 2 * quiet, width + 2 * quiet, QImage::Format_Mono);
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    image.fill(0);
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // The lowest bit of each byte is the module's colour (1: dark).
            if (code->data[y * width + x] & 1)
                image.setPixel(x + quiet, y + quiet, 1);
        }
    }
    QRcode_free(code);
    return image;
}

} // namespace tw
