// MouseController against the recording backend: what gets posted, in which
// order, for the cases where the arithmetic or the ordering matters.
#include "fake_clock.h"
#include "log_capture.h"
#include "recording_injector.h"
#include "desktop/mouse_controller.h"
#include "protocol/key_names.h"

#include <QtTest>

using namespace tw;
using tw::test::FakeClock;
using tw::test::LogCapture;

namespace {

// What the recording backend can do beyond the table.
enum class Backend { plain, withText, withMedia, x11Like, readsPointer };

// Turns a Backend value into recording-injector options. Each value switches on one extra
// capability and plain switches on none, so rows on plain see only the key table: no text path, no
// named media keys, no pointer reads and the default zoom modifier.
RecordingInjector::Options optionsFor(Backend backend)
{
    RecordingInjector::Options o;
    if (backend == Backend::withText)
        o.textPath = true;
    if (backend == Backend::withMedia)
        o.namedKeys = {QStringLiteral("mediaplay"), QStringLiteral("medianext"),
                       QStringLiteral("mediaprev")};
    // With x11Like the zoom steps hold control instead of the default modifier, which is why the
    // zoom-out row expects 59 wrapped around 27 rather than 55 around 24.
    if (backend == Backend::x11Like)
        o.zoomModifier = vk::control;
    if (backend == Backend::readsPointer)
        o.readsPointer = true;
    return o;
}

struct Fixture {
    // The defaults give a plain backend that opens and has no screen area, so pointer positions
    // are limited only by the 16-bit range that pointerStaysOnScreen checks.
    explicit Fixture(Backend backend = Backend::plain, bool openOk = true,
                     std::optional<InputInjector::Area> area = std::nullopt)
    {
        auto options = optionsFor(backend);
        // openOk and area are set after optionsFor, so a failed open or a known screen can be
        // combined with any backend.
        options.openOk = openOk;
        options.area = area;
        auto injector = std::make_unique<RecordingInjector>(options);
        // The raw recorder pointer has to be taken before the move below, because after std::move
        // the unique_ptr is empty; the tests read the recorded actions through this pointer.
        recorder = injector.get();
        // The controller is given the fake clock, so its timed behaviour (the scroll guard,
        // momentum ticks and the pause that starts a new pointer sequence) moves only when a test
        // advances this clock.
        controller = std::make_unique<MouseController>(std::move(injector), &clock);
    }
    // Steps: a datagram's JSON text, "+N" to let N ms pass, or "@X,Y" for the
    // desktop's own mouse putting the pointer there.
    void run(const QStringList &steps)
    {
        for (const QString &step : steps) {
            if (step.startsWith(QLatin1Char('+'))) {
                // A "+16" step advances the fake clock by 16 ms. Advancing is also what lets due
                // timers run, so a momentum tick can fire between two datagrams of one step list.
                clock.advance(step.mid(1).toInt());
                continue;
            }
            if (step.startsWith(QLatin1Char('@'))) {
                // The x value is the text between '@' and the first comma, and the y value is
                // everything after that comma, so "@10.6,20.4" sets 10.6, 20.4. Only the
                // recorder's pointer changes; the controller sees it only when it reads the
                // pointer.
                recorder->pointer = QPointF(step.mid(1).section(',', 0, 0).toDouble(), step.section(',', 1).toDouble());
                continue;
            }
            QString error;
            // Unknown kinds such as "x" or "mm" still decode, as the rows that expect nothing from
            // them show. A step that fails to decode fails the test with the decoder's error and
            // returns from run, skipping the remaining steps.
            auto event = MouseEvent::decode(step.toUtf8(), &error);
            QVERIFY2(event, qPrintable(step + QStringLiteral(": ") + error));
            controller->dispatch(*event);
        }
    }
    FakeClock clock;
    RecordingInjector *recorder = nullptr;
    std::unique_ptr<MouseController> controller;
};

// Builds one zoom step as the recorder logs it: the modifier is pressed first and released last,
// with the key pressed and released inside. zoomStep(55, 24) gives "key 55 down", "key 24 down",
// "key 24 up", "key 55 up".
QStringList zoomStep(int modifier, int key)
{
    return {QStringLiteral("key %1 down").arg(modifier), QStringLiteral("key %1 down").arg(key),
            QStringLiteral("key %1 up").arg(key), QStringLiteral("key %1 up").arg(modifier)};
}

} // namespace

class TestMouseController : public QObject {
    Q_OBJECT
private slots:
    void dispatch_data();
    void dispatch();
    void continuesFromThePointer_data();
    void continuesFromThePointer();
    void accumulatorsAfterClamp();
    void momentum_data();
    void momentum();
    void momentumCancelledByScroll();
    void pointerStaysOnScreen_data();
    void pointerStaysOnScreen();
    void releaseHeld_data();
    void releaseHeld();
    void releaseStopsMomentum();
    void scrollGuardAfterWallClockSetBack();
    void logLines();
    void velocityText_data();
    void velocityText();
    void inertWithoutBackend();
    void keyTable_data();
    void keyTable();
};

// Every row runs its steps on a fresh Fixture and compares the whole action list, so the expected
// list also proves that nothing extra was posted. The backend column is an int because Backend is
// not a registered metatype.
void TestMouseController::dispatch_data()
{
    QTest::addColumn<int>("backend");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    const int plain = int(Backend::plain);

    // Pointer.
    QTest::newRow("first move starts from 0,0")
        << plain << QStringList{R"({"t":"m","dx":5,"dy":7})"} << QStringList{"move 5,7"};
    // Remainders carry from move to move: 0.4 and 0.8 post nothing, and 1.2 posts one point and
    // keeps 0.2.
    QTest::newRow("three moves of 0.4 post one event")
        << plain
        << QStringList{R"({"t":"m","dx":0.4,"dy":0})", R"({"t":"m","dx":0.4,"dy":0})",
                       R"({"t":"m","dx":0.4,"dy":0})"}
        << QStringList{"move 1,0"};
    // Traced on x: -1.7 posts -1 and keeps -0.7, then -0.4 brings the remainder to -1.1, which
    // posts another -1, so x reaches -2. On y, 2.9 posts 2 and keeps 0.9, and 0.2 more makes 1.1,
    // so y reaches 3.
    QTest::newRow("fractions truncate toward zero")
        << plain << QStringList{R"({"t":"m","dx":-1.7,"dy":2.9})", R"({"t":"m","dx":-0.4,"dy":0.2})"}
        << QStringList{"move -1,2", "move -2,3"};
    // Without a known screen the tracked position is not clamped at 0: -30 then +10 gives -20, and
    // +25 then gives 5.
    QTest::newRow("tracked position goes negative and comes back")
        << plain
        << QStringList{R"({"t":"m","dx":-30,"dy":-5})", R"({"t":"m","dx":10,"dy":0})",
                       R"({"t":"m","dx":25,"dy":5})"}
        << QStringList{"move -30,-5", "move -20,-5", "move 5,0"};
    QTest::newRow("click at the tracked position")
        << plain << QStringList{R"({"t":"m","dx":12,"dy":34})", R"({"t":"c","btn":"right"})"}
        << QStringList{"move 12,34", "down right 12,34", "up right 12,34"};
    // A missing btn and an unrecognised btn name both fall back to the left button.
    QTest::newRow("click without btn is left")
        << plain << QStringList{R"({"t":"c"})", R"({"t":"c","btn":"bogus"})"}
        << QStringList{"down left 0,0", "up left 0,0", "down left 0,0", "up left 0,0"};
    QTest::newRow("middle click is the middle button")
        << plain << QStringList{R"({"t":"c","btn":"middle"})"} << QStringList{"down middle 0,0", "up middle 0,0"};
    QTest::newRow("middle drag")
        << plain << QStringList{R"({"t":"d","btn":"middle"})", R"({"t":"m","dx":3,"dy":4})", R"({"t":"u","btn":"middle"})"}
        << QStringList{"down middle 0,0", "move 3,4", "up middle 3,4"};
    // A "u" with no btn releases the left button, at the position the move left behind.
    QTest::newRow("drag: down, moves, up")
        << plain
        << QStringList{R"({"t":"d","btn":"left"})", R"({"t":"m","dx":3,"dy":4})", R"({"t":"u"})"}
        << QStringList{"down left 0,0", "move 3,4", "up left 3,4"};

    // Scrolling: 68 units (50 px of travel at the default speed) per wheel click.
    QTest::newRow("scroll posts negated clicks, vertical first")
        << plain << QStringList{R"({"t":"s","dx":136,"dy":204})"} << QStringList{"vscroll -3", "hscroll -2"};
    // All three units stay in the accumulators: dy goes to 1 and back to 0, and dx reaches 1, far
    // below 68.
    QTest::newRow("one unit is no click")
        << plain << QStringList{R"({"t":"s","dx":0,"dy":1})", "+20", R"({"t":"s","dx":1,"dy":-1})"}
        << QStringList{};
    // At 40 units a datagram, 40 posts nothing, 80 posts one click and keeps 12, 52 posts nothing,
    // and 92 posts one more click and keeps 24. The 33 ms gaps keep the 16 ms guard out of the
    // picture.
    QTest::newRow("fractions carried across datagrams")
        << plain << QStringList{R"({"t":"s","dx":0,"dy":40})", "+33", R"({"t":"s","dx":0,"dy":40})", "+33",
                                R"({"t":"s","dx":0,"dy":40})", "+33", R"({"t":"s","dx":0,"dy":40})"}
        << QStringList{"vscroll -1", "vscroll -1"};
    // The second 68 arrives inside the guard and is held. At 26 ms the extra unit makes 69, which
    // posts one click and keeps 1.
    QTest::newRow("a scroll 10 ms later waits for the next post, not lost")
        << plain << QStringList{R"({"t":"s","dx":0,"dy":68})", "+10", R"({"t":"s","dx":0,"dy":68})", "+16",
                                R"({"t":"s","dx":0,"dy":1})"}
        << QStringList{"vscroll -1", "vscroll -1"};
    // Traced: 68 posts at 0 ms and the 68 at 15 ms is held. At 16 ms the held 68 plus the new 68
    // make 136, which is two clicks.
    QTest::newRow("15 ms later waits, 16 ms later posts both")
        << plain << QStringList{R"({"t":"s","dx":0,"dy":68})", "+15", R"({"t":"s","dx":0,"dy":68})", "+1",
                                R"({"t":"s","dx":0,"dy":68})"}
        << QStringList{"vscroll -1", "vscroll -2"};
    // 34 posts nothing, so no guard starts. 5 ms later, 34 plus 40 is 74, which posts one click
    // and keeps 6.
    QTest::newRow("a scroll that posts nothing leaves the guard open")
        << plain << QStringList{R"({"t":"s","dx":0,"dy":34})", "+5", R"({"t":"s","dx":0,"dy":40})"}
        << QStringList{"vscroll -1"};
    // The -70 and -140 arrive 5 ms after a post and are held. The "se" with zero velocity posts
    // them at once, -140 as 2 and -70 as 1 after negation, and starts no momentum.
    QTest::newRow("whole clicks held by the guard are posted at the end")
        << plain << QStringList{R"({"t":"s","dx":0,"dy":68})", "+5", R"({"t":"s","dx":-70,"dy":-140})",
                                R"({"t":"se","dx":0,"dy":0})"}
        << QStringList{"vscroll -1", "vscroll 2", "hscroll 1"};
    // 50000 / 68 is about 735 clicks and -30000 / 68 about -441; each axis is cut to 120 clicks
    // before negation.
    QTest::newRow("clamped to 120 clicks")
        << plain << QStringList{R"({"t":"s","dx":-30000,"dy":50000})"} << QStringList{"vscroll -120", "hscroll 120"};

    // Zoom.
    QTest::newRow("zoom 0.1 does nothing") << plain << QStringList{R"({"t":"z","delta":0.1})"} << QStringList{};
    // Taken together, these zoom rows show that 0.1 alone is below one step and 0.2 in total
    // reaches one. 0.7 gives three steps without rounding up. A delta of 2 is cut to three steps
    // and its excess is discarded, so the 0.1 after it still posts nothing.
    QTest::newRow("zoom 0.1 + 0.1 is one step in")
        << plain << QStringList{R"({"t":"z","delta":0.1})", R"({"t":"z","delta":0.1})"} << zoomStep(55, 24);
    QTest::newRow("zoom 0.7 is three steps, not four")
        << plain << QStringList{R"({"t":"z","delta":0.7})"}
        << zoomStep(55, 24) + zoomStep(55, 24) + zoomStep(55, 24);
    QTest::newRow("zoom out with the backend's modifier")
        << int(Backend::x11Like) << QStringList{R"({"t":"z","delta":-0.2})"} << zoomStep(59, 27);
    QTest::newRow("zoom excess beyond three steps is dropped")
        << plain << QStringList{R"({"t":"z","delta":2})", R"({"t":"z","delta":0.1})"}
        << zoomStep(55, 24) + zoomStep(55, 24) + zoomStep(55, 24);

    // Keys.
    QTest::newRow("A types a, no shift") << plain << QStringList{R"({"t":"k","key":"A","mod":[]})"}
                                         << QStringList{"key 0 down", "key 0 up"};
    // The modifier flags go on the press only; the release carries none.
    QTest::newRow("c with win sets Command on the press only")
        << plain << QStringList{R"({"t":"k","key":"c","mod":["win"]})"}
        << QStringList{"key 8 down flags=0x100000", "key 8 up"};
    QTest::newRow("Enter with ctrl and shift")
        << plain << QStringList{R"({"t":"k","key":"Enter","mod":["ctrl","shift"]})"}
        << QStringList{"key 36 down flags=0x60000", "key 36 up"};
    // Names are lower-cased before lookup, so "CTRL" and "ctrl" set the same flag once, "hyper"
    // sets nothing, and the result equals the flags of ctrl, alt and meta together.
    QTest::newRow("modifier names lower-cased, unknown ignored, repeats harmless")
        << plain << QStringList{R"({"t":"k","key":"F5","mod":["CTRL","ctrl","hyper","Alt","META"]})"}
        << QStringList{"key 96 down flags=0x1c0000", "key 96 up"};
    // kd and ku each post only their own edge, so a held shift wraps the whole press of "1".
    QTest::newRow("shift down, 1, shift up in order")
        << plain
        << QStringList{R"({"t":"kd","key":"shift"})", R"({"t":"k","key":"1"})", R"({"t":"ku","key":"shift"})"}
        << QStringList{"key 56 down", "key 18 down", "key 18 up", "key 56 up"};
    QTest::newRow("volumeup is an ordinary key 72")
        << plain << QStringList{R"({"t":"k","key":"volumeup","mod":[]})"} << QStringList{"key 72 down", "key 72 up"};
    // A single character with no table entry is sent to the text path as text, and its modifiers
    // are not applied.
    QTest::newRow("unknown one character goes to the text path")
        << int(Backend::withText) << QStringList{R"({"t":"k","key":"é","mod":["shift"]})", R"({"t":"k","key":"Ж"})"}
        << QStringList{"text é", "text Ж"};
    // Characters are counted by code point, not by UTF-16 unit: the emoji is two units in a
    // QString but is typed as one character.
    QTest::newRow("one code point outside the basic plane counts as one character")
        << int(Backend::withText) << QStringList{R"({"t":"k","key":"😀"})"} << QStringList{"text 😀"};
    // Only "k" uses the text path; kd and ku of a character with no entry post nothing.
    QTest::newRow("kd with an unknown character does nothing")
        << int(Backend::withText) << QStringList{R"({"t":"kd","key":"é"})", R"({"t":"ku","key":"é"})"}
        << QStringList{};
    QTest::newRow("no text path: unknown character types nothing")
        << plain << QStringList{R"({"t":"k","key":"é"})"} << QStringList{};
    // Named keys exist only when the backend offers them; without that, neither k nor kd posts
    // anything.
    QTest::newRow("mediaplay without media keys does nothing")
        << plain << QStringList{R"({"t":"k","key":"mediaplay"})", R"({"t":"kd","key":"mediaplay"})"}
        << QStringList{};
    // Named keys are matched after lower-casing and their modifiers are dropped, so the ctrl on
    // MediaPlay posts no key.
    QTest::newRow("mediaplay with media keys presses it")
        << int(Backend::withMedia)
        << QStringList{R"({"t":"k","key":"MediaPlay","mod":["ctrl"]})", R"({"t":"kd","key":"medianext"})",
                       R"({"t":"ku","key":"medianext"})"}
        << QStringList{"named mediaplay down", "named mediaplay up", "named medianext down",
                       "named medianext up"};
    // A bogus name, a missing key and an unknown kind each post nothing, even with the text path
    // on.
    QTest::newRow("unknown names and missing keys do nothing")
        << int(Backend::withText)
        << QStringList{R"({"t":"k","key":"bogus"})", R"({"t":"k"})", R"({"t":"kd"})", R"({"t":"x","dx":5})"}
        << QStringList{};
    // The unknown kind neither posts nor adds to the remainders, so the move after it continues
    // from 5,0.
    QTest::newRow("an unknown kind between moves moves nothing")
        << plain << QStringList{R"({"t":"m","dx":5,"dy":0})", R"({"t":"mm","dx":5,"dy":5})", R"({"t":"m","dx":1,"dy":0})"}
        << QStringList{"move 5,0", "move 6,0"};
    // Members that belong to other kinds are ignored, such as dx on a click or btn on a move.
    QTest::newRow("members of other kinds are ignored")
        << plain
        << QStringList{R"({"t":"c","btn":"right","dx":7,"key":"a"})", R"({"t":"m","dx":2,"dy":0,"btn":"right","delta":1})"}
        << QStringList{"down right 0,0", "up right 0,0", "move 2,0"};
}

void TestMouseController::dispatch()
{
    QFETCH(int, backend);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    // Each row gets a fresh Fixture, so the tracked position starts at 0,0 and every accumulator
    // starts empty.
    Fixture f{Backend(backend)};
    f.run(steps);
    QCOMPARE(f.recorder->actions, expected);
}

// These rows use a backend that can read the real pointer; reads is how many times the controller
// must read it. Moves and clicks after a pause of 100 ms or more are placed from a fresh read
// instead of from the tracked position.
void TestMouseController::continuesFromThePointer_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("reads");
    const QString right10 = R"({"t":"m","dx":10,"dy":0})";

    // The untracked 0,0 is not used: the first move adds 100 to the pointer read at 400,300.
    QTest::newRow("the first move starts where the pointer is")
        << QStringList{"@400,300", R"({"t":"m","dx":100,"dy":0})"} << QStringList{"move 500,300"} << 1;
    // The 500 ms pause starts a new sequence, so 5,5 is added to 100,100, where the desktop's
    // mouse left the pointer.
    QTest::newRow("after the desktop's own mouse moved it, from there")
        << QStringList{"@400,300", right10, "+500", "@100,100", R"({"t":"m","dx":5,"dy":5})"}
        << QStringList{"move 410,300", "move 105,105"} << 2;
    // With 16 ms gaps the position comes from the controller's own tracking, not from further
    // reads.
    QTest::newRow("moves 16 ms apart are one sequence, read once")
        << QStringList{"@400,300", right10, "+16", right10, "+16", right10}
        << QStringList{"move 410,300", "move 420,300", "move 430,300"} << 1;
    // At 99 ms the pointer moved to 200,200 is ignored and the move continues from 10,0. At 100 ms
    // the pointer is read again, and 10 is added to 300,300.
    QTest::newRow("a 99 ms pause is the same sequence, 100 ms a new one")
        << QStringList{"@0,0", right10, "+99", "@200,200", right10, "+100", "@300,300", right10}
        << QStringList{"move 10,0", "move 20,0", "move 310,300"} << 2;
    // A click after a pause is posted at the freshly read pointer, not at the tracked 410,300.
    QTest::newRow("a click after the local mouse moved is where the pointer is")
        << QStringList{"@400,300", right10, "+300", "@50,60", R"({"t":"c","btn":"right"})"}
        << QStringList{"move 410,300", "down right 50,60", "up right 50,60"} << 2;
    // While the left button is held, the pause does not move the drag to the pointer: the second
    // move continues from 410,300 and the release happens at 420,300.
    QTest::newRow("a drag held across a pause stays where it is")
        << QStringList{"@400,300", R"({"t":"d"})", "+16", right10, "+400", right10, "+16", R"({"t":"u"})"}
        << QStringList{"down left 400,300", "move 410,300", "move 420,300", "up left 420,300"} << 2;
    // The 0.6 remainder survives the new read: 0.6 plus 0.6 is 1.2, so one point is added to
    // 100,100.
    QTest::newRow("fractions are kept across a new sequence")
        << QStringList{"@400,300", R"({"t":"m","dx":0.6,"dy":0})", "+200", "@100,100", R"({"t":"m","dx":0.6,"dy":0})"}
        << QStringList{"move 101,100"} << 2;
    // The read pointer is rounded to the nearest point, 10.6,20.4 becoming 11,20, before 10 is
    // added.
    QTest::newRow("a fractional position reads as the nearest point")
        << QStringList{"@10.6,20.4", right10} << QStringList{"move 21,20"} << 1;
}

void TestMouseController::continuesFromThePointer()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    QFETCH(int, reads);
    Fixture f(Backend::readsPointer);
    f.run(steps);
    QCOMPARE(f.recorder->actions, expected);
    // pointerReads counts every read the controller made, so extra reads fail the row even when
    // the positions come out right.
    QCOMPARE(f.recorder->pointerReads, reads);
}

void TestMouseController::accumulatorsAfterClamp()
{
    // The unclamped amount leaves the accumulator, so a huge scroll is not
    // paid out over the following events.
    Fixture f;
    // 34034 units are 500.5 clicks of 68. 120 are posted, but all 500 leave the accumulator,
    // keeping 0.5. 40.8 units are 0.6 of a click, so 16 ms later the total of 1.1 posts one click
    // and keeps the 0.1 checked below; the accumulator is therefore counted in clicks.
    f.run({R"({"t":"s","dx":0,"dy":34034})", "+16", R"({"t":"s","dx":0,"dy":40.8})"});
    QCOMPARE(f.recorder->actions, (QStringList{"vscroll -120", "vscroll -1"}));
    QVERIFY(qAbs(f.controller->scrollAccumY() - 0.1) < 1e-9);
    // A move below a whole point only fills the remainders; cursorX stays 0.
    f.run({R"({"t":"m","dx":0.75,"dy":-0.25})"});
    QCOMPARE(f.controller->moveRemainderX(), 0.75);
    QCOMPARE(f.controller->moveRemainderY(), -0.25);
    QCOMPARE(f.controller->cursorX(), 0.0);
}

void TestMouseController::momentum_data()
{
    QTest::addColumn<double>("vx");
    QTest::addColumn<double>("vy");
    QTest::addColumn<int>("ticks");     // until the timer stops itself
    QTest::addColumn<int>("clicksX");   // posted in all, as the wheel counts
    QTest::addColumn<int>("clicksY");

    // The velocity decays by 0.93 a tick; what it adds up to is scrolled at
    // 68 units a click, fractions carried from tick to tick.
    QTest::newRow("10, 0: 48 posting ticks, one click") << 10.0 << 0.0 << 49 << -1 << 0;
    QTest::newRow("0, -10: the other way") << 0.0 << -10.0 << 49 << 0 << 1;
    // 68 × 0.93^75 is the first value under 0.3, so there are 75 ticks. The travel, about 899
    // units, is 13 clicks.
    QTest::newRow("68 a tick: 13 clicks") << 0.0 << 68.0 << 75 << 0 << -13;
    QTest::newRow("fast fling, both axes") << 500.0 << -200.0 << 103 << -97 << 39;
    // Neither axis reaches 0.3, so no timer starts and the velocities stay as given, as the checks
    // in momentum expect.
    QTest::newRow("0.2, 0.25: never starts") << 0.2 << 0.25 << 0 << 0 << 0;
    // 0.3 starts the timer, but one decay leaves 0.279, below the threshold, so the first tick
    // stops it without posting.
    QTest::newRow("0.3 starts, first tick stops") << 0.3 << 0.0 << 1 << 0 << 0;
}

void TestMouseController::momentum()
{
    QFETCH(double, vx);
    QFETCH(double, vy);
    QFETCH(int, ticks);
    QFETCH(int, clicksX);
    QFETCH(int, clicksY);

    Fixture f;
    f.controller->scrollEnd(vx, vy);
    // Mirrors the start rule traced in the rows: momentum runs only if either axis is at least 0.3
    // in magnitude.
    const bool starts = qAbs(vx) >= 0.3 || qAbs(vy) >= 0.3;
    QCOMPARE(f.controller->momentumActive(), starts);
    int ran = 0;
    // Each 16 ms advance runs one momentum tick. The cap of 1000 keeps a timer that never stops
    // from hanging the test.
    while (f.controller->momentumActive() && ran < 1000) {
        f.clock.advance(16);
        ++ran;
    }
    QCOMPARE(ran, ticks);
    int sumX = 0, sumY = 0;
    for (const QString &a : std::as_const(f.recorder->actions)) {
        const QStringList parts = a.split(' ');
        // Every action must be a wheel count with a non-zero amount, so a tick without a whole
        // click must post nothing. hscroll counts go to X and all other counts go to Y.
        QVERIFY2(parts.size() == 2 && parts[1].toInt() != 0, qPrintable(a));
        (parts[0] == QLatin1String("hscroll") ? sumX : sumY) += parts[1].toInt();
    }
    QCOMPARE(sumX, clicksX);
    QCOMPARE(sumY, clicksY);
    // When momentum ran it ends with both velocities zeroed; otherwise they keep the values
    // scrollEnd received. Either way no timer may be left on the fake clock.
    QCOMPARE(f.controller->velocityX(), starts ? 0.0 : vx);
    QCOMPARE(f.controller->velocityY(), starts ? 0.0 : vy);
    QCOMPARE(f.clock.activeTimerCount(), 0);
}

void TestMouseController::momentumCancelledByScroll()
{
    Fixture f;
    f.controller->scrollEnd(0, 100);
    f.clock.advance(16);
    // 100 decays to 93 on the first tick, which is one click of 68 with 25 kept, posted as -1.
    QCOMPARE(f.recorder->actions, QStringList{"vscroll -1"});
    // A scroll stops the fling even when it posts nothing itself.
    f.run({R"({"t":"s","dx":0,"dy":0})"});
    QVERIFY(!f.controller->momentumActive());
    // 500 ms with no further post shows that the timer is gone, not just paused.
    f.clock.advance(500);
    QCOMPARE(f.recorder->actions, QStringList{"vscroll -1"});
    // A second fling replaces the first.
    f.controller->scrollEnd(0, 5);
    // The 0.1 replaces the running fling of 5 instead of adding to it, and because it is below 0.3
    // it leaves no fling running.
    f.controller->scrollEnd(0, 0.1);
    QVERIFY(!f.controller->momentumActive());
}

// The area {0, 0, 1279, 799} acts as inclusive bounds, so moves are clamped to 0..1279 and 0..799.
// The tracked position itself is clamped, so overshoot is never stored and moving back starts from
// the edge.
void TestMouseController::pointerStaysOnScreen_data()
{
    QTest::addColumn<bool>("screenKnown");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");
    const auto m = [](double dx, double dy) {
        return QStringLiteral(R"({"t":"m","dx":%1,"dy":%2})").arg(dx).arg(dy);
    };
    // -500 stops at 0, so +450 lands at 450 instead of -50.
    QTest::newRow("past the left edge, back at once")
        << true << QStringList{m(-500, 20), m(450, 0)} << QStringList{"move 0,20", "move 450,20"};
    QTest::newRow("past the bottom-right corner, back at once")
        << true << QStringList{m(100000, 100000), m(-10, -10)} << QStringList{"move 1279,799", "move 1269,789"};
    QTest::newRow("pushing at the edge posts the edge")
        << true << QStringList{m(-5, 0), m(-5, 0)} << QStringList{"move 0,0", "move 0,0"};
    // Twenty moves of 100000 would add up to two million, but each one is clamped as it arrives,
    // so one step left gives 1278.
    QTest::newRow("many large moves add up to the edge, not beyond")
        << true << QStringList(20, m(100000, 0)) + QStringList{m(-1, 0)}
        << QStringList(20, "move 1279,0") + QStringList{"move 1278,0"};
    // Without an area the limit is ±32767 on each axis; from the clamped corner, -7,7 gives
    // 32760,-32760.
    QTest::newRow("no screen known: within 16-bit coordinates")
        << false << QStringList(20, m(100000, -100000)) + QStringList{m(-7, 7)}
        << QStringList(20, "move 32767,-32767") + QStringList{"move 32760,-32760"};
}

void TestMouseController::pointerStaysOnScreen()
{
    QFETCH(bool, screenKnown);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    std::optional<InputInjector::Area> area;
    if (screenKnown)
        area = InputInjector::Area{0, 0, 1279, 799};
    Fixture f(Backend::plain, true, area);
    f.run(steps);
    QCOMPARE(f.recorder->actions, expected);
}

// released is what releaseHeld must post: held keys first, in reverse order of their presses, then
// the held button at the tracked position. In the first row shift (56), pressed last, goes up
// before ctrl (59), and the left button goes up at 6,7 after moves of 5,6 and 1,1.
void TestMouseController::releaseHeld_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("released");
    QTest::newRow("drag with Ctrl and Shift held")
        << QStringList{R"({"t":"kd","key":"ctrl"})", R"({"t":"kd","key":"shift"})", R"({"t":"m","dx":5,"dy":6})",
                       R"({"t":"d","btn":"left"})", R"({"t":"m","dx":1,"dy":1})"}
        << QStringList{"key 56 up", "key 59 up", "up left 6,7"};
    QTest::newRow("right button and a letter")
        << QStringList{R"({"t":"d","btn":"right"})", R"({"t":"kd","key":"A"})"}
        << QStringList{"key 0 up", "up right 0,0"};
    // Holding is a yes/no state per key, not a count: one ku undoes two kd.
    QTest::newRow("pressed twice, released once: nothing left")
        << QStringList{R"({"t":"kd","key":"shift"})", R"({"t":"kd","key":"shift"})", R"({"t":"ku","key":"shift"})",
                       R"({"t":"d"})", R"({"t":"u"})"}
        << QStringList{};
    // A click of the dragged button ends the drag, so nothing is left to release.
    QTest::newRow("a click lets the dragged button go")
        << QStringList{R"({"t":"d","btn":"left"})", R"({"t":"c","btn":"left"})"} << QStringList{};
    // Only a click of the same button ends a drag.
    QTest::newRow("a middle click leaves the dragged left button held")
        << QStringList{R"({"t":"d","btn":"left"})", R"({"t":"c","btn":"middle"})"} << QStringList{"up left 0,0"};
    // A full k press of a held key counts as its release.
    QTest::newRow("a press of the held key lets it go")
        << QStringList{R"({"t":"kd","key":"ctrl"})", R"({"t":"k","key":"ctrl","mod":[]})"} << QStringList{};
    // A kd of a name with no key code leaves nothing held, even for a single character.
    QTest::newRow("names without a key change nothing")
        << QStringList{R"({"t":"kd","key":"nosuchkey"})", R"({"t":"kd","key":"é"})"} << QStringList{};
}

void TestMouseController::releaseHeld()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, released);
    Fixture f;
    f.run(steps);
    // Only the actions that releaseHeld posts are compared; before marks where they begin.
    const qsizetype before = f.recorder->actions.size();
    f.controller->releaseHeld();
    QCOMPARE(f.recorder->actions.mid(before), released);
    QVERIFY(!f.controller->holdsInput());
    // Let go once: a second release posts nothing.
    f.controller->releaseHeld();
    QCOMPARE(f.recorder->actions.size(), before + released.size());
}

void TestMouseController::releaseStopsMomentum()
{
    // A fling that outlives the phone scrolls on for nobody.
    Fixture f;
    // The "se" with dy 100 starts momentum, and one tick later 93 units have posted one click.
    f.run({R"({"t":"se","dx":0,"dy":100})", "+16"});
    QCOMPARE(f.recorder->actions, QStringList{"vscroll -1"});
    // releaseHeld also ends the fling, zeroing the velocity and removing the timer.
    f.controller->releaseHeld();
    QVERIFY(!f.controller->momentumActive());
    QCOMPARE(f.controller->velocityY(), 0.0);
    QCOMPARE(f.clock.activeTimerCount(), 0);
    f.clock.advance(1000);
    QCOMPARE(f.recorder->actions, QStringList{"vscroll -1"});
}

void TestMouseController::scrollGuardAfterWallClockSetBack()
{
    Fixture f;
    f.run({R"({"t":"s","dx":0,"dy":68})"});
    // The scroll right after the wall clock goes back an hour still posts, and the one 10 ms later
    // is held as usual. So the guard neither waits out the hour nor stops guarding.
    f.clock.setWallMs(f.clock.wallMs() - 3'600'000);
    f.run({R"({"t":"s","dx":0,"dy":68})", "+10", R"({"t":"s","dx":0,"dy":68})"});
    QCOMPARE(f.recorder->actions, (QStringList{"vscroll -1", "vscroll -1"}));
}

void TestMouseController::logLines()
{
    // LogCapture is created before the Fixture so that the line written when the backend opens is
    // caught.
    LogCapture log;
    Fixture f;
    QVERIFY(log.contains("[TW-MOUSE] Recording log initialized ✓"));
    f.controller->buttonDown("left");
    f.controller->buttonUp("right");
    f.controller->click("middle");
    f.controller->scrollEnd(10, 0);
    f.controller->scrollEnd(0.2, 0.25);
    f.controller->zoom(0.7);
    f.controller->keyPress("é", {});
    // Lines come in call order, including those for buttons that were never pressed. Each
    // scrollEnd is followed by its _startMomentum line with the start decision, and the zoom of
    // 0.7 reports three steps, as in dispatch_data.
    const QStringList expected = {
        "[TW-MOUSE] Recording log initialized ✓",
        "[TW-MOUSE] buttonDown button=left",
        "[TW-MOUSE] buttonUp button=right",
        "[TW-MOUSE] click button=middle",
        "[TW-MOUSE] scrollEnd() vx=10.0 vy=0.0",
        "[TW-MOUSE] _startMomentum() vx=10.0 vy=0.0 — starting=true",
        "[TW-MOUSE] scrollEnd() vx=0.2 vy=0.25",
        "[TW-MOUSE] _startMomentum() vx=0.2 vy=0.25 — starting=false",
        "[TW-MOUSE] zoom: IN steps=3",
        "[TW-MOUSE] Unicode char injection: é (log cannot type it)",
    };
    QCOMPARE(log.lines(), expected);

    // Quartz names the function it would need, as its own platform's log does.
    log.clear();
    FakeClock quartzClock;
    RecordingInjector::Options quartzOptions;
    quartzOptions.facility = QStringLiteral("Quartz");
    // This controller is built directly, without Fixture, to set the facility; the Quartz facility
    // changes the text of the line for a character with no text path.
    MouseController quartz(std::make_unique<RecordingInjector>(quartzOptions), &quartzClock);
    quartz.keyPress("é", {});
    QVERIFY(log.contains("[TW-MOUSE] Unicode char injection: é (needs CGEventKeyboardSetUnicodeString)"));

    // With a text path the character is typed and the line is not written.
    log.clear();
    Fixture withText(Backend::withText);
    withText.controller->keyPress("é", {});
    QVERIFY(!log.contains("Unicode char injection"));
}

void TestMouseController::velocityText_data()
{
    QTest::addColumn<double>("vx");
    QTest::addColumn<double>("vy");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole numbers keep .0") << -3.0 << 12.0 << "vx=-3.0 vy=12.0";
    QTest::newRow("fractions, shortest") << 0.1 << -2.125 << "vx=0.1 vy=-2.125";
    QTest::newRow("negative zero") << -0.0 << 0.0 << "vx=-0.0 vy=0.0";
    QTest::newRow("exponent form outside 1e-6 .. 1e21") << 1e21 << 1.5e-7 << "vx=1e+21 vy=1.5e-7";
    QTest::newRow("plain inside") << 1e20 << 0.000001 << "vx=100000000000000000000.0 vy=0.000001";
}

void TestMouseController::velocityText()
{
    QFETCH(double, vx);
    QFETCH(double, vy);
    QFETCH(QString, text);
    Fixture f;
    LogCapture log;
    f.controller->scrollEnd(vx, vy);
    const QStringList lines = log.lines();
    // scrollEnd writes exactly two lines, and both carry the same velocity text.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0), "[TW-MOUSE] scrollEnd() " + text);
    QVERIFY2(lines.at(1).startsWith("[TW-MOUSE] _startMomentum() " + text + " — starting="),
             qPrintable(lines.at(1)));
}

void TestMouseController::inertWithoutBackend()
{
    LogCapture log;
    // When the backend does not open, the controller stays uninitialized and writes one
    // init-failure line, even though this backend has a text path.
    Fixture f(Backend::withText, /*openOk=*/false);
    QVERIFY(!f.controller->initialized());
    QCOMPARE(log.lines(), QStringList{"[TW-MOUSE] Recording init failed: no backend"});
    // One datagram of every kind is sent; none reaches the recorder, and the tracked position
    // stays 0.
    f.run({R"({"t":"m","dx":5,"dy":5})", R"({"t":"s","dx":5,"dy":5})", R"({"t":"z","delta":1})",
           R"({"t":"k","key":"a"})", R"({"t":"k","key":"é"})", R"({"t":"kd","key":"a"})",
           R"({"t":"d"})", R"({"t":"u"})", R"({"t":"c"})"});
    QCOMPARE(f.recorder->actions, QStringList{});
    QCOMPARE(f.controller->cursorX(), 0.0);
    // Button events are still logged, and "not initialized" appears once for the whole run, not
    // once per event.
    QVERIFY(log.contains("[TW-MOUSE] buttonDown button=left"));
    QVERIFY(log.contains("[TW-MOUSE] buttonUp button=left"));
    QCOMPARE(log.matching("[TW-MOUSE] not initialized").size(), 1);

    // No backend at all for this system.
    log.clear();
    // A controller with no injector at all is also uninitialized and logs the same line when used.
    MouseController none(nullptr);
    QVERIFY(!none.initialized());
    none.click("left");
    QVERIFY(log.contains("[TW-MOUSE] not initialized"));
}

void TestMouseController::keyTable_data()
{
    QTest::addColumn<QString>("name");
    // Lookup ignores case ("A" and "a", "RIGHT_CTRL"). Named media keys, the empty name and
    // characters outside the table have no entry, marked -1.
    QTest::addColumn<int>("code"); // -1: no entry
    QTest::newRow("a") << "a" << 0;
    QTest::newRow("A") << "A" << 0;
    QTest::newRow("Enter") << "Enter" << 36;
    QTest::newRow("F5") << "F5" << 96;
    QTest::newRow("RIGHT_CTRL") << "RIGHT_CTRL" << 62;
    QTest::newRow("meta is Command") << "meta" << 55;
    QTest::newRow("backslash") << "\\" << 42;
    QTest::newRow("f20") << "f20" << 90;
    QTest::newRow("volumemute") << "volumemute" << 74;
    QTest::newRow("mediaplay") << "mediaplay" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("é") << "é" << -1;
}

void TestMouseController::keyTable()
{
    QFETCH(QString, name);
    QFETCH(int, code);
    const auto found = keys::code(name);
    // value_or(-1) turns a missing entry into the -1 the rows use; the table size is checked on
    // every row.
    QCOMPARE(found.value_or(-1), code);
    QCOMPARE(keys::table().size(), 94);
}

// The recording backend needs no widgets, so the GUI-less test main is enough here.
QTEST_GUILESS_MAIN(TestMouseController)
#include "tst_mouse_controller.moc"
