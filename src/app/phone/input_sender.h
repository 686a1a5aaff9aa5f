#pragma once

#include <QString>

namespace tw {

// The send operations the trackpad needs from the phone's connection.
// Fire-and-forget: they never wait and never report failure.
class InputSender {
public:
    virtual ~InputSender() = default;
    virtual void sendMove(double dx, double dy) = 0;
    virtual void sendClick(const QString &button) = 0;
    virtual void sendButtonDown() = 0;
    virtual void sendButtonUp() = 0;
    virtual void sendScroll(double dx, double dy) = 0;
    virtual void sendScrollEnd(double vx, double vy) = 0;
    virtual void sendZoom(double delta) = 0;
};

} // namespace tw
