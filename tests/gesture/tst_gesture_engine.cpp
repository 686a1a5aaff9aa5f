/*
 * Checks the gesture engine by feeding it scripted pointer events and comparing every resulting
 * send, feedback text and state check against expected timestamped lines. ScriptClock wraps a fake
 * clock so time can run ahead of due timers. Recorder stands in for the input sender and stamps
 * each call with milliseconds since the rig was made. Rig owns clock, settings, recorder and
 * engine, and its run() parses a semicolon-separated script, advancing the clock to each @T before
 * dispatching the command. Table-driven scenario and log rows share the rig with direct tests of
 * move coalescing, drawing state, leaving and shutdown.
 */
#include "fake_clock.h"
#include "log_capture.h"
#include "models/app_settings.h"
#include "gesture/gesture_engine.h"
#include "gesture/input_sender.h"

#include <QRegularExpression>
#include <QtTest>

using namespace tw;
using Engine = tw::GestureEngine;

namespace {

// A fake clock that can also stall: time moves on while due timers wait, as
// when the event loop delivers a touch before an overdue timer.
class ScriptClock final : public Clock {
public:
    // Owns the timers: only advancing this clock fires them, at their due time on its own
    // timeline.
    test::FakeClock fake;
    // Offset added to every reading but never to the fake clock, so due timers stay unfired while
    // the engine sees later time; it is never reset, so every later @T and every timer firing
    // appears shifted by it.
    qint64 lag = 0;
    // Both readings include the lag, so Recorder stamps and Rig::advanceTo work in lagged time
    // while timers run on fake time.
    qint64 monotonicMs() const override { return fake.monotonicMs() + lag; }
    qint64 wallMs() const override { return fake.wallMs() + lag; }
    // Timers come from the fake clock, so they ignore the lag until a later advance reaches their
    // due time.
    Timer *createTimer(QObject *parent) override { return fake.createTimer(parent); }
};

QString num(double v)
{
    // Six significant digits absorb floating noise, so a scaled delta such as 10 × 2.72 prints as
    // 27.2 and the expected strings stay short.
    return QString::number(v + 0.0, 'g', 6);   // + 0.0 folds -0 into 0
}

// Records every send and every feedback text as "@<ms since start> what".
class Recorder final : public InputSender {
public:
    // The start time is read here, so the clock must already be constructed; Rig declares its
    // clock before the recorder for that reason.
    explicit Recorder(const Clock &clock) : m_clock(clock), m_t0(clock.monotonicMs()) {}
    // Compared whole against each row's expected list, so any extra or missing send fails the row.
    QStringList events;

    // Also used by Rig for feedback ("show …") and "check" lines, so all three share one timeline
    // and one ordering.
    void add(const QString &what)
    {
        events << QStringLiteral("@%1 %2").arg(m_clock.monotonicMs() - m_t0).arg(what);
    }
    // Each override only formats and records the call; the button name or the deltas through num()
    // become the event text.
    void sendMove(double dx, double dy) override { add(QStringLiteral("move %1 %2").arg(num(dx), num(dy))); }
    void sendClick(const QString &button) override { add(QStringLiteral("click ") + button); }
    void sendButtonDown() override { add(QStringLiteral("down")); }
    void sendButtonUp() override { add(QStringLiteral("up")); }
    void sendScroll(double dx, double dy) override { add(QStringLiteral("scroll %1 %2").arg(num(dx), num(dy))); }
    void sendScrollEnd(double vx, double vy) override { add(QStringLiteral("scrollEnd %1 %2").arg(num(vx), num(vy))); }
    void sendZoom(double delta) override { add(QStringLiteral("zoom %1").arg(num(delta))); }

    // Includes the stall lag, which is why advanceTo measures delta from here rather than from the
    // fake clock.
    qint64 elapsed() const { return m_clock.monotonicMs() - m_t0; }

private:
    // Held by reference, so a Recorder must not outlive the clock it was built with.
    const Clock &m_clock;
    qint64 m_t0;
};

// One engine on a 412 x 915 surface with a running scroll flush, driven by a
// small script language:
//   down ID X,Y @T | move ID X,Y @T | up ID @T | cancel ID @T | wait @T
//   stall MS (time passes, due timers wait) | tool on|off
//   check (records "check <tap state> drain on|off timer on|off")
//   set speed|scroll V | set invert|trail 0|1
// @T is the time in ms since the start; the clock is advanced to it first.
struct Rig {
    // Members initialise in declaration order: the clock must exist before the recorder reads its
    // start time and before the engine takes its address.
    ScriptClock clock;
    // Read by the engine while it runs; "set" commands write these fields directly between events.
    AppSettings settings;
    Recorder sender{clock};
    // On this 412-pixel width the rows put the edge strip's start between x 372 (ordinary) and x
    // 373 (edge).
    Engine engine{sender, settings, QSizeF(412, 915), &clock};

    Rig()
    {
        // The engine is the connection's context, so the lambda is disconnected with it; feedback
        // text lands in the same event list prefixed "show ".
        QObject::connect(&engine, &Engine::feedback, &engine,
                         [this](const QString &text) { sender.add(QStringLiteral("show ") + text); });
        // Starts the periodic scroll flush the scroll rows time against (sends at @33 and @66).
        engine.startScrollFlush();
    }

    // Moves time forward to t ms after the rig's start; equal time advances by zero, and an
    // earlier t returns false so run() reports a bad time instead of going backwards.
    bool advanceTo(qint64 t)
    {
        const qint64 delta = t - sender.elapsed();
        if (delta < 0)
            return false;
        // Advancing the fake clock fires every timer that falls due on the way, before the event
        // at t is dispatched.
        clock.fake.advance(delta);
        return true;
    }

    // Accepts exactly "X,Y" with both parts numeric, e.g. "105,100" → (105,100); "1,2,3" fails and
    // leaves out untouched, while a two-part text with a bad half still writes out but returns
    // false.
    static bool parsePoint(const QString &text, QPointF &out)
    {
        const QStringList xy = text.split(QLatin1Char(','));
        bool okX = false, okY = false;
        if (xy.size() == 2)
            out = QPointF(xy[0].toDouble(&okX), xy[1].toDouble(&okY));
        return okX && okY;
    }

    // Returns an error text, empty on success.
    QString run(const QString &script)
    {
        // Empty segments are skipped, so a trailing or doubled ';' is harmless; simplified()
        // collapses runs of whitespace before tokenising.
        for (const QString &raw : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            QStringList tok = raw.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (tok.isEmpty())
                continue;
            // A trailing @T is optional and removed before the command is matched, so token counts
            // below exclude it; "wait @100" becomes just ["wait"], which only moves the clock.
            if (tok.last().startsWith(QLatin1Char('@'))) {
                bool ok = false;
                const qint64 t = tok.takeLast().mid(1).toLongLong(&ok);
                // Fails on a non-numeric time such as "@x" and on a time earlier than the current
                // elapsed time.
                if (!ok || !advanceTo(t))
                    return QStringLiteral("bad time in: ") + raw;
            }
            // A segment that was only "@T" leaves no tokens, so cmd is empty and falls through to
            // "bad command".
            const QString cmd = tok.value(0);
            if (cmd == QLatin1String("down") || cmd == QLatin1String("move")) {
                QPointF p;
                if (tok.size() != 3 || !parsePoint(tok[2], p))
                    return QStringLiteral("bad event: ") + raw;
                // toInt() gives 0 for a non-numeric id without an error, so such a typo silently
                // drives pointer 0.
                const Engine::PointerEvent e{tok[1].toInt(), p};
                // Calls the engine's handlers directly, so the rows exercise only the engine's own
                // logic.
                cmd == QLatin1String("down") ? engine._onPointerDown(e) : engine._onPointerMove(e);
            } else if (cmd == QLatin1String("up") || cmd == QLatin1String("cancel")) {
                if (tok.size() != 2)
                    return QStringLiteral("bad event: ") + raw;
                // Lift and cancel carry no position; the engine gets a default point.
                const Engine::PointerEvent e{tok[1].toInt(), {}};
                cmd == QLatin1String("up") ? engine._onPointerUp(e) : engine._onPointerCancel(e);
            } else if (cmd == QLatin1String("wait")) {
            } else if (cmd == QLatin1String("check")) {
                // Indexed by the integer value of tapState(), so this order must match the enum's
                // values 0 to 3.
                static const char *names[] = {"idle", "pendingTap", "secondDown", "dragLocked"};
                const auto onOff = [](bool b) { return b ? QStringLiteral("on") : QStringLiteral("off"); };
                // "drain" reports the move drain timer and "timer" the pending-tap timer, both
                // read at the current clock.
                sender.add(QStringLiteral("check %1 drain %2 timer %3")
                               .arg(QLatin1String(names[int(engine.tapState())]),
                                    onOff(engine.isMoveDrainRunning()), onOff(engine.isPendingTapArmed())));
            } else if (cmd == QLatin1String("stall") && tok.size() == 2) {
                // Accumulates: e.g. after "wait @100; stall 300" elapsed is 400 while the fake
                // clock sits at 100, so a timer due at 310 stays unfired until a later @T advances
                // it.
                clock.lag += tok[1].toLongLong();
            } else if (cmd == QLatin1String("tool") && tok.size() == 2) {
                engine.setToolOpen(tok[1] == QLatin1String("on"));
            } else if (cmd == QLatin1String("set") && tok.size() == 3) {
                // No parse check here: a non-numeric value becomes 0, and for invert or trail any
                // nonzero value means on.
                const double v = tok[2].toDouble();
                if (tok[1] == QLatin1String("speed"))
                    settings.mouseSpeed = v;
                else if (tok[1] == QLatin1String("scroll"))
                    settings.scrollSpeed = v;
                else if (tok[1] == QLatin1String("invert"))
                    settings.invertScroll = v != 0;
                else if (tok[1] == QLatin1String("trail"))
                    settings.showTrail = v != 0;
                else
                    return QStringLiteral("bad setting: ") + raw;
            } else {
                return QStringLiteral("bad command: ") + raw;
            }
        }
        // An empty string means every segment ran.
        return {};
    }
};

// The trailing space in the prefix matches only stamped track lines; the stamp is then stripped so
// expected lists hold just the message text.
QStringList trackLines(const test::LogCapture &logs)
{
    QStringList out;
    for (const QString &l : logs.matching(QStringLiteral("[TW-TRACK ")))
        out << test::LogCapture::stripTime(l);
    return out;
}

} // namespace

// Each _data slot fills the table its namesake runs once per row.
class TestGestureEngine : public QObject {
    Q_OBJECT
private slots:
    void scenario_data();
    void scenario();
    void moveCoalescing();
    void logLines_data();
    void logLines();
    void drawingState();
    void leavingAndClosing();
};

void TestGestureEngine::scenario_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");

    // Shared by every drag-lock row so they agree on the feedback text.
    const QString lockOn = QStringLiteral("show Drag Lock ✊");

    // idle -> pendingTap on a one-finger tap; pendingTap -> idle when the timer expires.
    QTest::newRow("single tap clicks 260 ms after the lift")
        << "down 1 100,100 @0; check; up 1 @50; check"
        << QStringList{"@0 check idle drain on timer off", "@50 check pendingTap drain off timer on",
                       "@310 click left", "@310 show Left Click"};
    // 199 ms is still a tap; the deferred click fires 260 ms after the lift, at 199 + 260 = 459.
    QTest::newRow("tap lifted at 199 ms")
        << "down 1 100,100 @0; up 1 @199"
        << QStringList{"@459 click left", "@459 show Left Click"};
    // At 200 ms the touch no longer counts as a tap, and with no motion nothing at all is sent.
    QTest::newRow("touch held 200 ms is no tap")
        << "down 1 100,100 @0; up 1 @200"
        << QStringList{};
    // The finger ends 9 px from where it landed, still inside the 10 px tap radius.
    QTest::newRow("9 px of movement is still a tap")
        << "down 1 100,100 @0; move 1 105,100 @20; move 1 109,100 @40; up 1 @60"
        << QStringList{"@320 click left", "@320 show Left Click"};
    // Only motion after leaving the radius is sent: the last 6 px × 2.5 = 15, delivered at the
    // drain tick at 48 (ticks every 16 ms from the touch).
    QTest::newRow("11 px of movement moves and is no tap")
        << "down 1 100,100 @0; move 1 105,100 @20; move 1 111,100 @40; up 1 @60"
        << QStringList{"@48 move 15 0"};

    // pendingTap -> secondDown within 260 ms; secondDown lift: isTap, held < 150 -> double click.
    QTest::newRow("double tap gives exactly two clicks")
        << "down 1 100,100 @0; up 1 @50; down 1 102,101 @150; check; up 1 @210; check"
        << QStringList{"@150 check secondDown drain on timer off", "@210 click left", "@210 click left",
                       "@210 show Double Click", "@210 check idle drain off timer off"};
    // 149 ms is one below the 150 ms hold that would turn the second tap into a drag lock.
    QTest::newRow("second tap held 149 ms is a double click")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; up 1 @249"
        << QStringList{"@249 click left", "@249 click left", "@249 show Double Click"};

    // secondDown lift held >= 150 ms without motion -> dragLocked, held through the
    // next gesture; dragLocked -> idle when that gesture's last finger lifts.
    QTest::newRow("second tap held 150 ms locks at the lift")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; up 1 @250; check"
        << QStringList{"@250 down", "@250 " + lockOn, "@250 check dragLocked drain off timer off"};
    // Lock at the lift at 300; the drag's (4,6) px becomes (10,15) at the 416 tick, then 6 px
    // becomes 15 at 432, and the lift releases the button.
    QTest::newRow("tap, hold, then drag and lift")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; up 1 @300;"
           "down 1 200,200 @400; move 1 204,200 @405; move 1 204,206 @410; move 1 210,206 @430; up 1 @440"
        << QStringList{"@300 down", "@300 " + lockOn, "@416 move 10 15", "@432 move 15 0",
                       "@440 up", "@440 show Drag Released"};

    // secondDown -> dragLocked when the finger leaves the 10 px circle.
    QTest::newRow("second tap moving past 10 px locks at once")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; move 1 106,100 @110;"
           "move 1 112,100 @120; check; move 1 118,100 @125; up 1 @140; check"
        << QStringList{"@120 down", "@120 " + lockOn, "@120 check dragLocked drain on timer off", "@132 move 30 0",
                       "@140 up", "@140 show Drag Released", "@140 check idle drain off timer off"};

    // pendingTap -> idle with a left click when the next touch lands after the window.
    QTest::newRow("touch after the window while the timer is late")
        << "down 1 100,100 @0; up 1 @50; wait @100; stall 300; down 1 100,100 @400; up 1 @450"
        << QStringList{"@400 click left", "@400 show Left Click", "@710 click left", "@710 show Left Click"};
    // Lift at 50 plus 260 is 310; the stall keeps the timer from firing, and a touch exactly at
    // the window's end still counts as a second tap.
    QTest::newRow("touch exactly 260 ms after the lift")
        << "down 1 100,100 @0; up 1 @50; wait @100; stall 210; down 1 100,100 @310; check; up 1 @350"
        << QStringList{"@310 check secondDown drain on timer off", "@350 click left", "@350 click left",
                       "@350 show Double Click"};
    // Here the timer fires normally at 310, so the touch at 400 starts a fresh tap with its own
    // click at 450 + 260.
    QTest::newRow("two separate taps")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @400; up 1 @450"
        << QStringList{"@310 click left", "@310 show Left Click", "@710 click left", "@710 show Left Click"};

    // secondDown lift otherwise -> idle, nothing sent.
    QTest::newRow("second touch edge-scrolls then lifts")
        << "down 1 100,100 @0; up 1 @50; down 1 400,300 @100; move 1 400,310 @110; up 1 @120"
        << QStringList{"@110 show Edge Scroll", "@132 scroll 0 -69.36"};
    // Centroid rising 10 px scrolls 27.2 (2.72 per px); the scroll ends on the second finger's
    // lift, and secondDown is not cleared until the last finger lifts.
    QTest::newRow("secondDown reset by a two-finger scroll")
        << "down 1 100,300 @0; up 1 @50; down 1 100,300 @100; down 2 200,300 @105;"
           "move 1 100,290 @110; move 2 200,290 @115; up 2 @120; check; up 1 @300; check"
        << QStringList{"@120 scroll 0 27.2", "@120 scrollEnd 0 13.6", "@120 check secondDown drain on timer off",
                       "@300 check idle drain off timer off"};

    // any -> idle on a two- or three-finger tap, on the first lift.
    QTest::newRow("two-finger tap is a right click")
        << "down 1 100,300 @0; down 2 200,300 @20; up 2 @90; up 1 @120"
        << QStringList{"@90 click right", "@90 show Right Click"};
    // The first lift of a two-finger tap decides it; 199 ms is still inside the tap limit.
    QTest::newRow("two-finger tap lifted at 199 ms")
        << "down 1 100,300 @0; down 2 200,300 @30; up 1 @199; up 2 @210"
        << QStringList{"@199 click right", "@199 show Right Click"};
    // Held 200 ms, the two fingers are no tap, so the first lift only ends the (motionless)
    // scroll.
    QTest::newRow("two fingers held 200 ms end a scroll")
        << "down 1 100,300 @0; down 2 200,300 @30; up 1 @200; up 2 @210"
        << QStringList{"@200 scrollEnd 0 0"};
    // The click comes on the first lift; the second lift then ends the scroll left to two fingers.
    QTest::newRow("three-finger tap is a middle click")
        << "down 1 100,300 @0; down 2 150,300 @10; down 3 200,300 @20; up 3 @80; up 2 @85; up 1 @90"
        << QStringList{"@80 click middle", "@80 show Middle Click", "@85 scrollEnd 0 0"};
    // The right click does not release the held button, and the state is idle while the drain
    // keeps running for the remaining finger.
    QTest::newRow("two-finger tap keeps a drag-lock button held")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; up 1 @260;"
           "down 1 100,300 @400; down 2 200,300 @410; up 2 @450; check; up 1 @460"
        << QStringList{"@260 down", "@260 " + lockOn, "@450 click right", "@450 show Right Click",
                       "@450 check idle drain on timer off"};

    // Two-finger scrolling: flushes every 33 ms, then at the lift the rest and a
    // scroll end from the last six deltas.
    const QString scroll = QStringLiteral(
        "down 1 100,300 @0; down 2 200,300 @5; move 1 101,290 @10; move 2 201,290 @15;"
        "move 1 102,280 @20; move 2 202,280 @25; move 1 103,276 @40; move 2 203,276 @45;"
        "move 1 104,272 @50; up 1 @55; up 2 @60");
    // At 55 the rest is flushed: the centroid moves from (2,−20) to (3.5,−26), and 1.5 × 2.72 =
    // 4.08, 6 × 2.72 = 16.32.
    QTest::newRow("two-finger scroll then lift")
        << scroll
        << QStringList{"@33 scroll 5.44 54.4", "@55 scroll 4.08 16.32", "@55 scrollEnd 1.36 9.52"};
    // Same motion as the previous row, every output with the opposite sign.
    QTest::newRow("invert scroll flips both axes")
        << "set invert 1;" + scroll
        << QStringList{"@33 scroll -5.44 -54.4", "@55 scroll -4.08 -16.32", "@55 scrollEnd -1.36 -9.52"};
    // The fling comes only from motion of the last 100 ms before the lift.
    QTest::newRow("fingers still for 100 ms before lifting: no fling")
        << "down 1 100,300 @0; down 2 200,300 @5; move 1 100,290 @10; move 2 200,290 @15; up 1 @115; up 2 @120"
        << QStringList{"@33 scroll 0 27.2", "@115 scrollEnd 0 0"};
    // Last motion at 15 and lift at 114 is 99 ms, so that motion still counts toward the scroll
    // end.
    QTest::newRow("still for 99 ms: the last motion still flings")
        << "down 1 100,300 @0; down 2 200,300 @5; move 1 100,290 @10; move 2 200,290 @15; up 1 @114; up 2 @120"
        << QStringList{"@33 scroll 0 27.2", "@114 scrollEnd 0 13.6"};
    // At 33 the centroid has moved 0.25 px, 0.68 scaled, so nothing is sent; by 66 it is 0.5 px,
    // 1.36 scaled, and goes out.
    QTest::newRow("scroll waits for a whole pixel")
        << "down 1 100,300 @0; down 2 200,300 @5; move 1 100,299.5 @10; move 2 200,299.5 @40;"
           "up 1 @70; up 2 @80"
        << QStringList{"@66 scroll 0 1.36", "@70 scrollEnd 0 0.68"};
    // At scroll speed 0.03 the 1 px motion never becomes a sendable step, so only the scroll end
    // goes out at the first lift.
    QTest::newRow("tiny scaled scroll is dropped")
        << "set scroll 0.03; down 1 100,300 @0; down 2 200,300 @5; move 1 100,299 @10;"
           "move 2 200,299 @15; up 1 @40; up 2 @50"
        << QStringList{"@40 scrollEnd 0 0.024"};
    // The lift at 20 flushes and ends the scroll; the remaining finger's 1 px then moves the
    // pointer 2.5 at the 32 drain tick.
    QTest::newRow("finger left after a scroll moves the pointer")
        << "down 1 100,300 @0; down 2 200,300 @5; move 1 100,290 @10; move 2 200,290 @15;"
           "up 2 @20; move 1 101,290 @25; up 1 @40"
        << QStringList{"@20 scroll 0 27.2", "@20 scrollEnd 0 13.6", "@32 move 2.5 0"};

    // Right edge strip: vertical scroll only, never pointer motion.
    QTest::newRow("right edge strip scrolls only")
        << "down 1 390,300 @0; move 1 380,330 @10; move 1 370,340 @20; up 1 @50"
        << QStringList{"@10 show Edge Scroll", "@33 scroll 0 -277.44"};
    // 373 is past 412 − 40 = 372, so the touch scrolls: 30 px down gives −208.08 at the 33 flush.
    QTest::newRow("edge strip starts past width minus 40")
        << "down 1 373,300 @0; move 1 373,330 @10; up 1 @20"
        << QStringList{"@10 show Edge Scroll", "@33 scroll 0 -208.08"};
    // Exactly 372 is not in the strip: 30 px × 2.5 = 75, sent at the 16 drain tick.
    QTest::newRow("width minus 40 is ordinary surface")
        << "down 1 372,300 @0; move 1 372,330 @10; up 1 @20"
        << QStringList{"@16 move 0 75"};
    // Inverting flips the edge scroll's sign.
    QTest::newRow("edge scroll inverted")
        << "set invert 1; down 1 390,300 @0; move 1 390,330 @10; up 1 @20"
        << QStringList{"@10 show Edge Scroll", "@33 scroll 0 208.08"};

    // Pinch: a step only past 1.5 px, each carrying the change / 100.
    QTest::newRow("pinch steps")
        << "down 1 100,300 @0; down 2 200,300 @5; move 2 201.5,300 @10; move 1 99.5,300 @15;"
           "move 2 200,300 @20; move 1 100,300 @25; up 1 @40; up 2 @50"
        << QStringList{"@15 zoom 0.02", "@25 zoom -0.02", "@40 scrollEnd 0 0"};

    // any -> idle on cancel; the button is released when drag-locked.
    QTest::newRow("cancel while drag-locked releases")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; move 1 112,100 @110;"
           "move 1 114,100 @120; cancel 1 @125; check"
        << QStringList{"@110 down", "@110 " + lockOn, "@116 move 30 0", "@125 move 5 0", "@125 up",
                       "@125 check idle drain off timer off"};
    // The lock at the 260 lift holds through the next touch, and cancelling that touch releases
    // the button.
    QTest::newRow("cancel in the gesture after a lock at the lift")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; up 1 @260; down 1 100,100 @400; cancel 1 @420"
        << QStringList{"@260 down", "@260 " + lockOn, "@420 up"};
    // Cancelling a second touch sends nothing and returns to idle with no timer left.
    QTest::newRow("cancel during secondDown sends nothing")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; cancel 1 @120; check"
        << QStringList{"@120 check idle drain off timer off"};

    // Tool open: the surface is ignored, and works again once the tool closes.
    QTest::newRow("tool open ignores the surface")
        << "tool on; down 1 100,100 @0; move 1 150,100 @10; up 1 @20;"
           "down 1 390,300 @100; move 1 390,350 @110; up 1 @120;"
           "down 1 100,100 @200; down 2 200,100 @210; up 2 @220; up 1 @230;"
           "tool off; down 1 100,100 @400; up 1 @450"
        << QStringList{"@710 click left", "@710 show Left Click"};
    // Finger 1 stays ignored after the tool closes; finger 2's tap counts, clicking at 150 + 260 =
    // 410.
    QTest::newRow("finger that landed under an open tool stays ignored")
        << "tool on; down 1 100,100 @0; tool off; move 1 150,100 @20; up 1 @40; down 2 100,100 @100; up 2 @150"
        << QStringList{"@410 click left", "@410 show Left Click"};
    // A finger lifted while the tool is open is dropped with no tap, leaving idle with no timers;
    // the next tap works as usual.
    QTest::newRow("finger lifted under an open tool is forgotten")
        << "down 1 100,100 @0; tool on; up 1 @50; check; tool off; down 2 100,100 @400; up 2 @450"
        << QStringList{"@50 check idle drain off timer off", "@710 click left", "@710 show Left Click"};
}

// Runs one row on a fresh rig, with logs captured so the output stays quiet.
void TestGestureEngine::scenario()
{
    QFETCH(QString, script);
    QFETCH(QStringList, expected);

    test::LogCapture quiet;
    Rig rig;
    const QString error = rig.run(script);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    rig.clock.fake.advance(1000);   // let any deferred click fall due
    // Every row must also end with all fingers lifted and the move drain stopped.
    QCOMPARE(rig.sender.events, expected);
    QCOMPARE(rig.engine.pointers().size(), 0);
    QVERIFY(!rig.engine.isMoveDrainRunning());
}

// Checks how pointer motion is batched into drain ticks and scaled by the current speed.
void TestGestureEngine::moveCoalescing()
{
    test::LogCapture quiet;
    Rig rig;
    // The first move jumps 12 px, past the tap radius; the loop then adds 1 px per ms up to x 126
    // at @15.
    QString script = QStringLiteral("down 1 100,100 @0; move 1 112,100 @1;");
    for (int t = 2; t <= 15; ++t)
        script += QStringLiteral("move 1 %1,100 @%2;").arg(111 + t).arg(t);
    QVERIFY(rig.run(script).isEmpty());
    // Nothing goes out before the first drain tick at 16.
    QVERIFY(rig.sender.events.isEmpty());
    QVERIFY(rig.run(QStringLiteral("wait @16")).isEmpty());
    // 12 + 14 px at speed 2.5, in one packet.
    QCOMPARE(rig.sender.events, QStringList{"@16 move 65 0"});

    // A resting finger, and events that do not move it, cost nothing.
    QVERIFY(rig.run(QStringLiteral("move 1 126,100 @40; move 1 126,100 @80; wait @300")).isEmpty());
    // Moves that leave the finger where it is add no packet, so the count stays 1.
    QCOMPARE(rig.sender.events.size(), 1);

    // The speed is read at every use.
    QVERIFY(rig.run(QStringLiteral("set speed 1; move 1 130,97 @305")).isEmpty());
    // At speed 1 the move from 126,100 to 130,97 is sent unscaled at the 320 tick.
    QVERIFY(rig.run(QStringLiteral("wait @320")).isEmpty());
    QCOMPARE(rig.sender.events.last(), QStringLiteral("@320 move 4 -3"));

    // Below 0.01 a component waits for more.
    QVERIFY(rig.run(QStringLiteral("set speed 0.001; move 1 136,97 @330; wait @340")).isEmpty());
    // 6 px × 0.001 = 0.006 is below 0.01, so the 336 tick sends nothing.
    QCOMPARE(rig.sender.events.size(), 2);
    QVERIFY(rig.run(QStringLiteral("move 1 142,97 @345; wait @352")).isEmpty());
    // Another 6 px makes 12 × 0.001 = 0.012, sent at the 352 tick.
    QCOMPARE(rig.sender.events.last(), QStringLiteral("@352 move 0.012 0"));

    // The lift flushes what is pending and stops the drain.
    QVERIFY(rig.run(QStringLiteral("set speed 2; move 1 144,98 @360; up 1 @361")).isEmpty());
    // The move (2,1) at speed 2 goes out at the lift itself, not at a later tick.
    QCOMPARE(rig.sender.events.last(), QStringLiteral("@361 move 4 2"));
    QVERIFY(!rig.engine.isMoveDrainRunning());
    rig.clock.fake.advance(1000);
    // Advancing a further second adds nothing once the drain has stopped.
    QCOMPARE(rig.sender.events.size(), 4);
}

// Expected lines are track log messages with their time stamps removed, in emission order.
void TestGestureEngine::logLines_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("double tap")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @150; up 1 @210"
        << QStringList{
               "DOWN id=1 total=1 state=_TapState.idle",
               "fingerCountBeforeUp=1 peak=1",
               "UP id=1 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=true elapsed=50ms peak=1 state=_TapState.idle",
               "Second tap down after 100ms",
               "STATE → secondDown",
               "DOWN id=1 total=1 state=_TapState.secondDown",
               "fingerCountBeforeUp=1 peak=1",
               "UP id=1 remaining=0 state=_TapState.secondDown didDrag=false",
               "GESTURE EVAL isTap=true elapsed=60ms peak=1 state=_TapState.secondDown",
               "Second tap held for 60ms",
               ">>> DOUBLE CLICK"};
    QTest::newRow("deferred click")
        << "down 7 100,100 @0; move 7 104,100 @10; up 7 @30"
        << QStringList{
               "DOWN id=7 total=1 state=_TapState.idle",
               "fingerCountBeforeUp=1 peak=1",
               "UP id=7 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=true elapsed=30ms peak=1 state=_TapState.idle",
               ">>> DEFERRED LEFT CLICK (no second tap came)"};
    QTest::newRow("drag lock by motion")
        << "down 1 100,100 @0; up 1 @50; down 1 100,100 @100; move 1 120,100 @110; up 1 @400"
        << QStringList{
               "DOWN id=1 total=1 state=_TapState.idle",
               "fingerCountBeforeUp=1 peak=1",
               "UP id=1 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=true elapsed=50ms peak=1 state=_TapState.idle",
               "Second tap down after 50ms",
               "STATE → secondDown",
               "DOWN id=1 total=1 state=_TapState.secondDown",
               "Movement during secondDown → DRAG LOCK",
               "DRAG LOCK ON",
               "fingerCountBeforeUp=1 peak=1",
               "UP id=1 remaining=0 state=_TapState.dragLocked didDrag=true",
               "DRAG LOCK OFF"};
    // The tiny x offset shows the log printing vx at full double precision, and vy printed with a
    // decimal point.
    QTest::newRow("two-finger scroll and right click")
        << "set scroll 1.25; down 1 100,300 @0; down 2 200,300 @5; move 1 100.0000001,290 @10; up 1 @20; up 2 @30;"
           "down 3 100,300 @100; down 4 200,300 @110; up 3 @120; up 4 @130"
        << QStringList{
               "DOWN id=1 total=1 state=_TapState.idle",
               "DOWN id=2 total=2 state=_TapState.idle",
               "fingerCountBeforeUp=2 peak=2",
               "SCROLL END SENT vx=9.999999406318238e-8 vy=10.0",
               "fingerCountBeforeUp=1 peak=0",
               "UP id=2 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=false elapsed=999ms peak=0 state=_TapState.idle",
               "DOWN id=3 total=1 state=_TapState.idle",
               "DOWN id=4 total=2 state=_TapState.idle",
               "fingerCountBeforeUp=2 peak=2",
               ">>> RIGHT CLICK (2-finger tap)",
               "fingerCountBeforeUp=1 peak=0",
               "UP id=4 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=false elapsed=999ms peak=0 state=_TapState.idle"};
    // The log keeps the sign of a negative zero ("vy=-0.0"), unlike the num() formatting of sends.
    QTest::newRow("three-finger tap and edge strip")
        << "down 1 100,300 @0; down 2 150,300 @10; down 3 200,300 @20; up 1 @30; up 2 @40; up 3 @50;"
           "down 4 400,300 @600; up 4 @800"
        << QStringList{
               "DOWN id=1 total=1 state=_TapState.idle",
               "DOWN id=2 total=2 state=_TapState.idle",
               "DOWN id=3 total=3 state=_TapState.idle",
               "fingerCountBeforeUp=3 peak=3",
               ">>> MIDDLE CLICK (3-finger tap)",
               "fingerCountBeforeUp=2 peak=0",
               "SCROLL END SENT vx=0.0 vy=-0.0",
               "fingerCountBeforeUp=1 peak=0",
               "UP id=3 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=false elapsed=999ms peak=0 state=_TapState.idle",
               "Right edge scroll started",
               "DOWN id=4 total=1 state=_TapState.idle",
               "Right edge scroll ended",
               "fingerCountBeforeUp=1 peak=1",
               "UP id=4 remaining=0 state=_TapState.idle didDrag=false",
               "GESTURE EVAL isTap=false elapsed=200ms peak=1 state=_TapState.idle"};
}

// Compares the stripped track lines, then checks the raw lines' stamp format separately.
void TestGestureEngine::logLines()
{
    QFETCH(QString, script);
    QFETCH(QStringList, lines);

    test::LogCapture logs;
    Rig rig;
    QVERIFY(rig.run(script).isEmpty());
    // Lets a deferred click fall due so its log line is included.
    rig.clock.fake.advance(1000);
    QCOMPARE(trackLines(logs), lines);

    // Prefix without the space, so a track line whose stamp is missing or malformed is still
    // caught and fails.
    static const QRegularExpression stamp(QStringLiteral("^\\[TW-TRACK \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] \\S"));
    for (const QString &l : logs.matching(QStringLiteral("[TW-TRACK")))
        QVERIFY2(stamp.match(l).hasMatch(), qPrintable(l));
}

// Checks the state kept for drawing: pointer order, trail, ribbon and the edge-scroll and
// drag-lock flags.
void TestGestureEngine::drawingState()
{
    test::LogCapture quiet;
    Rig rig;
    Engine &e = rig.engine;
    // Pointer ids in the engine's current order.
    const auto ids = [&e] {
        QList<int> out;
        for (const auto &f : e.pointers())
            out << f.pointer;
        return out;
    };

    // Pointers keep insertion order; a finger that lands again goes last.
    QVERIFY(rig.run(QStringLiteral("down 5 100,100 @0; down 3 150,100 @1; down 9 200,100 @2")).isEmpty());
    QCOMPARE(ids(), (QList<int>{5, 3, 9}));
    QVERIFY(rig.run(QStringLiteral("up 3 @3; down 3 160,100 @4")).isEmpty());
    // Finger 3 lifted and landed again, so it moved behind 9.
    QCOMPARE(ids(), (QList<int>{5, 9, 3}));
    QVERIFY(rig.run(QStringLiteral("up 5 @5; up 9 @6; up 3 @7")).isEmpty());
    QVERIFY(e.pointers().isEmpty());

    // The trail keeps points up to 600 ms old.
    QVERIFY(rig.run(QStringLiteral("wait @1000; down 1 0,500 @1000")).isEmpty());
    const int repaintsBefore = e.repaintCounter();
    for (int i = 1; i <= 10; ++i)
        QVERIFY(rig.run(QStringLiteral("move 1 %1,500 @%2").arg(i * 20).arg(1000 + i * 100)).isEmpty());
    // Each of the ten moves asks for exactly one repaint.
    QCOMPARE(e.repaintCounter(), repaintsBefore + 10);
    // Moves every 100 ms to 2000; points at 1400 through 2000 are within 600 ms, so 7 remain.
    QCOMPARE(e.trail().size(), 7);   // ages 600, 500 … 0
    const qint64 now = rig.clock.monotonicMs();
    // A point exactly 600 ms old is still kept.
    QCOMPARE(now - e.trail().first().time, 600);
    QCOMPARE(e.trail().last().position, QPointF(200, 500));

    // Two fingers: a ribbon of at most 10 pairs, oldest first; the trail stays
    // until a finger of the pair lifts.
    QVERIFY(rig.run(QStringLiteral("down 2 300,500 @2100")).isEmpty());
    for (int i = 1; i <= 12; ++i)
        QVERIFY(rig.run(QStringLiteral("move 2 300,%1 @%2").arg(500 + i).arg(2100 + i)).isEmpty());
    // Twelve moves are capped to 10 pairs, dropping the first two.
    QCOMPARE(e.ribbonHistory().size(), 10);
    // Oldest kept pair is the third move (y 502); finger 1 stays at 200,500 throughout.
    QCOMPARE(e.ribbonHistory().first(), (Engine::RibbonPair{QPointF(200, 500), QPointF(300, 502)}));
    QCOMPARE(e.ribbonHistory().last(), (Engine::RibbonPair{QPointF(200, 500), QPointF(300, 511)}));
    // Finger 2's motion leaves the one-finger trail unchanged.
    QCOMPARE(e.trail().size(), 7);
    QVERIFY(rig.run(QStringLiteral("up 2 @2200")).isEmpty());
    // Lifting one finger of the pair clears both ribbon and trail.
    QVERIFY(e.ribbonHistory().isEmpty());
    QVERIFY(e.trail().isEmpty());
    QVERIFY(rig.run(QStringLiteral("up 1 @2210")).isEmpty());

    // Without the trail setting neither trail nor ribbon is kept.
    QVERIFY(rig.run(QStringLiteral("set trail 0; down 1 100,100 @3000; move 1 150,100 @3010;"
                                   "down 2 200,100 @3020; move 2 210,100 @3030")).isEmpty());
    // With the trail setting off neither list gets anything.
    QVERIFY(e.trail().isEmpty());
    QVERIFY(e.ribbonHistory().isEmpty());
    QVERIFY(rig.run(QStringLiteral("up 1 @3040; up 2 @3050; set trail 1")).isEmpty());

    // Edge-scroll flag from landing in the strip until the lift; steps repaint.
    QVERIFY(rig.run(QStringLiteral("down 1 400,300 @4000")).isEmpty());
    // The flag is set on landing in the strip, before any motion.
    QVERIFY(e.edgeScrollActive());
    const int beforeEdge = e.repaintCounter();
    QVERIFY(rig.run(QStringLiteral("move 1 400,300.05 @4010; move 1 400,320 @4020")).isEmpty());
    // The 0.05 px move makes no step and no repaint; the 20 px move makes one of each.
    QCOMPARE(e.repaintCounter(), beforeEdge + 1);
    // While edge scrolling the stored position stays where the finger landed.
    QCOMPARE(e.pointers().first().position, QPointF(400, 300));   // not updated while edge scrolling
    QVERIFY(rig.run(QStringLiteral("up 1 @4030")).isEmpty());
    QVERIFY(!e.edgeScrollActive());

    // Drag-lock flag.
    QVERIFY(rig.run(QStringLiteral("down 1 100,100 @5000; up 1 @5050; down 1 100,100 @5100; up 1 @5300")).isEmpty());
    // The second touch was held 200 ms, past the 150 ms limit, so the lift locked.
    QVERIFY(e.isDragLocked());
    QCOMPARE(e.tapState(), Engine::TapState::dragLocked);
    // The next gesture's lift releases the lock and returns to idle.
    QVERIFY(rig.run(QStringLiteral("down 1 100,100 @5400; up 1 @5500")).isEmpty());
    QVERIFY(!e.isDragLocked());
    QCOMPARE(e.tapState(), Engine::TapState::idle);
}

// Checks releaseForLeave() and shutdown() against a pending click, a held drag lock and running
// timers.
void TestGestureEngine::leavingAndClosing()
{
    test::LogCapture quiet;
    {
        // A pending single click goes out at once, without feedback, and only once.
        Rig rig;
        QVERIFY(rig.run(QStringLiteral("down 1 100,100 @0; up 1 @50")).isEmpty());
        QVERIFY(rig.engine.isPendingTapArmed());
        rig.clock.fake.advance(50);
        // Called twice to show the second call adds nothing.
        rig.engine.releaseForLeave();
        rig.engine.releaseForLeave();
        rig.clock.fake.advance(1000);
        // One click at 100, no feedback, and the armed timer does not fire it again later.
        QCOMPARE(rig.sender.events, QStringList{"@100 click left"});
    }
    {
        // A held drag-lock button is released.
        Rig rig;
        QVERIFY(rig.run(QStringLiteral("down 1 100,100 @0; up 1 @50; down 1 100,100 @100; up 1 @300")).isEmpty());
        rig.clock.fake.advance(10);
        // The held button is released at the moment of leaving, at 310.
        rig.engine.releaseForLeave();
        QCOMPARE(rig.sender.events, (QStringList{"@300 down", "@300 show Drag Lock ✊", "@310 up"}));
    }
    {
        // Closing stops every timer, whatever is in progress.
        Rig rig;
        // The second touch comes within the tap window, and two fingers then scroll, so the scroll
        // flush and the move drain are both running.
        QVERIFY(rig.run(QStringLiteral("down 1 100,100 @0; up 1 @50; down 2 100,300 @100;"
                                       "down 3 200,300 @110; move 3 200,290 @120")).isEmpty());
        QVERIFY(rig.engine.isScrollFlushRunning());
        QVERIFY(rig.engine.isMoveDrainRunning());
        rig.engine.shutdown();
        // Shutdown leaves no active timer on the fake clock.
        QCOMPARE(rig.clock.fake.activeTimerCount(), 0);
        rig.clock.fake.advance(1000);
        // Unlike leaving, nothing is sent: the pending click is dropped.
        QCOMPARE(rig.sender.events, QStringList{});
    }
}

// Runs the tests under a QCoreApplication, with no GUI needed.
QTEST_GUILESS_MAIN(TestGestureEngine)
#include "tst_gesture_engine.moc"
