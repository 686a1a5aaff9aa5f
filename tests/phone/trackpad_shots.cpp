// Renders the trackpad screen in its main states, driven by real touches:
//   trackpad_shots <folder>
// writes trackpad_idle.png, trackpad_trail.png, trackpad_ribbon.png,
// trackpad_drag_locked.png and trackpad_dimmed.png.
#include "shot_stage.h"

#include <QApplication>
#include <QPointingDevice>

using namespace tw;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);
    test::ShotStage stage;
    if (!stage.start() || !stage.exposed)
        return 1;
    TrackpadScreen &screen = *stage.screen;
    test::FakeClock &clock = stage.clock;
    QPointingDevice *touch = QTest::createTouchDevice();
    auto save = [&](const char *name) {
        QTest::qWait(700); // let the toast finish fading in
        const QString path = folder + QLatin1Char('/') + QLatin1String(name);
        screen.grab().save(path);
        printf("%s\n", qPrintable(path));
    };

    save("trackpad_idle.png");

    // One finger sweeping an arc, 8 ms apart (a 120 Hz touch screen).
    QTest::touchEvent(&screen, touch).press(0, QPoint(80, 620), &screen);
    for (int i = 1; i <= 60; ++i) {
        clock.advance(8);
        const double t = i / 60.0;
        const QPoint at(int(80 + 250 * t), int(620 - 330 * t + 160 * t * t));
        QTest::touchEvent(&screen, touch).move(0, at, &screen);
    }
    save("trackpad_trail.png");
    QTest::touchEvent(&screen, touch).release(0, QPoint(330, 450), &screen);
    clock.advance(1000);

    // Two fingers scrolling up, slightly apart in height.
    QTest::touchEvent(&screen, touch).press(0, QPoint(140, 600), &screen).press(1, QPoint(260, 640), &screen);
    for (int i = 1; i <= 12; ++i) {
        clock.advance(8);
        QTest::touchEvent(&screen, touch).move(0, QPoint(140 + i, 600 - 9 * i), &screen)
            .move(1, QPoint(260 + 2 * i, 640 - 9 * i), &screen);
    }
    save("trackpad_ribbon.png");
    QTest::touchEvent(&screen, touch).release(0, QPoint(152, 492), &screen).release(1, QPoint(284, 532), &screen);
    clock.advance(1000);

    // Tap, then touch again and drag: drag lock.
    QTest::touchEvent(&screen, touch).press(0, QPoint(200, 420), &screen);
    QTest::touchEvent(&screen, touch).release(0, QPoint(200, 420), &screen);
    clock.advance(80);
    QTest::touchEvent(&screen, touch).press(0, QPoint(200, 420), &screen);
    for (int i = 1; i <= 20; ++i) {
        clock.advance(8);
        QTest::touchEvent(&screen, touch).move(0, QPoint(200 + 4 * i, 420 + 3 * i), &screen);
    }
    save("trackpad_drag_locked.png");
    QTest::touchEvent(&screen, touch).release(0, QPoint(280, 480), &screen);
    clock.advance(1000);

    screen._toggleDim();
    QTest::touchEvent(&screen, touch).press(0, QPoint(120, 380), &screen).press(1, QPoint(250, 330), &screen);
    QTest::qWait(500); // stays: the dim fades in before the shot
    save("trackpad_dimmed.png");
    QTest::touchEvent(&screen, touch).release(0, QPoint(120, 380), &screen).release(1, QPoint(250, 330), &screen);
    return 0;
}
