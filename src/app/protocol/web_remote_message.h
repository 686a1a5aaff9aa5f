#pragma once

#include <QList>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <optional>

namespace tw {

// One message of the browser page on the web remote's WebSocket, after the
// code. Compact text, fields separated by single spaces:
//   "s|m|e|c id x y [id x y]…"   touches started, moved, ended, cancelled
//   "z width height"             the trackpad area's size in CSS pixels
//   "t text"                     typed text (any Unicode, "\n" for Enter)
//   "k name"                     one key of the page's buttons
//   "b left|right|middle"        a click of the page's buttons
//   "o mouseSpeed scrollSpeed invert"  the settings sheet (invert 0 or 1)
struct WebRemoteMessage {
    enum class Kind { touchStart, touchMove, touchEnd, touchCancel, surface, text, key, click, settings };
    struct Touch {
        int id = 0;
        QPointF position;
    };

    // Bounds of what a page ever sends; anything past them is refused.
    static constexpr int maxBytes = 2048;
    static constexpr int maxTouches = 10;
    static constexpr int maxTextCodePoints = 256;
    static constexpr double maxCoordinate = 100000;
    static constexpr double maxSurfaceSide = 20000;
    static constexpr double minSpeed = 0.1;
    static constexpr double maxSpeed = 10;

    Kind kind = Kind::touchMove;
    QList<Touch> touches;
    QSizeF surface;
    QString text;           // text, key name or button
    double mouseSpeed = 0;
    double scrollSpeed = 0;
    bool invertScroll = false;

    // The key names the page's buttons may send.
    static const QStringList &keyNames();

    // nullopt with the reason in *error for anything malformed or out of bounds.
    static std::optional<WebRemoteMessage> parse(const QString &message, QString *error = nullptr);
};

} // namespace tw
