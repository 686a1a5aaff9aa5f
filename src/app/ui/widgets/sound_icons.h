#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tw {

// Line icons of the sound controls and the setup sheet, on the same
// 24-unit grid as the other icons.
enum class SoundIcon {
    headphones,
    speakerOff,
    speakerQuiet,
    speakerLoud,
    tune,
    chevronRight,
    check,
    info,
    micOff,
    close,
    terminal,
    link,
    copy,
};

QPixmap soundIconPixmap(SoundIcon kind, const QColor &color, int size, qreal devicePixelRatio = 2.0);
QIcon soundIcon(SoundIcon kind, const QColor &color, int size = 20);

} // namespace tw
