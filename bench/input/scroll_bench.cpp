// How far a two-finger swipe scrolls: swipes on the gesture engine, through
// the desktop's controller, counted as the wheel clicks a desktop receives.
//   tw_scroll_bench
// Prints wheel clicks per 100 px of two-finger travel at the slowest, default
// and fastest scroll speeds, lifted at rest and lifted moving (fling), beside
// the old conversion (one click per unit) and a laptop touchpad under X11
// (xf86-input-libinput: 15 px of finger scroll per logical wheel click).
#include "scroll_rig.h"

#include <QCoreApplication>
#include <cstdio>

using tw::test::ScrollRig;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The engine's and the controller's log lines would drown the table.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    constexpr double pixelsPerClick = 50; // content per wheel click in common toolkits
    constexpr double libinputPixelsPerClick = 15;

    std::printf("%-6s %-28s %8s %14s %12s\n", "speed", "swipe", "clicks", "per 100 px", "content px");
    for (double speed : {0.3, 1.7, 3.0}) {
        struct Case {
            const char *name;
            double distance;
            int durationMs;
            int restMs;
        };
        for (const Case c : {Case{"1000 px slow, rested", 1000, 5000, 200},
                             Case{"100 px, rested", 100, 500, 200},
                             Case{"30 px slow, rested", 30, 1000, 200},
                             Case{"300 px in 160 ms, flung", 300, 160, 0}}) {
            ScrollRig rig(speed);
            rig.swipe(c.distance, c.durationMs, c.restMs);
            const int clicks = rig.clicksDown() + rig.clicksUp();
            std::printf("%-6.1f %-28s %8d %14.2f %12.0f\n", speed, c.name, clicks, clicks * 100.0 / c.distance,
                        clicks * pixelsPerClick);
        }
        // Before: every unit (travel of both fingers x speed x 0.8) was a click.
        std::printf("%-6.1f %-28s %8s %14.1f %12s\n", speed, "before: a click per unit", "", 2 * 100 * speed * 0.8, "");
    }
    std::printf("\nlaptop touchpad, X11 libinput driver default: %.1f clicks per 100 px of finger scroll\n",
                100 / libinputPixelsPerClick);
    return 0;
}
