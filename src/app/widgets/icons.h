#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tw {

// Line icons drawn on a 24-unit grid, so they stay sharp at any size.
enum class IconKind { copy, refresh, power, help, info, globe, restart };

QPixmap iconPixmap(IconKind kind, const QColor &color, int size, qreal devicePixelRatio = 2.0);
QIcon makeIcon(IconKind kind, const QColor &color, int size = 20);

} // namespace tw
