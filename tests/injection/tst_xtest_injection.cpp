// The XTest backend on a private X server: the pointer read back with
// xdotool, clicks, wheels and keys as a real client window receives them.
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/data_usage.h"
#include "platform/injection/symbol_loader.h"
#include "platform/injection/xtest_injector.h"
#include "desktop/mouse_controller.h"
#include "desktop/server_service.h"
#include "test_helpers.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

QString hex(quint64 v)
{
    return QStringLiteral("0x") + QString::number(v, 16);
}

// Probe lines for a key press and release without modifiers held.
QStringList keyLines(int qtKey, const QString &text, quint64 mods = 0, quint64 releaseMods = ~0ull)
{
    if (releaseMods == ~0ull)
        releaseMods = mods;
    return {QStringLiteral("key %1 mods=%2 text=%3").arg(hex(qtKey), hex(mods), text),
            QStringLiteral("keyup %1 mods=%2 text=%3").arg(hex(qtKey), hex(releaseMods), text)};
}

// A loader that pretends one library is missing.
class MissingLibraryLoader final : public SymbolLoader {
public:
    explicit MissingLibraryLoader(QString missing) : m_missing(std::move(missing)) {}
    void *open(const QString &path, QString *error) override
    {
        if (path == m_missing) {
            *error = path + QStringLiteral(": cannot open shared object file");
            return nullptr;
        }
        return m_real.open(path, error);
    }
    void *resolve(void *library, const char *name, QString *error) override
    {
        return m_real.resolve(library, name, error);
    }

private:
    QString m_missing;
    DlSymbolLoader m_real;
};

// A server on loopback at ports (control, event).
ServerService::Options loopbackServer(const QList<quint16> &ports, DataUsage *usage)
{
    ServerService::Options options;
    options.controlPort = ports[0];
    options.eventPort = ports[1];
    options.bindAddress = QHostAddress::LocalHost;
    options.dataUsage = usage;
    return options;
}

// Connects to the control port and says hello; fails the test unless answered.
void sayHello(QTcpSocket &control, quint16 controlPort)
{
    control.connectToHost(QHostAddress::LocalHost, controlPort);
    QVERIFY(control.waitForConnected(3000));
    control.write("TW_HELLO:1");
    QTRY_VERIFY_WITH_TIMEOUT(control.bytesAvailable() > 0, 10000);
    QVERIFY(control.readAll().startsWith("TW_OK:"));
}

} // namespace

class TestXTestInjection : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void openFailures_data();
    void openFailures();
    void pointer_data();
    void pointer();
    void probe_data();
    void probe();
    void lentKeycodeIsGivenBack();
    void anyLayout_data();
    void anyLayout();
    void throughServerService();
    void heldInputLetGoWhenThePhoneLeaves_data();
    void heldInputLetGoWhenThePhoneLeaves();
    void serverGoesAway();

private:
    std::unique_ptr<MouseController> newController(Clock *clock = nullptr);
    QPoint pointerLocation() const;
    void dispatch(MouseController &c, const QStringList &datagrams);

    std::unique_ptr<Xvfb> m_xvfb;
    FakeClock m_clock; // "+N" in a datagram list lets N ms pass
    QString m_xdotool;
    std::unique_ptr<QProcess> m_probe;
    QStringList m_probeLines;
};

void TestXTestInjection::initTestCase()
{
    m_xdotool = requireProgram("xdotool");
    m_xvfb = std::make_unique<Xvfb>();
    QVERIFY2(m_xvfb->isRunning(), qPrintable(m_xvfb->error()));
    qputenv("DISPLAY", m_xvfb->display().toUtf8());

    const QString probe = builtProgram("tw_x_probe");
    QVERIFY2(QFile::exists(probe), qPrintable(probe));
    m_probe = std::make_unique<QProcess>();
    m_probe->setProcessEnvironment(m_xvfb->environment());
    m_probe->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(m_probe.get(), &QProcess::readyReadStandardOutput, this, [this] {
        while (m_probe->canReadLine())
            m_probeLines << QString::fromUtf8(m_probe->readLine()).trimmed();
    });
    m_probe->start(probe, {});
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QRegularExpression("^ready ")).isEmpty(), 10000);
}

void TestXTestInjection::cleanupTestCase()
{
    if (m_probe) {
        m_probe->kill();
        m_probe->waitForFinished(3000);
    }
}

std::unique_ptr<MouseController> TestXTestInjection::newController(Clock *clock)
{
    auto c = std::make_unique<MouseController>(
        std::make_unique<XTestInjector>(std::make_unique<DlSymbolLoader>(), clock), clock);
    return c;
}

QPoint TestXTestInjection::pointerLocation() const
{
    const QString out = runProgram(m_xdotool, {"getmouselocation"}, 5000, m_xvfb->environment());
    const auto m = QRegularExpression("x:(-?\\d+) y:(-?\\d+)").match(out);
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

void TestXTestInjection::dispatch(MouseController &c, const QStringList &datagrams)
{
    for (const QString &d : datagrams) {
        if (d.startsWith('+')) {
            m_clock.advance(d.mid(1).toInt());
            continue;
        }
        // "@x,y": the desktop's own mouse moves the pointer.
        if (d.startsWith('@')) {
            runProgram(m_xdotool, {"mousemove", d.mid(1).section(',', 0, 0), d.section(',', 1)}, 5000,
                       m_xvfb->environment());
            continue;
        }
        auto event = MouseEvent::decode(d.toUtf8());
        QVERIFY2(event, qPrintable(d));
        c.dispatch(*event);
    }
}

void TestXTestInjection::openFailures_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("missingLibrary");
    QTest::addColumn<QString>("line");
    QTest::newRow("no DISPLAY") << "" << ""
                                << "[TW-MOUSE] X11 init failed: no X display (DISPLAY is not set)";
    QTest::newRow("display not there") << ":997" << ""
                                       << "[TW-MOUSE] X11 init failed: cannot open display :997";
    QTest::newRow("no libXtst") << "<xvfb>" << "libXtst.so.6"
                                << "[TW-MOUSE] X11 init failed: libXtst.so.6: cannot open shared object file";
}

void TestXTestInjection::openFailures()
{
    QFETCH(QString, display);
    QFETCH(QString, missingLibrary);
    QFETCH(QString, line);
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", display == "<xvfb>" ? saved : display.toUtf8());
    LogCapture log;
    std::unique_ptr<SymbolLoader> loader;
    if (missingLibrary.isEmpty())
        loader = std::make_unique<DlSymbolLoader>();
    else
        loader = std::make_unique<MissingLibraryLoader>(missingLibrary);
    MouseController c(std::make_unique<XTestInjector>(std::move(loader)));
    qputenv("DISPLAY", saved);
    QVERIFY(!c.initialized());
    QCOMPARE(log.lines(), QStringList{line});
    const QPoint before = pointerLocation();
    c.move(321, 123);
    c.click("left");
    QCOMPARE(pointerLocation(), before);
    QVERIFY(log.contains("[TW-MOUSE] not initialized"));
}

void TestXTestInjection::pointer_data()
{
    QTest::addColumn<QStringList>("datagrams");
    QTest::addColumn<QPoint>("expected");
    // The pointer starts at 700,500, put there by the desktop's own mouse.
    QTest::newRow("the first move continues from where the pointer is")
        << QStringList{R"({"t":"m","dx":100,"dy":50})"} << QPoint(800, 550);
    QTest::newRow("after the local mouse moved it, a new touch continues from there")
        << QStringList{R"({"t":"m","dx":100,"dy":50})", "+500", "@300,150", R"({"t":"m","dx":-20,"dy":10})"}
        << QPoint(280, 160);
    QTest::newRow("three moves of 0.4 make one point")
        << QStringList{R"({"t":"m","dx":40,"dy":40})", R"({"t":"m","dx":0.4,"dy":0})",
                       R"({"t":"m","dx":0.4,"dy":0})", R"({"t":"m","dx":0.4,"dy":0})"}
        << QPoint(741, 540);
    QTest::newRow("past the left edge: stays at the edge")
        << QStringList{R"({"t":"m","dx":-1000,"dy":20})"} << QPoint(0, 520);
    QTest::newRow("past the left edge, back at once")
        << QStringList{R"({"t":"m","dx":-1000,"dy":20})", R"({"t":"m","dx":450,"dy":0})"} << QPoint(450, 520);
    QTest::newRow("past the bottom-right corner, back at once")
        << QStringList{R"({"t":"m","dx":100000,"dy":100000})", R"({"t":"m","dx":-79,"dy":-99})"} << QPoint(1200, 700);
    QTest::newRow("far past the bottom-right corner")
        << QStringList{R"({"t":"m","dx":100000,"dy":100000})"} << QPoint(1279, 799);
}

void TestXTestInjection::pointer()
{
    QFETCH(QStringList, datagrams);
    QFETCH(QPoint, expected);
    runProgram(m_xdotool, {"mousemove", "700", "500"}, 5000, m_xvfb->environment());
    QCOMPARE(pointerLocation(), QPoint(700, 500));
    auto c = newController(&m_clock);
    QVERIFY(c->initialized());
    dispatch(*c, datagrams);
    QCOMPARE(pointerLocation(), expected);
}

void TestXTestInjection::probe_data()
{
    QTest::addColumn<QStringList>("datagrams");
    QTest::addColumn<QStringList>("expected");

    const QString toProbe = R"({"t":"m","dx":200,"dy":100})";
    const quint64 ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;

    QTest::newRow("left click at the tracked position")
        << QStringList{toProbe, R"({"t":"c"})"} << QStringList{"press 1 200 100", "release 1 200 100"};
    QTest::newRow("click after the local mouse moved is where the pointer is")
        << QStringList{toProbe, "+300", "@300,150", R"({"t":"c"})"}
        << QStringList{"press 1 300 150", "release 1 300 150"};
    QTest::newRow("right click")
        << QStringList{toProbe, R"({"t":"c","btn":"right"})"} << QStringList{"press 2 200 100", "release 2 200 100"};
    QTest::newRow("middle click is button 2")
        << QStringList{toProbe, R"({"t":"c","btn":"middle"})"}
        << QStringList{QStringLiteral("press %1 200 100").arg(int(Qt::MiddleButton)),
                       QStringLiteral("release %1 200 100").arg(int(Qt::MiddleButton))};
    QTest::newRow("middle drag")
        << QStringList{toProbe, R"({"t":"d","btn":"middle"})", R"({"t":"m","dx":5,"dy":0})",
                       R"({"t":"u","btn":"middle"})"}
        << QStringList{QStringLiteral("press %1 200 100").arg(int(Qt::MiddleButton)),
                       QStringLiteral("release %1 205 100").arg(int(Qt::MiddleButton))};
    QTest::newRow("scroll three wheel clicks") << QStringList{toProbe, R"({"t":"s","dx":0,"dy":204})"}
                                               << QStringList{"wheel 0 -120", "wheel 0 -120", "wheel 0 -120"};
    QTest::newRow("scroll back one click") << QStringList{toProbe, R"({"t":"s","dx":0,"dy":-68})"}
                                           << QStringList{"wheel 0 120"};
    QTest::newRow("horizontal scroll") << QStringList{toProbe, R"({"t":"s","dx":136,"dy":0})"}
                                       << QStringList{"wheel -120 0", "wheel -120 0"};
    QTest::newRow("letter") << QStringList{toProbe, R"({"t":"k","key":"a","mod":[]})"}
                            << keyLines(Qt::Key_A, "61");
    QTest::newRow("A types a lower-case a") << QStringList{toProbe, R"({"t":"k","key":"A","mod":[]})"}
                                            << keyLines(Qt::Key_A, "61");
    QTest::newRow("ctrl+c: modifier around the key")
        << QStringList{toProbe, R"({"t":"k","key":"c","mod":["ctrl"]})"}
        << QStringList{QStringLiteral("key %1 mods=%2 text=").arg(hex(Qt::Key_Control), hex(ctrl)),
                       QStringLiteral("key %1 mods=%2 text=3").arg(hex(Qt::Key_C), hex(ctrl)),
                       QStringLiteral("keyup %1 mods=%2 text=3").arg(hex(Qt::Key_C), hex(ctrl)),
                       QStringLiteral("keyup %1 mods=0x0 text=").arg(hex(Qt::Key_Control))};
    QTest::newRow("shift held, then 1 types !")
        << QStringList{toProbe, R"({"t":"kd","key":"shift"})", R"({"t":"k","key":"1"})",
                       R"({"t":"ku","key":"shift"})"}
        << QStringList{QStringLiteral("key %1 mods=%2 text=").arg(hex(Qt::Key_Shift), hex(shift)),
                       QStringLiteral("key %1 mods=%2 text=21").arg(hex(Qt::Key_Exclam), hex(shift)),
                       QStringLiteral("keyup %1 mods=%2 text=21").arg(hex(Qt::Key_Exclam), hex(shift)),
                       QStringLiteral("keyup %1 mods=0x0 text=").arg(hex(Qt::Key_Shift))};
    QTest::newRow("enter") << QStringList{toProbe, R"({"t":"k","key":"Enter"})"}
                           << keyLines(Qt::Key_Return, "d");
    QTest::newRow("é as text") << QStringList{toProbe, R"({"t":"k","key":"é"})"}
                               << keyLines(Qt::Key_Eacute, "e9");
    QTest::newRow("Cyrillic as text") << QStringList{toProbe, R"({"t":"k","key":"Ж"})"}
                                      << keyLines(0x416, "416");
    QTest::newRow("! as text, not shifted 1") << QStringList{toProbe, R"({"t":"k","key":"!"})"}
                                              << keyLines(Qt::Key_Exclam, "21");
    QTest::newRow("mediaplay") << QStringList{toProbe, R"({"t":"k","key":"mediaplay"})"}
                               << keyLines(Qt::Key_MediaPlay, "");
    QTest::newRow("medianext") << QStringList{toProbe, R"({"t":"k","key":"medianext"})"}
                               << keyLines(Qt::Key_MediaNext, "");
    QTest::newRow("volumeup") << QStringList{toProbe, R"({"t":"k","key":"volumeup"})"}
                              << keyLines(Qt::Key_VolumeUp, "");
    QTest::newRow("zoom in is ctrl and =")
        << QStringList{toProbe, R"({"t":"z","delta":0.2})"}
        << QStringList{QStringLiteral("key %1 mods=%2 text=").arg(hex(Qt::Key_Control), hex(ctrl)),
                       QStringLiteral("key %1 mods=%2 text=3d").arg(hex(Qt::Key_Equal), hex(ctrl)),
                       QStringLiteral("keyup %1 mods=%2 text=3d").arg(hex(Qt::Key_Equal), hex(ctrl)),
                       QStringLiteral("keyup %1 mods=0x0 text=").arg(hex(Qt::Key_Control))};
}

void TestXTestInjection::probe()
{
    QFETCH(QStringList, datagrams);
    QFETCH(QStringList, expected);
    auto c = newController(&m_clock);
    QVERIFY(c->initialized());
    m_probeLines.clear();
    // From the top-left corner, so the probe window sees known positions.
    dispatch(*c, QStringList{"@0,0"} + datagrams);
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size() >= expected.size(), true, 5000);
    QCOMPARE(m_probeLines.mid(0, expected.size()), expected);
}

void TestXTestInjection::lentKeycodeIsGivenBack()
{
    FakeClock clock;
    auto injector = std::make_unique<XTestInjector>(std::make_unique<DlSymbolLoader>(), &clock);
    XTestInjector *x = injector.get();
    MouseController c(std::move(injector), &clock);
    QVERIFY(c.initialized());
    QVERIFY(x->spareKeycodeCount() > 0);
    m_probeLines.clear();
    c.move(200, 100);
    c.keyPress("ß", {});
    c.keyPress("ø", {});
    QCOMPARE(x->borrowedKeycodeCount(), 2);
    QTRY_COMPARE(m_probeLines.size(), 4);
    clock.advance(199);
    QCOMPARE(x->borrowedKeycodeCount(), 2);
    clock.advance(1);
    QCOMPARE(x->borrowedKeycodeCount(), 0);
    // Lending is our own map change: it does not make the backend re-read the map.
    const int loads = x->keyboardMapLoads();
    c.keyPress("ŧ", {});
    clock.advance(200);
    QTRY_COMPARE(m_probeLines.size(), 6);
    QCOMPARE(x->keyboardMapLoads(), loads);
}

void TestXTestInjection::anyLayout_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("lent"); // keycodes lent while the key is held
    QTest::newRow("French: a is where q is on US") << "fr" << 0;
    QTest::newRow("Russian: no Latin letters, a is lent a keycode") << "ru" << 1;
}

void TestXTestInjection::anyLayout()
{
    QFETCH(QString, layout);
    QFETCH(int, lent);
    FakeClock clock;
    auto injector = std::make_unique<XTestInjector>(std::make_unique<DlSymbolLoader>(), &clock);
    XTestInjector *x = injector.get();
    MouseController c(std::move(injector), &clock);
    QVERIFY(c.initialized());
    const int loads = x->keyboardMapLoads();
    const QString setxkbmap = requireProgram("setxkbmap");
    auto restore = qScopeGuard([&] { runProgram(setxkbmap, {"-layout", "us"}, 5000, m_xvfb->environment()); });
    runProgram(setxkbmap, {"-layout", layout}, 5000, m_xvfb->environment());
    // The change reaches the backend as an event on its own connection.
    QTRY_VERIFY(x->keyboardMapLoads() > loads);

    c.move(200, 100);
    m_probeLines.clear();
    c.keyDown("a");
    // A held key keeps whatever keycode it was given until it is released.
    clock.advance(1000);
    QCOMPARE(x->borrowedKeycodeCount(), lent);
    c.keyUp("a");
    QTRY_COMPARE(m_probeLines.size(), 2);
    QCOMPARE(m_probeLines, keyLines(Qt::Key_A, "61"));
    clock.advance(200);
    QCOMPARE(x->borrowedKeycodeCount(), 0);
}

void TestXTestInjection::throughServerService()
{
    const auto ports = freePorts(2);
    DataUsage usage(Clock::system());
    ServerService server(loopbackServer(ports, &usage));
    auto controller = newController();
    connect(&server, &ServerService::mouseEvent, controller.get(), &MouseController::dispatch);
    server.start();
    QTRY_COMPARE(server.state(), ServerState::waitingForClient);

    QTcpSocket control;
    sayHello(control, ports[0]);
    QTRY_COMPARE(server.state(), ServerState::clientConnected);

    runProgram(m_xdotool, {"mousemove", "0", "0"}, 5000, m_xvfb->environment());
    QUdpSocket udp;
    auto send = [&](const QString &datagram) {
        udp.writeDatagram(datagram.toUtf8(), QHostAddress::LocalHost, ports[1]);
    };
    send(TWProtocol::movePacket(300, 200));
    QTRY_COMPARE(pointerLocation(), QPoint(300, 200));
    for (int i = 0; i < 10; ++i)
        send(TWProtocol::movePacket(2.5, -1.5));
    QTRY_COMPARE(pointerLocation(), QPoint(325, 185));

    control.write("TW_BYE");
    QTRY_COMPARE(server.state(), ServerState::waitingForClient);
    send(TWProtocol::movePacket(50, 50));
    // The next phone's move, sent after it, continues from the same
    // position: the ignored one was never injected.
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, ports[0]);
    QVERIFY(again.waitForConnected(3000));
    again.write("TW_HELLO:1");
    QTRY_COMPARE(server.state(), ServerState::clientConnected);
    send(TWProtocol::movePacket(1, 1));
    QTRY_COMPARE(pointerLocation(), QPoint(326, 186));
    server.dispose();
}

void TestXTestInjection::heldInputLetGoWhenThePhoneLeaves_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("goodbye") << "bye";
    QTest::newRow("connection ends") << "abort";
    QTest::newRow("another phone's hello") << "takeover";
    QTest::newRow("server stops") << "stop";
}

void TestXTestInjection::heldInputLetGoWhenThePhoneLeaves()
{
    QFETCH(QString, how);
    const auto ports = freePorts(2);
    DataUsage usage(Clock::system());
    ServerService server(loopbackServer(ports, &usage));
    auto controller = newController();
    connect(&server, &ServerService::mouseEvent, controller.get(), &MouseController::dispatch);
    connect(&server, &ServerService::clientLeft, controller.get(), &MouseController::releaseHeld);
    bool started = false;
    QCoro::connect(server.start(), &server, [&started] { started = true; });
    QTRY_VERIFY_WITH_TIMEOUT(started, 10000);

    QTcpSocket control;
    sayHello(control, ports[0]);
    QTRY_COMPARE(server.state(), ServerState::clientConnected);

    // A drag with Ctrl and Shift held, over the probe window.
    runProgram(m_xdotool, {"mousemove", "0", "0"}, 5000, m_xvfb->environment());
    m_probeLines.clear();
    QUdpSocket udp;
    for (const char *d : {R"({"t":"m","dx":200,"dy":100})", R"({"t":"d","btn":"left"})", R"({"t":"kd","key":"ctrl"})",
                          R"({"t":"kd","key":"shift"})"})
        udp.writeDatagram(d, QHostAddress::LocalHost, ports[1]);
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 3, 10000);
    QCOMPARE(m_probeLines[0], QStringLiteral("press 1 200 100"));
    QVERIFY(controller->holdsInput());

    QTcpSocket other;
    if (how == QLatin1String("bye")) {
        control.write("TW_BYE");
    } else if (how == QLatin1String("abort")) {
        control.abort();
    } else if (how == QLatin1String("takeover")) {
        sayHello(other, ports[0]);
    } else {
        bool stopped = false;
        QCoro::connect(server.stop(), &server, [&stopped] { stopped = true; });
        QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
    }
    // What the window sees: both keys and the button let go, keys first.
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 6, 10000);
    QVERIFY2(m_probeLines[3].startsWith(QStringLiteral("keyup %1 ").arg(hex(Qt::Key_Shift))), qPrintable(m_probeLines.join('|')));
    QVERIFY2(m_probeLines[4].startsWith(QStringLiteral("keyup %1 ").arg(hex(Qt::Key_Control))), qPrintable(m_probeLines.join('|')));
    QCOMPARE(m_probeLines[5], QStringLiteral("release 1 200 100"));
    QVERIFY(!controller->holdsInput());
    // Nothing is held any more: a plain key arrives without modifiers.
    controller->keyPress("a", {});
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 8, 10000);
    QCOMPARE(m_probeLines.mid(6), keyLines(Qt::Key_A, "61"));
    server.dispose();
}

void TestXTestInjection::serverGoesAway()
{
    // A display of its own, so the shared one stays up for the other cases.
    auto doomed = std::make_unique<Xvfb>();
    QVERIFY2(doomed->isRunning(), qPrintable(doomed->error()));
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", doomed->display().toUtf8());
    LogCapture log;
    auto c = newController();
    qputenv("DISPLAY", saved);
    QVERIFY(c->initialized());
    c->move(10, 10);
    c->keyPress("ø", {}); // a lent keycode, given back later
    doomed.reset();

    // Xlib's default would end this process here.
    c->move(5, 5);
    c->click("left");
    c->scroll(0, 3);
    c->keyPress("a", {"ctrl"});
    c->keyPress("ŧ", {});
    c->zoom(1);
    QTRY_VERIFY(log.contains("[TW-MOUSE] X11 injection stopped: connection to the X server lost"));
    QCOMPARE(log.matching("X11 injection stopped").size(), 1);
    c->keyDown("shift");
    c->keyUp("shift");
    c.reset();
}

QTEST_GUILESS_MAIN(TestXTestInjection)
#include "tst_xtest_injection.moc"
