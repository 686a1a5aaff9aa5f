// The Quartz backend against a fake symbol table: the exact calls a Mac
// would see, and what happens when the frameworks are not there.
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/injection/quartz_injector.h"
#include "desktop/mouse_controller.h"

#include <QtTest>
#include <cstdarg>

using namespace tw;
using tw::test::LogCapture;

namespace {

// Every fake call appends one line; events are numbered handles.
QStringList calls;
int nextEvent = 0;
bool failCreation = false;
unsigned char trusted = 1;
quartz::Point location{100, 200}; // where the system's pointer is

void *newEvent()
{
    return failCreation ? nullptr : reinterpret_cast<void *>(quintptr(++nextEvent));
}
QString ev(const void *event)
{
    return QStringLiteral("ev%1").arg(quintptr(event));
}

void *fakeCreateMouseEvent(void *source, uint32_t type, quartz::Point p, uint32_t button)
{
    void *e = newEvent();
    calls << QStringLiteral("CGEventCreateMouseEvent(%1, %2, (%3, %4), %5) -> %6")
                 .arg(source ? "src" : "null")
                 .arg(type)
                 .arg(p.x)
                 .arg(p.y)
                 .arg(button)
                 .arg(e ? ev(e) : QStringLiteral("null"));
    return e;
}
void *fakeCreateScrollWheelEvent(void *source, uint32_t units, uint32_t count, int32_t wheel1, ...)
{
    void *e = newEvent();
    calls << QStringLiteral("CGEventCreateScrollWheelEvent(%1, %2, %3, %4) -> %5")
                 .arg(source ? "src" : "null")
                 .arg(units)
                 .arg(count)
                 .arg(wheel1)
                 .arg(e ? ev(e) : QStringLiteral("null"));
    return e;
}
void *fakeCreateKeyboardEvent(void *source, uint16_t code, bool down)
{
    void *e = newEvent();
    calls << QStringLiteral("CGEventCreateKeyboardEvent(%1, %2, %3) -> %4")
                 .arg(source ? "src" : "null")
                 .arg(code)
                 .arg(down ? 1 : 0)
                 .arg(e ? ev(e) : QStringLiteral("null"));
    return e;
}
void fakeSetIntegerValueField(void *event, uint32_t field, int64_t value)
{
    calls << QStringLiteral("CGEventSetIntegerValueField(%1, %2, %3)").arg(ev(event)).arg(field).arg(value);
}
void fakeSetFlags(void *event, uint64_t flags)
{
    calls << QStringLiteral("CGEventSetFlags(%1, 0x%2)").arg(ev(event)).arg(flags, 0, 16);
}
void fakeSetUnicodeString(void *event, unsigned long length, const uint16_t *chars)
{
    calls << QStringLiteral("CGEventKeyboardSetUnicodeString(%1, %2, %3)")
                 .arg(ev(event))
                 .arg(length)
                 .arg(QString::fromUtf16(reinterpret_cast<const char16_t *>(chars), qsizetype(length)));
}
void fakePost(uint32_t tap, void *event)
{
    calls << QStringLiteral("CGEventPost(%1, %2)").arg(tap).arg(ev(event));
}
void fakeRelease(const void *object)
{
    calls << QStringLiteral("CFRelease(%1)").arg(ev(object));
}
void *fakeCreateEvent(void *source)
{
    void *e = newEvent();
    calls << QStringLiteral("CGEventCreate(%1) -> %2").arg(source ? "src" : "null", e ? ev(e) : QStringLiteral("null"));
    return e;
}
quartz::Point fakeGetLocation(void *event)
{
    calls << QStringLiteral("CGEventGetLocation(%1)").arg(ev(event));
    return location;
}
unsigned char fakeIsTrusted(const void *options)
{
    calls << QStringLiteral("AXIsProcessTrustedWithOptions(%1)").arg(options ? "options" : "null");
    return trusted;
}

class FakeLoader final : public SymbolLoader {
public:
    QSet<QString> missingLibraries;
    QSet<QString> missingSymbols;
    QStringList opened;

    void *open(const QString &path, QString *error) override
    {
        opened << path;
        if (missingLibraries.contains(path)) {
            *error = path + QStringLiteral(": image not found");
            return nullptr;
        }
        return reinterpret_cast<void *>(quintptr(opened.size()));
    }
    void *resolve(void *, const char *name, QString *error) override
    {
        static const QHash<QString, void *> table = {
            {"CGEventCreateMouseEvent", reinterpret_cast<void *>(&fakeCreateMouseEvent)},
            {"CGEventCreateScrollWheelEvent", reinterpret_cast<void *>(&fakeCreateScrollWheelEvent)},
            {"CGEventCreateKeyboardEvent", reinterpret_cast<void *>(&fakeCreateKeyboardEvent)},
            {"CGEventSetIntegerValueField", reinterpret_cast<void *>(&fakeSetIntegerValueField)},
            {"CGEventSetFlags", reinterpret_cast<void *>(&fakeSetFlags)},
            {"CGEventKeyboardSetUnicodeString", reinterpret_cast<void *>(&fakeSetUnicodeString)},
            {"CGEventPost", reinterpret_cast<void *>(&fakePost)},
            {"CFRelease", reinterpret_cast<void *>(&fakeRelease)},
            {"CGEventCreate", reinterpret_cast<void *>(&fakeCreateEvent)},
            {"CGEventGetLocation", reinterpret_cast<void *>(&fakeGetLocation)},
            {"AXIsProcessTrustedWithOptions", reinterpret_cast<void *>(&fakeIsTrusted)},
        };
        const QString key = QLatin1String(name);
        if (missingSymbols.contains(key) || !table.contains(key)) {
            *error = QStringLiteral("dlsym: symbol not found: ") + key;
            return nullptr;
        }
        return table.value(key);
    }
};

struct Fixture {
    explicit Fixture(std::function<void(FakeLoader &)> setup = {})
    {
        calls.clear();
        nextEvent = 0;
        failCreation = false;
        location = {100, 200};
        auto fake = std::make_unique<FakeLoader>();
        loader = fake.get();
        if (setup)
            setup(*fake);
        controller = std::make_unique<MouseController>(
            std::make_unique<QuartzInjector>(std::move(fake)), &clock);
    }
    tw::test::FakeClock clock;
    FakeLoader *loader;
    std::unique_ptr<MouseController> controller;
};

} // namespace

class TestQuartzInjector : public QObject {
    Q_OBJECT
private slots:
    void init() { trusted = 1; }
    void initialisation_data();
    void initialisation();
    void sequences_data();
    void sequences();
    void creationFailurePostsNothing();
};

void TestQuartzInjector::initialisation_data()
{
    QTest::addColumn<QStringList>("missingLibraries");
    QTest::addColumn<QStringList>("missingSymbols");
    QTest::addColumn<bool>("isTrusted");
    QTest::addColumn<bool>("initialized");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("trusted") << QStringList{} << QStringList{} << true << true
                             << QStringList{"[TW-MOUSE] Accessibility trusted: true",
                                            "[TW-MOUSE] macOS Quartz initialized ✓"};
    QTest::newRow("not trusted still initializes")
        << QStringList{} << QStringList{} << false << true
        << QStringList{"[TW-MOUSE] Accessibility trusted: false",
                       "[TW-MOUSE] ⚠️ Accessibility permission MISSING — mouse will not move!",
                       "[TW-MOUSE] macOS Quartz initialized ✓"};
    QTest::newRow("accessibility check unavailable")
        << QStringList{quartz::applicationServicesPath} << QStringList{} << true << true
        << QStringList{"[TW-MOUSE] Could not check accessibility: " + quartz::applicationServicesPath
                           + ": image not found",
                       "[TW-MOUSE] macOS Quartz initialized ✓"};
    QTest::newRow("no Quartz framework")
        << QStringList{quartz::quartzPath} << QStringList{} << true << false
        << QStringList{"[TW-MOUSE] macOS init failed: " + quartz::quartzPath + ": image not found"};
    QTest::newRow("missing function")
        << QStringList{} << QStringList{"CGEventPost"} << true << false
        << QStringList{"[TW-MOUSE] macOS init failed: dlsym: symbol not found: CGEventPost"};
}

void TestQuartzInjector::initialisation()
{
    QFETCH(QStringList, missingLibraries);
    QFETCH(QStringList, missingSymbols);
    QFETCH(bool, isTrusted);
    QFETCH(bool, initialized);
    QFETCH(QStringList, log);

    LogCapture capture;
    trusted = isTrusted ? 1 : 0;
    Fixture f([&](FakeLoader &l) {
        l.missingLibraries = QSet<QString>(missingLibraries.begin(), missingLibraries.end());
        l.missingSymbols = QSet<QString>(missingSymbols.begin(), missingSymbols.end());
    });
    QCOMPARE(capture.lines(), log);
    QCOMPARE(f.controller->initialized(), initialized);
    QCOMPARE(f.loader->opened.first(), quartz::quartzPath);
    if (initialized) {
        // Asked once, without options (no prompt), unless it cannot be asked.
        QCOMPARE(calls, missingLibraries.isEmpty()
                            ? QStringList{"AXIsProcessTrustedWithOptions(null)"}
                            : QStringList{});
        QVERIFY(f.loader->opened.contains(quartz::coreFoundationPath));
    } else {
        calls.clear();
        f.controller->move(5, 5);
        f.controller->click("left");
        f.controller->keyPress("a", {"cmd"});
        f.controller->scroll(0, 3);
        QCOMPARE(calls, QStringList{});
        QVERIFY(capture.contains("[TW-MOUSE] not initialized"));
    }
}

void TestQuartzInjector::sequences_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("expected");

    // A sequence starts by reading where the pointer is, from an empty event.
    QTest::newRow("move then click, from where the pointer is") << "click" << QStringList{
        "CGEventCreate(null) -> ev1",
        "CGEventGetLocation(ev1)",
        "CFRelease(ev1)",
        "CGEventCreateMouseEvent(null, 5, (103, 204), 0) -> ev2",
        "CGEventPost(0, ev2)",
        "CFRelease(ev2)",
        "CGEventCreateMouseEvent(null, 1, (103, 204), 0) -> ev3",
        "CGEventPost(0, ev3)",
        "CFRelease(ev3)",
        "CGEventCreateMouseEvent(null, 2, (103, 204), 0) -> ev4",
        "CGEventPost(0, ev4)",
        "CFRelease(ev4)",
    };
    QTest::newRow("right button down and up") << "right" << QStringList{
        "CGEventCreate(null) -> ev1",
        "CGEventGetLocation(ev1)",
        "CFRelease(ev1)",
        "CGEventCreateMouseEvent(null, 3, (100, 200), 1) -> ev2",
        "CGEventPost(0, ev2)",
        "CFRelease(ev2)",
        "CGEventCreateMouseEvent(null, 4, (100, 200), 1) -> ev3",
        "CGEventPost(0, ev3)",
        "CFRelease(ev3)",
    };
    QTest::newRow("middle click is an other-button event numbered 2") << "middle" << QStringList{
        "CGEventCreate(null) -> ev1",
        "CGEventGetLocation(ev1)",
        "CFRelease(ev1)",
        "CGEventCreateMouseEvent(null, 25, (100, 200), 2) -> ev2",
        "CGEventPost(0, ev2)",
        "CFRelease(ev2)",
        "CGEventCreateMouseEvent(null, 26, (100, 200), 2) -> ev3",
        "CGEventPost(0, ev3)",
        "CFRelease(ev3)",
    };
    QTest::newRow("after a pause the pointer is read again") << "pause" << QStringList{
        "CGEventCreate(null) -> ev1",
        "CGEventGetLocation(ev1)",
        "CFRelease(ev1)",
        "CGEventCreateMouseEvent(null, 5, (110, 200), 0) -> ev2",
        "CGEventPost(0, ev2)",
        "CFRelease(ev2)",
        "CGEventCreateMouseEvent(null, 5, (120, 200), 0) -> ev3",
        "CGEventPost(0, ev3)",
        "CFRelease(ev3)",
        "CGEventCreate(null) -> ev4",
        "CGEventGetLocation(ev4)",
        "CFRelease(ev4)",
        "CGEventCreateMouseEvent(null, 5, (-40, 30), 0) -> ev5",
        "CGEventPost(0, ev5)",
        "CFRelease(ev5)",
    };
    QTest::newRow("scrolling is 68 units a click") << "vscroll" << QStringList{
        "CGEventCreateScrollWheelEvent(null, 1, 1, 5) -> ev1",
        "CGEventPost(0, ev1)",
        "CFRelease(ev1)",
    };
    QTest::newRow("horizontal scroll uses field 113") << "hscroll" << QStringList{
        "CGEventCreateScrollWheelEvent(null, 1, 1, 0) -> ev1",
        "CGEventSetIntegerValueField(ev1, 113, -2)",
        "CGEventPost(0, ev1)",
        "CFRelease(ev1)",
    };
    QTest::newRow("key with Command and Shift") << "key" << QStringList{
        "CGEventCreateKeyboardEvent(null, 8, 1) -> ev1",
        "CGEventSetFlags(ev1, 0x120000)",
        "CGEventPost(0, ev1)",
        "CFRelease(ev1)",
        "CGEventCreateKeyboardEvent(null, 8, 0) -> ev2",
        "CGEventPost(0, ev2)",
        "CFRelease(ev2)",
    };
    QStringList zoom;
    int n = 0;
    for (auto [code, down] : {std::pair{55, 1}, {24, 1}, {24, 0}, {55, 0}}) {
        ++n;
        zoom << QStringLiteral("CGEventCreateKeyboardEvent(null, %1, %2) -> ev%3").arg(code).arg(down).arg(n)
             << QStringLiteral("CGEventPost(0, ev%1)").arg(n) << QStringLiteral("CFRelease(ev%1)").arg(n);
    }
    QTest::newRow("zoom in is Command and =") << "zoom" << zoom;
    QTest::newRow("unicode character") << "unicode" << QStringList{
        "CGEventCreateKeyboardEvent(null, 0, 1) -> ev1",
        "CGEventKeyboardSetUnicodeString(ev1, 1, é)",
        "CGEventPost(0, ev1)",
        "CFRelease(ev1)",
        "CGEventCreateKeyboardEvent(null, 0, 0) -> ev2",
        "CGEventKeyboardSetUnicodeString(ev2, 1, é)",
        "CGEventPost(0, ev2)",
        "CFRelease(ev2)",
    };
    QTest::newRow("mediaplay posts nothing") << "media" << QStringList{};
}

void TestQuartzInjector::sequences()
{
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    Fixture f;
    QVERIFY(f.controller->initialized());
    calls.clear();
    MouseController &c = *f.controller;
    if (action == "click") {
        c.move(3.5, 4);
        c.click("left");
    } else if (action == "right") {
        c.buttonDown("right");
        c.buttonUp("right");
    } else if (action == "middle") {
        c.click("middle");
    } else if (action == "pause") {
        c.move(10, 0);
        f.clock.advance(16);
        c.move(10, 0);
        location = {-50, 30}; // the desktop's own mouse, on a display left of the main one
        f.clock.advance(100);
        c.move(10, 0);
    } else if (action == "hscroll") {
        c.scroll(136, 0);
    } else if (action == "vscroll") {
        c.scroll(0, -340);
    } else if (action == "key") {
        c.keyPress("C", {"cmd", "Shift"});
    } else if (action == "zoom") {
        c.zoom(0.2);
    } else if (action == "unicode") {
        c.keyPress("é", {});
    } else if (action == "media") {
        c.keyPress("mediaplay", {});
        c.keyDown("mediaplay");
    }
    QCOMPARE(calls, expected);
}

void TestQuartzInjector::creationFailurePostsNothing()
{
    Fixture f;
    calls.clear();
    failCreation = true;
    f.controller->move(1, 1);
    f.controller->scroll(68, 68);
    f.controller->keyPress("a", {"ctrl"});
    for (const QString &call : std::as_const(calls))
        QVERIFY2(call.startsWith("CGEventCreate"), qPrintable(call));
    // The position read, the move, two scrolls and two keys.
    QCOMPARE(calls.size(), 6);
    // The tracked position still moved: only the single event was skipped.
    QCOMPARE(f.controller->cursorX(), 1.0);
}

QTEST_GUILESS_MAIN(TestQuartzInjector)
#include "tst_quartz_injector.moc"
