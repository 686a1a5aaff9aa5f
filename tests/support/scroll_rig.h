#pragma once
// The whole scroll path in one process: a two-finger swipe on the gesture
// engine, its sends handed straight to a MouseController over a recording
// backend, all on a fake clock. Header only: users link tw_gesture and
// tw_desktop.

#include "desktop/mouse_controller.h"
#include "fake_clock.h"
#include "gesture/gesture_engine.h"
#include "gesture/input_sender.h"
#include "models/app_settings.h"
#include "recording_injector.h"

#include <cmath>
#include <memory>

namespace tw::test {

class ScrollRig final : public InputSender {
public:
    explicit ScrollRig(double scrollSpeed)
    {
        settings.scrollSpeed = scrollSpeed;
        settings.showTrail = false;
        auto injector = std::make_unique<RecordingInjector>();
        recorder = injector.get();
        controller = std::make_unique<MouseController>(std::move(injector), &clock);
        engine = std::make_unique<GestureEngine>(*this, settings, QSizeF(412, 915), &clock);
        engine->startScrollFlush();
    }
    ~ScrollRig() override { engine->shutdown(); }

    // Two fingers 80 px apart move `distance` px up together in frames of
    // `frameMs` over `durationMs` (each finger its own event per frame, as a
    // touch screen reports them), stay still for `restMs`, and lift. Runs on
    // until any fling has ended.
    void swipe(double distance, int durationMs, int restMs, int frameMs = 16)
    {
        const int frames = std::max(1, durationMs / frameMs);
        const QPointF a(150, 700), b(230, 700);
        engine->_onPointerDown({1, a});
        engine->_onPointerDown({2, b});
        for (int i = 1; i <= frames; ++i) {
            clock.advance(frameMs);
            const QPointF step(0, -distance * i / frames);
            engine->_onPointerMove({1, a + step});
            engine->_onPointerMove({2, b + step});
        }
        clock.advance(restMs);
        const QPointF end(0, -distance);
        engine->_onPointerUp({1, a + end});
        engine->_onPointerUp({2, b + end});
        for (int i = 0; i < 10000 && controller->momentumActive(); ++i)
            clock.advance(16);
        clock.advance(100); // a last flush tick
    }

    // Wheel clicks posted, by direction: "vscroll -3" adds 3 to down.
    int clicksDown() const { return count(-1); }
    int clicksUp() const { return count(1); }

    // InputSender: what the network would carry, handed on directly.
    void sendMove(double dx, double dy) override { controller->move(dx, dy); }
    void sendClick(const QString &button) override { controller->click(button); }
    void sendButtonDown() override { controller->buttonDown(QStringLiteral("left")); }
    void sendButtonUp() override { controller->buttonUp(QStringLiteral("left")); }
    void sendScroll(double dx, double dy) override { controller->scroll(dx, dy); }
    void sendScrollEnd(double vx, double vy) override { controller->scrollEnd(vx, vy); }
    void sendZoom(double delta) override { controller->zoom(delta); }

    FakeClock clock;
    AppSettings settings;
    RecordingInjector *recorder = nullptr;
    std::unique_ptr<MouseController> controller;
    std::unique_ptr<GestureEngine> engine;

private:
    int count(int sign) const
    {
        int n = 0;
        for (const QString &a : recorder->actions) {
            if (!a.startsWith(QLatin1String("vscroll ")))
                continue;
            const int amount = a.mid(8).toInt();
            if ((amount > 0) == (sign > 0) && amount != 0)
                n += std::abs(amount);
        }
        return n;
    }
};

} // namespace tw::test
