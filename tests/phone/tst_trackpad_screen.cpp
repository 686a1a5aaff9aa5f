// The trackpad screen driven with touches (and the mouse standing in for
// fingers), connected through the real connection service to a scripted
// desktop on loopback that records every datagram.
#include "fake_clock.h"
#include "loopback_desktop.h"
#include "models/app_settings.h"
#include "platform/phone_platform.h"
#include "platform/preferences_store.h"
#include "protocol/input_protocol.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/phone/trackpad_surface.h"
#include "gesture/gesture_engine.h"
#include "phone/connection_service.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointingDevice>
#include <QAbstractButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

QPointingDevice *touchscreen()
{
    static QPointingDevice *device = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    return device;
}

// The phone's system facilities, as calls in order.
struct RecordingPlatform : PhonePlatform {
    QStringList calls;
    void setWakeLock(bool on) override { calls.append(on ? "wakeLock on" : "wakeLock off"); }
    void setImmersive(bool on) override { calls.append(on ? "immersive on" : "immersive off"); }
    void lightHaptic() override { calls.append("haptic"); }
};

// A connected phone showing the trackpad.
struct Session {
    RecordingPlatform platform;
    FakeClock clock;
    MemoryPreferencesStore prefs;
    AppSettings settings;
    LoopbackDesktop desktop;
    std::unique_ptr<ConnectionService> connection;
    std::unique_ptr<TrackpadScreen> screen;
    std::unique_ptr<QSignalSpy> closed;

    explicit Session(const QString &name = QStringLiteral("studio-pc")) : desktop(name)
    {
        PhonePlatform::setInstance(&platform);
        connection = std::make_unique<ConnectionService>(desktop.phoneOptions(&clock, &prefs));
        connected = QCoro::waitFor(connection->connect(QStringLiteral("127.0.0.1")));
        screen = std::make_unique<TrackpadScreen>(settings, *connection, &clock);
        closed = std::make_unique<QSignalSpy>(screen.get(), &TrackpadScreen::closed);
        screen->resize(412, 915);
        screen->show();
        exposed = QTest::qWaitForWindowExposed(screen.get());
    }

    void tap(QPoint at)
    {
        QTest::touchEvent(screen.get(), touchscreen()).press(0, at, screen.get());
        QTest::touchEvent(screen.get(), touchscreen()).release(0, at, screen.get());
    }

    QPoint centreOf(const char *name) const
    {
        QWidget *w = screen->findChild<QWidget *>(QString::fromLatin1(name));
        return w ? w->geometry().center() : QPoint(-1, -1);
    }

    // Every datagram the desktop got before a sentinel sent now.
    QStringList sentSoFar()
    {
        connection->sendZoom(0.77);
        return desktop.until(TWProtocol::zoomPacket(0.77));
    }

    ~Session()
    {
        screen.reset();
        PhonePlatform::setInstance(nullptr);
    }

    bool connected = false;
    bool exposed = false;
};

QList<QJsonObject> ofType(const QStringList &packets, const QString &type)
{
    QList<QJsonObject> out;
    for (const QString &p : packets) {
        const QJsonObject o = QJsonDocument::fromJson(p.toUtf8()).object();
        if (o.value(QStringLiteral("t")).toString() == type)
            out.append(o);
    }
    return out;
}

void mouseDrag(QWidget *w, Qt::MouseButton button, const QList<QPoint> &path, FakeClock &clock)
{
    QTest::mousePress(w, button, {}, path.first());
    for (const QPoint &p : path.mid(1)) {
        QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, button, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
        clock.advance(GestureEngine::scrollFlushPeriodMs);
    }
    QTest::mouseRelease(w, button, {}, path.last());
}

} // namespace

class TestTrackpadScreen : public QObject {
    Q_OBJECT

private slots:
    void idleTrackpadArmsNoTimer()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        // Open and untouched: nothing is due, so nothing is armed.
        QCOMPARE(s.clock.activeTimerCount(), 0);
        QVERIFY(!s.screen->engine().isScrollFlushRunning());

        // A two-finger scroll arms the flush; it sends and then sleeps again.
        auto *w = s.screen.get();
        QTest::touchEvent(w, touchscreen()).press(0, {150, 400}, w).press(1, {250, 400}, w);
        QTest::touchEvent(w, touchscreen()).move(0, {150, 430}, w).move(1, {250, 430}, w);
        QVERIFY(s.screen->engine().isScrollFlushRunning());
        s.clock.advance(GestureEngine::scrollFlushPeriodMs);
        QCOMPARE(ofType(s.sentSoFar(), QStringLiteral("s")).size(), 1);
        s.clock.advance(GestureEngine::scrollFlushPeriodMs);
        QVERIFY(!s.screen->engine().isScrollFlushRunning());

        // More travel wakes it again, the lift ends the gesture.
        QTest::touchEvent(w, touchscreen()).move(0, {150, 460}, w).move(1, {250, 460}, w);
        QVERIFY(s.screen->engine().isScrollFlushRunning());
        s.clock.advance(GestureEngine::scrollFlushPeriodMs);
        QTest::touchEvent(w, touchscreen()).release(0, {150, 460}, w).release(1, {250, 460}, w);
        s.clock.advance(GestureEngine::scrollFlushPeriodMs * 2);
        const QStringList sent = s.sentSoFar();
        QCOMPARE(ofType(sent, QStringLiteral("s")).size(), 1);
        QCOMPARE(ofType(sent, QStringLiteral("se")).size(), 1);
        QCOMPARE(s.clock.activeTimerCount(), 0);

        // Idle again: a long while later nothing has been sent.
        s.clock.advance(10000);
        QVERIFY(s.sentSoFar().isEmpty());
        QCOMPARE(s.clock.activeTimerCount(), 0);
    }

    void partialFramesLeaveTheSamePictureAsAFullPaint()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        TrackpadSurface *surface = s.screen->surface();
        QScreen *display = s.screen->screen();
        // A finger sweeping down the middle leaves its trail, frame by frame.
        auto *w = s.screen.get();
        QTest::touchEvent(w, touchscreen()).press(0, {120, 250}, w);
        for (int i = 1; i <= 30; ++i) {
            s.clock.advance(8);
            QTest::touchEvent(w, touchscreen()).move(0, QPoint(120 + 5 * i, 250 + 8 * i), w);
            if (i % 3 == 0) // the loop runs now and then, as on a phone
                QCoreApplication::processEvents();
        }
        QTRY_VERIFY(!surface->isFramePending());
        QTRY_VERIFY(surface->framesPainted() > 1);
        QCoreApplication::processEvents();
        const QRect area(0, 120, 412, 520); // clear of the bars and the toast
        const QImage onScreen = display->grabWindow(w->winId()).toImage().copy(area).convertToFormat(QImage::Format_RGB32);
        const QImage full = surface->grab().toImage().copy(area).convertToFormat(QImage::Format_RGB32);
        QVERIFY(!onScreen.isNull());
        QCOMPARE(onScreen.size(), full.size());
        QCOMPARE(onScreen, full);
    }

    void leavingWithPendingTapSendsTheClick()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        s.tap({200, 400});
        QCOMPARE(s.screen->engine().tapState(), GestureEngine::TapState::pendingTap);
        QVERIFY(s.sentSoFar().isEmpty()); // the click waits for a possible second tap

        QVERIFY(s.screen->handleBack());
        QCOMPARE(s.sentSoFar(), QStringList{TWProtocol::clickPacket(QStringLiteral("left"))});
        QCOMPARE(s.closed->count(), 0); // the system UI settles first
        s.clock.advance(TrackpadScreen::leaveSettleMs);
        QCOMPARE(s.closed->count(), 1);
        // The pending-tap timer died with the leave: no second click later.
        s.clock.advance(1000);
        QVERIFY(s.sentSoFar().isEmpty());
    }

    void backTwiceLeavesOnce()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        // Tap, then a second touch held still for 160 ms: drag lock on the lift.
        s.tap({200, 400});
        s.clock.advance(60);
        QTest::touchEvent(s.screen.get(), touchscreen()).press(0, {200, 400}, s.screen.get());
        s.clock.advance(160);
        QTest::touchEvent(s.screen.get(), touchscreen()).release(0, {200, 400}, s.screen.get());
        QCOMPARE(s.screen->engine().tapState(), GestureEngine::TapState::dragLocked);
        QCOMPARE(s.sentSoFar(), QStringList{TWProtocol::buttonDownPacket});

        // The back button and then the system back, in quick succession.
        QTest::mouseClick(s.screen->findChild<QWidget *>(QStringLiteral("backButton")), Qt::LeftButton);
        QVERIFY(s.screen->handleBack());
        QCOMPARE(s.sentSoFar(), QStringList{TWProtocol::buttonUpPacket});
        s.clock.advance(TrackpadScreen::leaveSettleMs);
        QCOMPARE(s.closed->count(), 1);
        QVERIFY(s.screen->handleBack());
        s.clock.advance(TrackpadScreen::leaveSettleMs * 4);
        QCOMPARE(s.closed->count(), 1);
        QVERIFY(s.sentSoFar().isEmpty());
        // One leave sequence: the system UI restored once; closing the page
        // then restores it again and lets the screen sleep.
        QCOMPARE(s.platform.calls, QStringList({"wakeLock on", "immersive on", "immersive off"}));
        s.screen.reset();
        QCOMPARE(s.platform.calls.mid(3), QStringList({"immersive off", "wakeLock off"}));
    }

    void dimModeHidesGridAndStrip()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        const int W = s.screen->width();
        // Grid column x = 40 against its neighbour; the strip line at W − 40
        // against a point left of its glow.
        auto gridShown = [&] {
            const QImage img = s.screen->surface()->grab().toImage();
            return img.pixel(40, 333) != img.pixel(43, 333);
        };
        auto stripShown = [&] {
            const QImage img = s.screen->surface()->grab().toImage();
            return img.pixel(W - 40, 410) != img.pixel(W - 68, 410);
        };
        QVERIFY(gridShown());
        QVERIFY(stripShown());

        const QPoint dim = s.centreOf("dimButton");
        s.tap(dim);
        QVERIFY(s.screen->isDimmed());
        QCOMPARE(s.screen->feedbackText(), QStringLiteral("Screen Dimmed"));
        QVERIFY(!gridShown());
        QVERIFY(!stripShown());
        QTRY_COMPARE(s.screen->surface()->backgroundColor(), TrackpadSurface::dimBackground);

        // The bar is invisible now, but the dim button still takes the tap.
        s.tap(dim);
        QVERIFY(!s.screen->isDimmed());
        QCOMPARE(s.screen->feedbackText(), QStringLiteral("Screen On"));
        QVERIFY(gridShown());
        QVERIFY(stripShown());
        QVERIFY(s.sentSoFar().isEmpty()); // the taps went to the button, not the surface
    }

    void lostConnectionClosesEvenWithAToolOpen()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        QList<TWTool> built;
        s.screen->setToolPanelFactory([&built](TWTool tool, ConnectionService &, std::function<void()>) {
            built.append(tool);
            auto *panel = new QLabel(QStringLiteral("panel"));
            panel->setMinimumHeight(300);
            return panel;
        });
        // Through the toolbox, as the user gets there.
        QTest::mouseClick(s.screen->findChild<QWidget *>(QStringLiteral("toolboxButton")), Qt::LeftButton);
        QVERIFY(s.screen->toolbox());
        auto *files = s.screen->toolbox()->findChild<QAbstractButton *>(QStringLiteral("toolCell_Files"));
        QVERIFY(files);
        QTest::mouseClick(files, Qt::LeftButton);
        QCOMPARE(built, QList<TWTool>{TWTool::files});
        QCOMPARE(s.screen->activeTool(), std::optional<TWTool>(TWTool::files));
        QTRY_VERIFY(!s.screen->toolbox());

        s.desktop.dropClients();
        QTRY_VERIFY_WITH_TIMEOUT(s.screen->isLeaving(), 10000);
        QCOMPARE(int(s.connection->state()), int(ConnectionState::error));
        s.clock.advance(TrackpadScreen::leaveSettleMs);
        QCOMPARE(s.closed->count(), 1);
    }

    void titleNamesTheDesktop_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        QTest::newRow("named") << QStringLiteral("studio-pc") << QStringLiteral("🖥  studio-pc");
        QTest::newRow("empty name") << QString() << QStringLiteral("🖥  Connected");
        // A desktop's name cannot turn the title around: such a name does
        // not even pass the handshake, so there is no title at all.
        QTest::newRow("override") << QStringLiteral("cp\u202Eoidut") << QString();
    }
    void titleNamesTheDesktop()
    {
        QFETCH(QString, name);
        QFETCH(QString, title);
        Session s(name);
        if (title.isEmpty()) {
            QVERIFY(!s.connected);
            QVERIFY2(s.connection->errorMessage().startsWith(QStringLiteral("Exception: Bad handshake response: ")),
                     qPrintable(s.connection->errorMessage()));
            QCOMPARE(s.connection->serverName(), QString());
            return;
        }
        QVERIFY(s.connected);
        QCOMPARE(s.connection->serverName(), name);
        QCOMPARE(s.screen->titleText(), title);
    }

    void touchesAboveAToolPanelDoNothing()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        std::function<void()> closeTool;
        s.screen->setToolPanelFactory([&closeTool](TWTool, ConnectionService &, std::function<void()> close) {
            closeTool = close;
            auto *panel = new QLabel(QStringLiteral("panel"));
            panel->setMinimumHeight(300);
            return panel;
        });
        s.screen->openTool(TWTool::terminal);
        QVERIFY(s.screen->toolPanel());
        QVERIFY(s.screen->toolPanel()->geometry().top() > 500);

        // A tap and a drag on the surface above the panel.
        s.tap({200, 300});
        QTest::touchEvent(s.screen.get(), touchscreen()).press(1, {100, 200}, s.screen.get());
        QTest::touchEvent(s.screen.get(), touchscreen()).move(1, {100, 120}, s.screen.get());
        s.clock.advance(GestureEngine::moveDrainPeriodMs);
        QTest::touchEvent(s.screen.get(), touchscreen()).release(1, {100, 120}, s.screen.get());
        s.clock.advance(GestureEngine::doubleTapWindowMs + 40);
        QVERIFY(s.sentSoFar().isEmpty());
        QVERIFY(s.screen->engine().pointers().isEmpty());

        // Closed again, the same tap clicks.
        closeTool();
        QVERIFY(!s.screen->activeTool());
        s.tap({200, 300});
        s.clock.advance(GestureEngine::doubleTapWindowMs + 40);
        QCOMPARE(s.sentSoFar(), QStringList{TWProtocol::clickPacket(QStringLiteral("left"))});
    }

    void mouseStandsInForFingers()
    {
        Session s;
        QVERIFY(s.connected && s.exposed);
        QWidget *surface = s.screen->surface();

        // Left drag: one finger moving 60 px up.
        mouseDrag(surface, Qt::LeftButton, {{150, 500}, {150, 480}, {150, 460}, {150, 440}}, s.clock);
        QStringList sent = s.sentSoFar();
        double dy = 0;
        for (const QJsonObject &m : ofType(sent, QStringLiteral("m")))
            dy += m.value(QStringLiteral("dy")).toDouble();
        QVERIFY2(std::abs(dy - (-60 * s.settings.mouseSpeed)) < 0.05, qPrintable(sent.join(' ')));
        QVERIFY(ofType(sent, QStringLiteral("c")).isEmpty());

        // Right drag: two fingers side by side moving up scroll, and never move the pointer.
        mouseDrag(surface, Qt::RightButton, {{200, 500}, {200, 485}, {200, 470}, {200, 455}}, s.clock);
        sent = s.sentSoFar();
        QVERIFY2(ofType(sent, QStringLiteral("m")).isEmpty(), qPrintable(sent.join(' ')));
        const auto scrolls = ofType(sent, QStringLiteral("s"));
        QVERIFY2(!scrolls.isEmpty(), qPrintable(sent.join(' ')));
        for (const QJsonObject &o : scrolls)
            QVERIFY(o.value(QStringLiteral("dy")).toDouble() > 0); // fingers up: content scrolls up
        QCOMPARE(ofType(sent, QStringLiteral("se")).size(), 1);

        // A right click without motion is a two-finger tap.
        QTest::mouseClick(surface, Qt::RightButton, {}, {200, 500});
        QCOMPARE(s.sentSoFar(), QStringList{TWProtocol::clickPacket(QStringLiteral("right"))});
    }

    void mouseButtonsBarClicks_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("feedback");
        QTest::newRow("left") << "leftButton" << "left" << "Left Click";
        QTest::newRow("wheel") << "middleButton" << "middle" << "Middle Click";
        QTest::newRow("right") << "rightButton" << "right" << "Right Click";
    }
    void mouseButtonsBarClicks()
    {
        QFETCH(QString, button);
        QFETCH(QString, sent);
        QFETCH(QString, feedback);
        Session s;
        QVERIFY(s.connected && s.exposed);
        s.tap(s.centreOf(button.toLatin1().constData()));
        QCOMPARE(s.sentSoFar(), QStringList{TWProtocol::clickPacket(sent)});
        QCOMPARE(s.screen->feedbackText(), feedback);
    }
};

QTEST_MAIN(TestTrackpadScreen)
#include "tst_trackpad_screen.moc"
