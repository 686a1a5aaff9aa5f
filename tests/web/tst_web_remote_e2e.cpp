// The web remote end to end: the real desktop program on a private X server,
// the URL read from its window's QR code with zbarimg, the page opened in
// headless chromium and touched over the DevTools protocol; the pointer,
// clicks, scrolling and typed text arrive on the X server. Through a relay
// that records the page's traffic: neither the code nor the typed text is in
// it, and the page's recorded messages played again, on a new connection or
// on the same one, change nothing. A wrong code moves nothing, and "New code"
// disconnects the open page.
//
// Runs inside a network namespace of its own (see CMakeLists.txt): loopback
// plus one veth pair with 10.77.5.1, the desktop's "network address".
#include "../ui/private_pulse.h"
#include "a11y_tree.h"
#include "devtools_browser.h"
#include "raw_websocket.h"
#include "recording_proxy.h"
#include "test_helpers.h"

#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw::test;

class TestWebRemoteE2E : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void qrCodeOnTheWindowOpensThePage();
    void oneFingerDragMovesThePointer();
    void tapClicks();
    void middleButtonClicksTheMiddleButton();
    void twoFingerDragScrolls();
    void typedTextArrivesInAWindow();
    void recordedTrafficHoldsNeitherCodeNorText();
    void messageReplayedOnTheSameLinkChangesNothing();
    void sessionReplayedOnANewConnectionChangesNothing();
    void wrongCodeInjectsNothing();
    void newCodeDisconnectsTheOpenPage();

private:
    QPoint pointer() const;
    QString screenshot(const QString &name) const;
    // The URL in the window's QR code; empty until one can be read.
    QString readQrCode(QRect *box = nullptr) const;
    bool openPage(const QString &url);
    QString pageStatus() { return m_browser->evaluate(QStringLiteral("document.getElementById('status').textContent")).toString(); }
    // A point of the page's trackpad, from its top-left corner.
    QPointF pad(double x, double y);
    void startProbe();
    void stopProbe();
    QStringList takeProbeLines();

    QString m_xdotool;
    QString m_zbarimg;
    QString m_import;
    QString m_shots;
    std::unique_ptr<PrivatePulse> m_pulse;
    std::unique_ptr<Xvfb> m_xvfb;
    std::unique_ptr<A11yTree> m_tree; // outlives the program that publishes on it
    QTemporaryDir m_home;
    QProcess m_program;
    QString m_output;
    std::unique_ptr<DevToolsBrowser> m_browser;
    QString m_url;
    QRectF m_pad;
    QProcess m_probe;
    QStringList m_probeLines;
    std::unique_ptr<RecordingProxy> m_proxy;
};

void TestWebRemoteE2E::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("TW_OWN_NETNS"),
             "run through ctest: the test needs the network namespace its CTest command makes");
    m_xdotool = requireProgram(QStringLiteral("xdotool"));
    m_zbarimg = requireProgram(QStringLiteral("zbarimg"));
    m_import = requireProgram(QStringLiteral("import"));
    requireProgram(QStringLiteral("chromium"));
    requireProgram(QStringLiteral("dbus-daemon")); // the accessibility bus
    const QString program = builtProgram(QStringLiteral("tarnwick"));
    QVERIFY2(QFile::exists(program), qPrintable(program + " is not built"));
    m_shots = QStringLiteral(TW_BIN_DIR "/../web-shots");
    QDir().mkpath(m_shots);

    // A sound server with a monitor source, so that no audio guide covers the window.
    m_pulse = std::make_unique<PrivatePulse>(QStringList{QStringLiteral("tw_null")});
    QVERIFY2(m_pulse->isRunning(), qPrintable(m_pulse->error()));
    m_xvfb = std::make_unique<Xvfb>(1280, 1024);
    QVERIFY2(m_xvfb->isRunning(), qPrintable(m_xvfb->error()));

    QProcessEnvironment env = m_pulse->environment(m_xvfb->environment());
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
    // The window's buttons are found through its accessibility tree.
    m_tree = std::make_unique<A11yTree>();
    QVERIFY2(m_tree->ok(), qPrintable(m_tree->error()));
    m_tree->addTo(env);
    m_program.setProcessEnvironment(env);
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_program, &QProcess::readyRead, this, [this] { m_output += QString::fromUtf8(m_program.readAll()); });
    m_program.start(program, {});
    QVERIFY2(m_program.waitForStarted(5000), qPrintable(m_program.errorString()));
    QTRY_VERIFY2_WITH_TIMEOUT(m_output.contains(QStringLiteral("[TW-WEB] Web remote on port 52007")),
                              "the web remote did not start", 30000);

    m_browser = std::make_unique<DevToolsBrowser>();
    QVERIFY2(m_browser->isReady(), qPrintable(m_browser->error()));
}

void TestWebRemoteE2E::cleanupTestCase()
{
    m_browser.reset();
    stopProbe();
    if (m_program.state() != QProcess::NotRunning) {
        m_program.terminate();
        if (!m_program.waitForFinished(5000)) {
            m_program.kill();
            m_program.waitForFinished(3000);
        }
    }
    if (QTest::currentTestFailed() || qEnvironmentVariableIsSet("TW_TEST_VERBOSE"))
        qInfo().noquote() << "tarnwick output:\n" + m_output;
}

QPoint TestWebRemoteE2E::pointer() const
{
    const QString out = runProgram(m_xdotool, {QStringLiteral("getmouselocation")}, 5000, m_xvfb->environment());
    const auto m = QRegularExpression(QStringLiteral("x:(-?\\d+) y:(-?\\d+)")).match(out);
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

QString TestWebRemoteE2E::screenshot(const QString &name) const
{
    const QString path = m_shots + QLatin1Char('/') + name;
    runProgram(m_import, {QStringLiteral("-window"), QStringLiteral("root"), path}, 15000, m_xvfb->environment());
    return path;
}

QString TestWebRemoteE2E::readQrCode(QRect *box) const
{
    const QString shot = screenshot(QStringLiteral("desktop.png"));
    const QString url = runProgram(m_zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), shot}, 15000).trimmed();
    if (box) {
        // The code's dark modules are the only pure black inside the window
        // that sit next to pure white.
        const QImage image(shot);
        QRect found;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 4; x < image.width() - 4; ++x) {
                if (image.pixel(x, y) != qRgb(0, 0, 0))
                    continue;
                if (image.pixel(x - 3, y) == qRgb(255, 255, 255) || image.pixel(x + 3, y) == qRgb(255, 255, 255))
                    found |= QRect(x, y, 1, 1);
            }
        }
        *box = found;
    }
    return url;
}

bool TestWebRemoteE2E::openPage(const QString &url)
{
    m_browser->navigate(url);
    return QTest::qWaitFor([this] { return pageStatus() == QLatin1String("Connected"); }, 20000);
}

QPointF TestWebRemoteE2E::pad(double x, double y)
{
    return m_pad.topLeft() + QPointF(x, y);
}

void TestWebRemoteE2E::startProbe()
{
    // Covers the screen, on top of the desktop program's window.
    m_probe.setProcessEnvironment(m_xvfb->environment());
    m_probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_probe, &QProcess::readyReadStandardOutput, this, [this] {
        while (m_probe.canReadLine())
            m_probeLines << QString::fromUtf8(m_probe.readLine()).trimmed();
    });
    m_probe.start(builtProgram(QStringLiteral("tw_x_probe")), {"0", "0", "1280", "1024"});
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QRegularExpression(QStringLiteral("^ready "))).isEmpty(), 15000);
    const QString window = m_probeLines.filter(QRegularExpression(QStringLiteral("^ready "))).first().section(u' ', 1);
    runProgram(m_xdotool, {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}, 5000,
               m_xvfb->environment());
    m_probeLines.clear();
}

void TestWebRemoteE2E::stopProbe()
{
    if (m_probe.state() == QProcess::NotRunning)
        return;
    m_probe.terminate();
    if (!m_probe.waitForFinished(5000))
        m_probe.kill();
    m_probe.waitForFinished(3000);
}

QStringList TestWebRemoteE2E::takeProbeLines()
{
    return std::exchange(m_probeLines, {});
}

void TestWebRemoteE2E::qrCodeOnTheWindowOpensThePage()
{
    // The window appears some time after the server: read until it shows a code.
    QTRY_VERIFY_WITH_TIMEOUT(!(m_url = readQrCode()).isEmpty(), 30000);
    QVERIFY2(QRegularExpression(QStringLiteral("^http://10\\.77\\.5\\.1:52007/#[A-Za-z0-9_-]{22,}$")).match(m_url).hasMatch(),
             qPrintable(m_url));
    QVERIFY(!m_output.contains(m_url.section(u'#', 1)));

    QVERIFY2(openPage(m_url), qPrintable(pageStatus()));
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(QStringLiteral("[TW-WEB] Browser connected from 10.77.5.1")), 10000);
    // The code left the address bar and stays in the browser's storage.
    QCOMPARE(m_browser->evaluate(QStringLiteral("location.hash")).toString(), QString());
    QCOMPARE(m_browser->evaluate(QStringLiteral("localStorage.getItem('tarnwick.code')")).toString(),
             m_url.section(u'#', 1));
    const QJsonObject rect = QJsonDocument::fromJson(
        m_browser->evaluate(QStringLiteral("JSON.stringify(document.getElementById('pad').getBoundingClientRect())"))
            .toString().toUtf8()).object();
    m_pad = QRectF(rect.value("x").toDouble(), rect.value("y").toDouble(), rect.value("width").toDouble(),
                   rect.value("height").toDouble());
    QVERIFY2(m_pad.width() > 300 && m_pad.height() > 400, qPrintable(QString::number(m_pad.width())));
    QVERIFY(m_browser->screenshot(m_shots + QStringLiteral("/page.png")));
}

void TestWebRemoteE2E::oneFingerDragMovesThePointer()
{
    QVERIFY(!m_pad.isEmpty());
    // The desktop's own mouse leaves the pointer somewhere; the page's drag
    // continues from there. The first step leaves the 10 px tap circle at
    // once, so it counts whole: 20 px at the default pointer speed of 2.5.
    runProgram(m_xdotool, {QStringLiteral("mousemove"), QStringLiteral("400"), QStringLiteral("300")}, 5000,
               m_xvfb->environment());
    QCOMPARE(pointer(), QPoint(400, 300));
    const QPointF start = pad(100, 100);
    m_browser->touch(QStringLiteral("touchStart"), {{1, start.x(), start.y()}});
    m_browser->touch(QStringLiteral("touchMove"), {{1, start.x() + 20, start.y()}});
    QTRY_COMPARE_WITH_TIMEOUT(pointer(), QPoint(450, 300), 10000);
    const QPoint first = pointer();
    // Then 25 steps of (4, 6): however the browser groups them, 100 x 150
    // finger pixels, 250 x 375 pointer pixels.
    for (int i = 1; i <= 25; ++i)
        m_browser->touch(QStringLiteral("touchMove"), {{1, start.x() + 20 + 4 * i, start.y() + 6 * i}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    QTRY_COMPARE_WITH_TIMEOUT(pointer(), first + QPoint(250, 375), 10000);

    // The real mouse and the page in turn: the next drag, to the left,
    // starts where the real mouse put the pointer.
    runProgram(m_xdotool, {QStringLiteral("mousemove"), QStringLiteral("900"), QStringLiteral("200")}, 5000,
               m_xvfb->environment());
    QTest::qWait(200); // the person puts the mouse down and picks the phone up
    m_browser->touch(QStringLiteral("touchStart"), {{1, start.x(), start.y()}});
    m_browser->touch(QStringLiteral("touchMove"), {{1, start.x() - 20, start.y()}});
    m_browser->touch(QStringLiteral("touchMove"), {{1, start.x() - 40, start.y() + 20}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    QTRY_COMPARE_WITH_TIMEOUT(pointer(), QPoint(800, 250), 10000);
}

void TestWebRemoteE2E::tapClicks()
{
    startProbe();
    const QPoint at = pointer();
    const QPointF p = pad(200, 300);
    m_browser->touch(QStringLiteral("touchStart"), {{2, p.x(), p.y()}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    // The click comes once the double-tap window has passed.
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 2, 10000);
    QCOMPARE(takeProbeLines(),
             (QStringList{QStringLiteral("press 1 %1 %2").arg(at.x()).arg(at.y()),
                          QStringLiteral("release 1 %1 %2").arg(at.x()).arg(at.y())}));
    QCOMPARE(pointer(), at);
}

void TestWebRemoteE2E::middleButtonClicksTheMiddleButton()
{
    const QPoint at = pointer();
    m_browser->evaluate(QStringLiteral("document.querySelector('[data-click=middle]').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 2, 10000);
    QCOMPARE(takeProbeLines(),
             (QStringList{QStringLiteral("press %1 %2 %3").arg(int(Qt::MiddleButton)).arg(at.x()).arg(at.y()),
                          QStringLiteral("release %1 %2 %3").arg(int(Qt::MiddleButton)).arg(at.x()).arg(at.y())}));
}

void TestWebRemoteE2E::twoFingerDragScrolls()
{
    // Two fingers move up together: the content scrolls down (wheel towards the user).
    const QPointF a = pad(120, 400);
    const QPointF b = pad(200, 400);

    // 12 steps of 10 px with both fingers, then they rest and lift: both
    // fingers' 120 px at the default speed are 326.4 units, 68 to a wheel
    // click, so 4 clicks (about 200 px of content), and no fling.
    m_output.clear();
    takeProbeLines();
    m_browser->touch(QStringLiteral("touchStart"), {{3, a.x(), a.y()}, {4, b.x(), b.y()}});
    for (int i = 1; i <= 12; ++i)
        m_browser->touch(QStringLiteral("touchMove"), {{3, a.x(), a.y() - 10 * i}, {4, b.x(), b.y() - 10 * i}});
    QTest::qWait(300); // the fingers rest on the glass
    m_browser->touch(QStringLiteral("touchEnd"), {});
    QTRY_VERIFY2_WITH_TIMEOUT(m_output.contains(QStringLiteral("_startMomentum()")), qPrintable(m_output), 10000);
    QVERIFY2(m_output.contains(QStringLiteral("— starting=false")), qPrintable(m_output));
    // Sentinel: the middle button; every wheel click was posted before it.
    m_browser->evaluate(QStringLiteral("document.querySelector('[data-click=middle]').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("release 4 ")).isEmpty(), 10000);
    const QStringList rested = takeProbeLines();
    QCOMPARE(rested.filter(QStringLiteral("wheel")),
             QStringList(4, QStringLiteral("wheel 0 -120")));

    // Lifted while moving: a fling follows, the same way.
    m_output.clear();
    m_browser->touch(QStringLiteral("touchStart"), {{3, a.x(), a.y()}, {4, b.x(), b.y()}});
    for (int i = 1; i <= 20; ++i)
        m_browser->touch(QStringLiteral("touchMove"), {{3, a.x(), a.y() - 10 * i}, {4, b.x(), b.y() - 10 * i}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("wheel")).isEmpty(), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(m_output.contains(QStringLiteral("— starting=true")), qPrintable(m_output), 10000);
    const QStringList lines = m_probeLines;
    QVERIFY2(lines.filter(QStringLiteral("press")).isEmpty(), qPrintable(lines.join(u'|')));
    // Every wheel step goes the same way, vertically.
    for (const QString &line : lines.filter(QStringLiteral("wheel")))
        QVERIFY2(QRegularExpression(QStringLiteral("^wheel 0 -\\d+$")).match(line).hasMatch(), qPrintable(line));
}

void TestWebRemoteE2E::typedTextArrivesInAWindow()
{
    m_browser->evaluate(QStringLiteral("document.getElementById('keyboardButton').click()"));
    QCOMPARE(m_browser->evaluate(QStringLiteral("document.activeElement.id")).toString(), QStringLiteral("typing"));
    QTRY_VERIFY_WITH_TIMEOUT(m_probeLines.filter(QStringLiteral("wheel")).size() == m_probeLines.size(), 10000);
    m_probeLines.clear();
    m_browser->call(QStringLiteral("Input.insertText"), {{"text", "Hi!\u00e9"}});
    // One "key" line per character that arrives (plus the shift keys' own).
    QTRY_VERIFY2_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("text=e9")).isEmpty(),
                              qPrintable(m_probeLines.join(u'|')), 10000);
    QStringList texts;
    for (const QString &line : m_probeLines.filter(QRegularExpression(QStringLiteral("^key "))))
        if (const QString t = line.section(QStringLiteral("text="), 1); !t.isEmpty())
            texts << t;
    QCOMPARE(texts, (QStringList{QStringLiteral("48"), QStringLiteral("69"), QStringLiteral("21"), QStringLiteral("e9")}));
    QVERIFY(m_browser->screenshot(m_shots + QStringLiteral("/page_keyboard.png")));
    m_probeLines.clear();
    m_browser->evaluate(QStringLiteral("document.querySelector('#keyboardPanel [data-key=enter]').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("key 0x1000004")).isEmpty(), 10000);
}

void TestWebRemoteE2E::recordedTrafficHoldsNeitherCodeNorText()
{
    // The page again, through the relay: everything it sends is recorded.
    m_proxy = std::make_unique<RecordingProxy>(QHostAddress(QStringLiteral("10.77.5.1")), 52007);
    const QString code = m_url.section(u'#', 1);
    QVERIFY2(openPage(QStringLiteral("http://127.0.0.1:%1/#%2").arg(m_proxy->port()).arg(code)),
             qPrintable(pageStatus()));
    m_browser->evaluate(QStringLiteral("document.getElementById('keyboardButton').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_browser->evaluate(QStringLiteral("document.activeElement.id")).toString(),
                              QStringLiteral("typing"), 10000);
    m_probeLines.clear();
    m_browser->call(QStringLiteral("Input.insertText"), {{"text", "Quietly"}});
    // The last letter arrived, so every message before it went through the relay.
    QTRY_VERIFY2_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("text=79")).isEmpty(),
                              qPrintable(m_probeLines.join(u'|')), 10000);
    const QPointF s = pad(100, 100);
    m_browser->touch(QStringLiteral("touchStart"), {{8, s.x(), s.y()}});
    m_browser->touch(QStringLiteral("touchMove"), {{8, s.x() + 20, s.y()}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    m_browser->evaluate(QStringLiteral("document.getElementById('keyboardButton').click()"));
    m_browser->evaluate(QStringLiteral("document.querySelector('[data-click=middle]').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("release 4 ")).isEmpty(), 10000);

    const QList<RecordingProxy::Frame> frames = m_proxy->frames();
    QStringList kinds;
    for (const auto &f : frames)
        kinds << QString::number(f.opcode);
    // One clear hello (a text frame), then sealed (binary) frames only.
    QVERIFY2(frames.size() > 5, qPrintable(kinds.join(u' ')));
    QCOMPARE(frames.first().opcode, quint8(0x1));
    QVERIFY(frames.first().payload.startsWith("h "));
    for (qsizetype i = 1; i < frames.size(); ++i)
        QVERIFY2(frames.at(i).opcode == 0x2 || frames.at(i).opcode >= 0x8, qPrintable(kinds.join(u' ')));
    QByteArray payloads;
    for (const auto &f : frames)
        payloads += f.payload + '\n';
    const QByteArray raw = m_proxy->everythingFromBrowsers();
    const QByteArray back = m_proxy->connections.empty() ? QByteArray() : m_proxy->connections.back()->fromDesktop;
    for (const QByteArray &secret : {code.toLatin1(), code.left(11).toLatin1(), code.right(11).toLatin1(),
                                     QByteArray("Quietly"), QByteArray("t Q"), QByteArray("b middle")}) {
        QVERIFY2(!payloads.contains(secret), secret.constData());
        QVERIFY2(!raw.contains(secret), secret.constData());
        QVERIFY2(!back.contains(secret), secret.constData());
    }
    // Nor did the desktop's answers (its feedback texts) cross in the clear.
    QVERIFY(!back.contains("Middle"));
}

void TestWebRemoteE2E::messageReplayedOnTheSameLinkChangesNothing()
{
    QVERIFY(m_proxy);
    m_output.clear();
    m_probeLines.clear();
    // The page's next message (a middle click) reaches the desktop twice.
    m_proxy->duplicateNextBinary = true;
    m_browser->evaluate(QStringLiteral("document.querySelector('[data-click=middle]').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_output.contains(QStringLiteral("[TW-WEB] A message that does not open (forged or replayed) from 10.77.5.1")),
        10000);
    QVERIFY(!m_proxy->duplicateNextBinary);
    // The page starts a new link by itself.
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(QStringLiteral("[TW-WEB] Browser connected from 10.77.5.1")), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(pageStatus(), QStringLiteral("Connected"), 20000);
    // Sentinel: one more middle click; two in all, not three.
    m_browser->evaluate(QStringLiteral("document.querySelector('[data-click=middle]').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.filter(QStringLiteral("release 4 ")).size(), 2, 10000);
    QCOMPARE(m_probeLines.filter(QStringLiteral("press 4 ")).size(), 2);
}

void TestWebRemoteE2E::sessionReplayedOnANewConnectionChangesNothing()
{
    QVERIFY(m_proxy);
    // The first recorded link of the page: its hello, the proof, the typed
    // text, a drag and a click; played again from the start on a new connection.
    QByteArray recorded;
    for (const auto &c : m_proxy->connections)
        if (c->webSocket && recorded.isEmpty())
            for (const auto &f : c->frames)
                if (f.opcode == 0x1 || f.opcode == 0x2)
                    recorded += f.raw;
    QVERIFY(recorded.size() > 200);
    m_output.clear();
    m_probeLines.clear();
    const QPoint before = pointer();
    RawWebSocket replay;
    QVERIFY(replay.open(52007, {}, QHostAddress(QStringLiteral("10.77.5.1"))));
    replay.socket.write(recorded);
    QVERIFY(replay.waitClosed(15000));
    QCOMPARE(replay.closeCode(), std::optional<quint16>(4001));
    QCOMPARE(replay.count(0x2), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(QStringLiteral("[TW-WEB] Wrong code from 10.77.5.1")), 10000);
    // Sentinel: the page's own click; nothing of the replay came before it.
    m_browser->evaluate(QStringLiteral("document.querySelector('[data-click=middle]').click()"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QStringLiteral("release 4 ")).isEmpty(), 10000);
    QCOMPARE(m_probeLines.filter(QRegularExpression(QStringLiteral("^(key|press|release) "))),
             (QStringList{QStringLiteral("press 4 %1 %2").arg(before.x()).arg(before.y()),
                          QStringLiteral("release 4 %1 %2").arg(before.x()).arg(before.y())}));
    QCOMPARE(pointer(), before);
    m_proxy.reset();
}

void TestWebRemoteE2E::wrongCodeInjectsNothing()
{
    m_probeLines.clear();
    const QString wrong = m_url.section(u'#', 0, 0) + QStringLiteral("#AAAAAAAAAAAAAAAAAAAAAA");
    m_browser->navigate(wrong);
    QTRY_VERIFY_WITH_TIMEOUT(pageStatus().contains(QStringLiteral("not accepted")), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(QStringLiteral("[TW-WEB] Wrong code from 10.77.5.1")), 10000);
    const QPoint before = pointer();
    const QPointF s = pad(100, 100);
    m_browser->touch(QStringLiteral("touchStart"), {{5, s.x(), s.y()}});
    m_browser->touch(QStringLiteral("touchMove"), {{5, s.x() + 40, s.y() + 40}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    m_browser->touch(QStringLiteral("touchStart"), {{6, s.x(), s.y()}});
    m_browser->touch(QStringLiteral("touchEnd"), {});

    // Sentinel: the right code again, one step of 20 px; the pointer moves by
    // exactly that step's 50 px from where it stood, and nothing was clicked.
    QVERIFY2(openPage(m_url), qPrintable(pageStatus()));
    m_browser->touch(QStringLiteral("touchStart"), {{7, s.x(), s.y()}});
    m_browser->touch(QStringLiteral("touchMove"), {{7, s.x() + 20, s.y()}});
    m_browser->touch(QStringLiteral("touchEnd"), {});
    QTRY_COMPARE_WITH_TIMEOUT(pointer(), before + QPoint(50, 0), 10000);
    QCOMPARE(m_probeLines.filter(QStringLiteral("press")), QStringList{});
}

void TestWebRemoteE2E::newCodeDisconnectsTheOpenPage()
{
    stopProbe();
    QRect box;
    QTRY_VERIFY_WITH_TIMEOUT(readQrCode(&box) == m_url, 15000);
    QVERIFY(box.width() > 80);
    QImage(m_shots + QStringLiteral("/desktop.png")).copy(box.adjusted(-60, -60, 440, 80)).save(m_shots + QStringLiteral("/card.png"));

    A11yTree::Node newCode;
    QTRY_VERIFY2_WITH_TIMEOUT((newCode = m_tree->find(QStringLiteral("New code"), QStringLiteral("push button"),
                                                      QStringLiteral("Tarnwick"))).found,
                              qPrintable("no New code button; the window shows:\n" + m_tree->dump()), 15000);
    const QPoint at = newCode.extents.center();
    runProgram(m_xdotool, {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                           QStringLiteral("click"), QStringLiteral("1")}, 5000, m_xvfb->environment());

    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains(QStringLiteral("[TW-WEB] New code; 1 browser(s) disconnected")), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pageStatus().contains(QStringLiteral("new code")), 10000);
    QString fresh;
    QTRY_VERIFY_WITH_TIMEOUT((fresh = readQrCode()).startsWith(QStringLiteral("http://")) && fresh != m_url, 15000);
    // The old code no longer opens; the new one does.
    m_browser->navigate(m_url);
    QTRY_VERIFY_WITH_TIMEOUT(pageStatus().contains(QStringLiteral("not accepted")), 15000);
    QVERIFY2(openPage(fresh), qPrintable(pageStatus()));
}

QTEST_GUILESS_MAIN(TestWebRemoteE2E)
#include "tst_web_remote_e2e.moc"
