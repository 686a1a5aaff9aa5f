// Trackpad costs on the phone's one UI thread:
//  - paint time of one frame of the surface at 412 × 915 (background, painter,
//    edge strip), for the heaviest pictures the gesture engine can ask for;
//  - added latency from a touch event delivered to the trackpad to the
//    datagram it causes arriving at a UDP socket on loopback.
//  - a finger streaming at 120 Hz through the running event loop, trail on
//    and trail off, beside a bare sender of the same datagrams: touch ->
//    datagram latency, the process's CPU per move (all threads) and the part
//    spent outside the UI thread, frames painted;
//  - wake-ups of an idle trackpad: the UI thread's voluntary context
//    switches over a quiet stretch.
//   tw_trackpad_bench [frames] [touches] [stream seconds] [idle seconds]
#include "models/app_settings.h"
#include "platform/preferences_store.h"
#include "ui/phone/trackpad_painter.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/phone/trackpad_surface.h"
#include "phone/connection_service.h"
#include "protocol/input_protocol.h"
#include "protocol/secure_control.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/pairing.h"
#include "security/sealed_datagram.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QImage>
#include <QPainter>
#include <QNetworkDatagram>
#include <QPointingDevice>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tw;

namespace {

struct Figures {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// This thread's CPU time in ms: on a machine shared with other work the wall
// clock also counts the time the thread waited for a core.
double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
};

Figures figures(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    Figures f;
    if (v.empty())
        return f;
    f.median = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, size_t(std::ceil(v.size() * 0.99)) - 1)];
    f.max = v.back();
    return f;
}

// A full 600 ms trail of a finger sampled at 120 Hz, sweeping across the surface.
QList<GestureEngine::TrailPoint> fullTrail(qint64 now)
{
    QList<GestureEngine::TrailPoint> trail;
    for (int i = 0; i < 72; ++i) {
        const double t = i / 71.0;
        trail.append({QPointF(40 + 320 * t, 700 - 450 * t + 200 * t * t), now - qint64((71 - i) * 600 / 72)});
    }
    return trail;
}

QList<GestureEngine::RibbonPair> fullRibbon()
{
    QList<GestureEngine::RibbonPair> ribbon;
    for (int i = 0; i < 10; ++i)
        ribbon.append({QPointF(110 + i, 620 - 12 * i), QPointF(300 + 2 * i, 560 - 12 * i)});
    return ribbon;
}

Samples paintFrames(const TrackpadPainter::Input &in, int frames)
{
    const QSize size(412, 915);
    QImage frame(size, QImage::Format_ARGB32_Premultiplied);
    const SideScrollBoundaryPainter boundary;
    Samples ms;
    QElapsedTimer t;
    for (int i = 0; i < frames + 20; ++i) {
        t.start();
        const double c0 = cpuMs();
        {
            // What the surface's paintEvent does for one frame.
            QPainter p(&frame);
            p.fillRect(QRect(QPoint(), size), TrackpadSurface::normalBackground);
            TrackpadPainter(in).paint(p, QSizeF(size));
            boundary.paint(p, QSizeF(size));
        }
        if (i >= 20) { // warm-up frames left out
            ms.wall.push_back(t.nsecsElapsed() / 1e6);
            ms.cpu.push_back(cpuMs() - c0);
        }
    }
    return ms;
}

void report(const char *what, const Samples &s, const char *target)
{
    const Figures cpu = figures(s.cpu);
    const Figures wall = figures(s.wall);
    printf("%s (target %s)\n", what, target);
    printf("    cpu   median %7.3f ms  p99 %7.3f ms\n", cpu.median, cpu.p99);
    printf("    wall  median %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", wall.median, wall.p99, wall.max);
}

// A desktop on loopback: speaks version 2 (TLS, the pairing exchange, allowed
// at once), receives the sealed datagrams.
struct Desktop {
    Identity identity = Identity::generate(QStringLiteral("bench"));
    Identity phone = Identity::generate(QStringLiteral("bench-phone"));
    ChannelServer control{ChannelGreeter::Options{&identity}};
    QUdpSocket events;
    Desktop()
    {
        control.listen(QHostAddress::LocalHost, 0);
        events.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&control, &QTcpServer::pendingConnectionAvailable, &control, [this] {
            auto *s = qobject_cast<QSslSocket *>(control.nextPendingConnection());
            if (!s)
                return;
            auto reader = std::make_shared<secure::LineReader>();
            QObject::connect(s, &QSslSocket::readyRead, s, [s, reader] {
                reader->feed(s->readAll());
                secure::Message m;
                QString error;
                while (reader->next(&m, &error) == secure::LineReader::Status::message) {
                    if (std::holds_alternative<secure::Hello>(m))
                        s->write(secure::encode(secure::Pair{pairing::newNonce()}));
                    else if (std::holds_alternative<secure::Reveal>(m))
                        s->write(secure::encode(secure::Ok{QStringLiteral("bench"), sealed::newSessionKey()}));
                }
            });
        });
    }
    void drain()
    {
        while (events.hasPendingDatagrams())
            events.receiveDatagram();
    }
};

// CPU time in ms of the whole process (who = RUSAGE_SELF) or of this thread
// (RUSAGE_THREAD), and this thread's voluntary context switches.
double rusageMs(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
long voluntarySwitches()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// One finger moving at 120 Hz: each touch event is delivered from a timer of
// the running loop, like the phone's input; the latency of a datagram is
// counted from the first touch it carries motion of.
struct StreamResult {
    Samples latency;
    int moves = 0;
    int datagrams = 0;
    double processCpuMs = 0;
    double uiThreadCpuMs = 0;
    quint64 frames = 0;
};

StreamResult streamFinger(Desktop &desktop, QWidget *target, QPointingDevice *touch, int seconds,
                          const std::function<void(QPoint)> &deliver, const std::function<quint64()> &frames)
{
    StreamResult r;
    desktop.drain();
    QElapsedTimer clock;
    clock.start();
    qint64 firstUnsent = -1; // ns of the first touch not yet carried by a datagram
    const QMetaObject::Connection arrivals = QObject::connect(&desktop.events, &QUdpSocket::readyRead, target, [&] {
        const qint64 at = clock.nsecsElapsed();
        while (desktop.events.hasPendingDatagrams()) {
            desktop.events.receiveDatagram();
            ++r.datagrams;
            if (firstUnsent >= 0) {
                r.latency.wall.push_back((at - firstUnsent) / 1e6);
                firstUnsent = -1;
            }
        }
    });
    const int total = seconds * 120;
    const quint64 frames0 = frames();
    const double cpu0 = rusageMs(RUSAGE_SELF);
    const double ui0 = rusageMs(RUSAGE_THREAD);
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    int i = 0;
    QObject::connect(&tick, &QTimer::timeout, target, [&] {
        // Zigzag through the middle of the surface, 3 px per event.
        const int step = i % 200;
        const int x = 110 + (step < 100 ? step : 200 - step) * 2;
        const int y = 300 + (i % 300 < 150 ? i % 300 : 300 - i % 300) * 2;
        if (firstUnsent < 0)
            firstUnsent = clock.nsecsElapsed();
        deliver(QPoint(x, y));
        ++r.moves;
        if (++i >= total) {
            tick.stop();
            QTimer::singleShot(100, &loop, &QEventLoop::quit); // the last datagram
        } else {
            tick.start(i % 3 == 0 ? 9 : 8); // 120 Hz on average
        }
    });
    tick.start(8);
    loop.exec();
    r.processCpuMs = rusageMs(RUSAGE_SELF) - cpu0;
    r.uiThreadCpuMs = rusageMs(RUSAGE_THREAD) - ui0;
    r.frames = frames() - frames0;
    QObject::disconnect(arrivals);
    Q_UNUSED(touch);
    return r;
}

void reportStream(const char *what, const StreamResult &r)
{
    const Figures f = figures(r.latency.wall);
    printf("%s\n", what);
    printf("    touch -> datagram  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%d moves, %d datagrams)\n", f.median, f.p99,
           f.max, r.moves, r.datagrams);
    printf("    CPU per move %6.3f ms (UI thread %6.3f ms, other threads %6.3f ms); frames painted %llu\n",
           r.processCpuMs / std::max(1, r.moves), r.uiThreadCpuMs / std::max(1, r.moves),
           (r.processCpuMs - r.uiThreadCpuMs) / std::max(1, r.moves), static_cast<unsigned long long>(r.frames));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int frames = argc > 1 ? atoi(argv[1]) : 2000;
    const int touches = argc > 2 ? atoi(argv[2]) : 2000;

    // ---- paint ----
    printf("Trackpad paint, one frame at 412 x 915 (%d frames each)\n", frames);
    {
        TrackpadPainter::Input oneFinger;
        oneFinger.now = 100000;
        oneFinger.trail = fullTrail(oneFinger.now);
        oneFinger.pointers = {{1, oneFinger.trail.last().position}};
        report("idle surface (grid and strip only)", paintFrames(TrackpadPainter::Input{}, frames), "< 4 ms");
        report("one finger, full 600 ms trail (37 hexagons) + mark", paintFrames(oneFinger, frames), "< 4 ms");

        TrackpadPainter::Input locked = oneFinger;
        locked.dragLocked = true;
        report("drag locked: frame, full trail, orange mark", paintFrames(locked, frames), "< 4 ms");

        TrackpadPainter::Input twoFingers;
        twoFingers.now = 100000;
        twoFingers.trail = fullTrail(twoFingers.now); // kept, but not drawn with two fingers
        twoFingers.ribbonHistory = fullRibbon();
        twoFingers.pointers = {{1, twoFingers.ribbonHistory.last().first}, {2, twoFingers.ribbonHistory.last().second}};
        report("two fingers: 10-pair ribbon history, live ribbon, 2 marks", paintFrames(twoFingers, frames), "< 4 ms");

        TrackpadPainter::Input wide = twoFingers;
        wide.ribbonHistory.clear();
        for (int i = 0; i < 10; ++i)
            wide.ribbonHistory.append({QPointF(20 + 4 * i, 850 - 60 * i), QPointF(390 - 4 * i, 100 + 60 * i)});
        wide.pointers = {{1, wide.ribbonHistory.last().first}, {2, wide.ribbonHistory.last().second}};
        report("two fingers far apart, ribbon sweeping the whole surface", paintFrames(wide, frames), "< 4 ms");
    }

    // ---- touch to datagram ----
    Desktop desktop;
    MemoryPreferencesStore prefs;
    AppSettings settings;
    ConnectionService::Options o;
    o.controlPort = desktop.control.serverPort();
    o.eventPort = desktop.events.localPort();
    o.preferences = &prefs;
    o.identity = &desktop.phone;
    ConnectionService connection(o);
    if (!QCoro::waitFor(connection.connect(QStringLiteral("127.0.0.1")))) {
        fprintf(stderr, "could not connect to the loopback desktop\n");
        return 1;
    }
    TrackpadScreen screen(settings, connection);
    screen.resize(412, 915);
    screen.show();
    if (!QTest::qWaitForWindowExposed(&screen))
        return 1;
    QPointingDevice *touch = QTest::createTouchDevice();
    QWidget *surface = screen.surface();

    printf("\nTouch event delivered to the trackpad -> datagram received on loopback (%d events each)\n", touches);
    {
        // Pinch: every step of more than 1.5 px sends a zoom at once.
        QTest::touchEvent(surface, touch).press(0, QPoint(150, 400), surface).press(1, QPoint(250, 400), surface);
        QCoreApplication::processEvents();
        desktop.drain();
        Samples ms;
        QElapsedTimer t;
        int x = 250;
        int lost = 0;
        for (int i = 0; i < touches; ++i) {
            x += (i / 40) % 2 ? -3 : 3;
            t.start();
            const double c0 = cpuMs();
            // Delivered without running the event loop: the repaint comes after.
            QTest::touchEvent(surface, touch, false).move(0, QPoint(150, 400), surface).move(1, QPoint(x, 400), surface).commit(false);
            const double handled = cpuMs() - c0; // the touch handled and the datagram written
            if (!desktop.events.hasPendingDatagrams() && !desktop.events.waitForReadyRead(1000)) {
                ++lost;
                continue;
            }
            ms.wall.push_back(t.nsecsElapsed() / 1e6);
            ms.cpu.push_back(handled);
            desktop.drain();
            QCoreApplication::processEvents(); // the repaint, outside the measurement
        }
        QTest::touchEvent(surface, touch).release(0, QPoint(150, 400), surface).release(1, QPoint(x, 400), surface);
        QCoreApplication::processEvents();
        report("pinch step -> zoom datagram (sent at once)", ms, "< 1 ms");
        if (lost)
            printf("  (%d events produced no datagram within 1 s)\n", lost);
    }
    {
        // One finger: motion is coalesced by the 16 ms move drain, so this is
        // the drain's wait plus the same path as above.
        QTest::touchEvent(surface, touch).press(0, QPoint(100, 300), surface);
        QTest::touchEvent(surface, touch).move(0, QPoint(100, 330), surface); // out of the 10 px circle
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 50)
            QCoreApplication::processEvents();
        desktop.drain();
        Samples ms;
        QElapsedTimer t;
        int y = 330;
        const int n = std::min(touches, 400);
        for (int i = 0; i < n; ++i) {
            y += (i / 50) % 2 ? -2 : 2;
            t.start();
            QTest::touchEvent(surface, touch, false).move(0, QPoint(100, y), surface).commit(false);
            while (!desktop.events.hasPendingDatagrams() && t.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            ms.wall.push_back(t.nsecsElapsed() / 1e6);
            desktop.drain();
        }
        QTest::touchEvent(surface, touch).release(0, QPoint(100, y), surface);
        ms.cpu = ms.wall; // waits in the event loop: only the wall time means anything
        report("finger move -> move datagram (incl. the 16 ms coalescing)", ms, "by design <= 16 ms");
    }

    // ---- a finger at 120 Hz through the running loop ----
    const int streamSeconds = argc > 3 ? atoi(argv[3]) : 5;
    const int idleSeconds = argc > 4 ? atoi(argv[4]) : 10;
    TrackpadSurface *pad = screen.surface();
    printf("\nOne finger at 120 Hz for %d s through the running event loop (%s)\n", streamSeconds,
           qPrintable(QGuiApplication::platformName()));
    for (const bool trail : {true, false}) {
        settings.showTrail = trail;
        pad->rebuildPainter();
        QTest::touchEvent(surface, touch).press(0, QPoint(110, 300), surface);
        QTest::touchEvent(surface, touch).move(0, QPoint(110, 330), surface); // out of the 10 px circle
        const StreamResult r = streamFinger(
            desktop, &screen, touch, streamSeconds,
            [&](QPoint at) { QTest::touchEvent(surface, touch).move(0, at, surface); },
            [pad] { return pad->framesPainted(); });
        QTest::touchEvent(surface, touch).release(0, QPoint(110, 300), surface);
        reportStream(trail ? "trackpad, trail on" : "trackpad, trail off", r);
    }
    {
        // The same datagrams from a plain socket, sent the moment each touch arrives.
        QUdpSocket bare;
        bare.bind(QHostAddress::LocalHost, 0);
        QPoint last(110, 330);
        const StreamResult r = streamFinger(
            desktop, &screen, touch, streamSeconds,
            [&](QPoint at) {
                const QByteArray packet = TWProtocol::movePacket((at.x() - last.x()) * 2.5, (at.y() - last.y()) * 2.5).toUtf8();
                last = at;
                bare.writeDatagram(packet, QHostAddress::LocalHost, desktop.events.localPort());
            },
            [] { return quint64(0); });
        reportStream("bare sender of the same datagrams (no trackpad, no coalescing)", r);
    }

    // ---- idle ----
    {
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const long before = voluntarySwitches();
        const double cpu0 = rusageMs(RUSAGE_SELF);
        QEventLoop loop;
        QTimer::singleShot(idleSeconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const long wakes = voluntarySwitches() - before;
        printf("\nIdle trackpad for %d s: %ld UI-thread wake-ups (%.1f per second), %.1f ms CPU\n", idleSeconds, wakes,
               double(wakes) / idleSeconds, rusageMs(RUSAGE_SELF) - cpu0);
    }
    return 0;
}
