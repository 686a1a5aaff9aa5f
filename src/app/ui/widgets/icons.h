#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <functional>

class QPainter;

namespace tw {

// Line icons drawn on a 24-unit grid, so they stay sharp at any size.
enum class IconKind { copy, refresh, power, help, info, globe, restart,
                      // the update flow
                      update, download, checkCircle, cloudOff, error, taskDone, install };

QPixmap iconPixmap(IconKind kind, const QColor &color, int size, qreal devicePixelRatio = 2.0, int trailingGap = 0);
// trailingGap: empty room after the icon, to part it from a button's text
// (the icon size is then (size + trailingGap) × size).
QIcon makeIcon(IconKind kind, const QColor &color, int size = 20, int trailingGap = 0);

// The canvas every line icon set draws on: a transparent pixmap of
// (size + trailingGap) × size, scaled to the 24-unit grid, with round-capped
// strokes of penWidth grid units in color and no fill.
QPixmap strokedIconPixmap(const QColor &color, qreal penWidth, int size, qreal devicePixelRatio, int trailingGap,
                          const std::function<void(QPainter &)> &paint);

} // namespace tw
