// The real desktop program on a private X server: a test client does the
// handshake on 52001, sends event datagrams to 52002, and the pointer, a click
// and a key arrive on the X server; after "TW_BYE" nothing moves.
#include "protocol/input_protocol.h"
#include "test_helpers.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

class TestInjectionE2E : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup() { m_anyFailed = m_anyFailed || QTest::currentTestFailed(); }
    void pointerClickAndKeyThenBye();

private:
    QPoint pointerLocation() const;
    // The process whose window holds the X input focus; -1 when none says.
    qint64 focusedProgram() const;
    bool handshake(QTcpSocket &control);
    void send(const QString &datagram);

    std::unique_ptr<Xvfb> m_xvfb;
    QString m_xdotool;
    QTemporaryDir m_home;
    QProcess m_program;
    QProcess m_probe;
    QStringList m_probeLines;
    QString m_output; // the program's log
    bool m_anyFailed = false;
    QUdpSocket m_udp;
};

void TestInjectionE2E::initTestCase()
{
    m_xdotool = requireProgram("xdotool");
    const QString program = builtProgram("tarnwick");
    QVERIFY2(QFile::exists(program), qPrintable(program + " is not built"));
    m_xvfb = std::make_unique<Xvfb>();
    QVERIFY2(m_xvfb->isRunning(), qPrintable(m_xvfb->error()));

    // The program's settings and autostart entries stay in a throw-away home.
    QProcessEnvironment env = m_xvfb->environment();
    env.insert("HOME", m_home.path());
    env.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    env.insert("XDG_DATA_HOME", m_home.filePath("data"));
    env.insert("XDG_CACHE_HOME", m_home.filePath("cache"));
    QVERIFY(trustPhone(env, QStringLiteral("127.0.0.1"))); // the test's phone was allowed before
    m_program.setProcessEnvironment(env);
    m_program.setProcessChannelMode(QProcess::MergedChannels);
    connect(&m_program, &QProcess::readyRead, this,
            [this] { m_output += QString::fromUtf8(m_program.readAll()); });
    m_program.start(program, {});
    QVERIFY2(m_program.waitForStarted(5000), qPrintable(m_program.errorString()));
}

void TestInjectionE2E::cleanupTestCase()
{
    for (QProcess *p : {&m_probe, &m_program}) {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(3000)) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
    if (m_anyFailed || qEnvironmentVariableIsSet("TW_TEST_VERBOSE"))
        qInfo().noquote() << "tarnwick output:\n" + m_output + QString::fromUtf8(m_program.readAll());
}

qint64 TestInjectionE2E::focusedProgram() const
{
    const QString out =
        runProgram(m_xdotool, {"getwindowfocus", "getwindowpid"}, 5000, m_xvfb->environment()).trimmed();
    bool ok = false;
    const qint64 pid = out.toLongLong(&ok);
    return ok ? pid : -1;
}

QPoint TestInjectionE2E::pointerLocation() const
{
    const QString out = runProgram(m_xdotool, {"getmouselocation"}, 5000, m_xvfb->environment());
    const auto m = QRegularExpression("x:(-?\\d+) y:(-?\\d+)").match(out);
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

bool TestInjectionE2E::handshake(QTcpSocket &control)
{
    control.abort();
    control.connectToHost(QHostAddress::LocalHost, control::controlPort);
    if (!control.waitForConnected(1000))
        return false;
    control.write("TW_HELLO:1");
    QByteArray answer;
    while (answer.size() < 6 && control.waitForReadyRead(3000))
        answer += control.readAll();
    return answer.startsWith("TW_OK:");
}

void TestInjectionE2E::send(const QString &datagram)
{
    m_udp.writeDatagram(datagram.toUtf8(), QHostAddress::LocalHost, control::eventPort);
}

void TestInjectionE2E::pointerClickAndKeyThenBye()
{
    // The program binds its ports some time after its window is up, then
    // opens and drops one connection to itself; a phone that connected before
    // that would be cut off by it.
    QTRY_VERIFY2_WITH_TIMEOUT(m_output.contains("TW Server: Listening on "),
                              "tarnwick did not start its input server", 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.contains("TW Server: Client disconnected"), 10000);
    QTcpSocket control;
    QVERIFY2(handshake(control), "no TW_OK: answer on 52001");
    const qsizetype connectedAt = m_output.size();

    // Its controller continues from wherever the desktop's own mouse left the pointer.
    runProgram(m_xdotool, {"mousemove", "400", "300"}, 5000, m_xvfb->environment());
    send(TWProtocol::movePacket(100, 50));
    QTRY_COMPARE_WITH_TIMEOUT(pointerLocation(), QPoint(500, 350), 10000);
    for (int i = 0; i < 3; ++i)
        send(TWProtocol::movePacket(0.4, 0));
    for (int i = 0; i < 20; ++i)
        send(TWProtocol::movePacket(10, 5));
    QTRY_COMPARE_WITH_TIMEOUT(pointerLocation(), QPoint(701, 450), 10000);

    // The program raises and focuses its own window once, a moment after it
    // starts (the delayed first show); the probe opens after that, or the
    // program would take the focus from it halfway through.
    QTRY_VERIFY_WITH_TIMEOUT(focusedProgram() == m_program.processId(), 20000);

    // A window opened after the program's own, so it is on top and focused.
    m_probe.setProcessEnvironment(m_xvfb->environment());
    m_probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_probe, &QProcess::readyReadStandardOutput, this, [this] {
        while (m_probe.canReadLine())
            m_probeLines << QString::fromUtf8(m_probe.readLine()).trimmed();
    });
    m_probe.start(builtProgram("tw_x_probe"), {"600", "400", "600", "350"});
    QTRY_VERIFY_WITH_TIMEOUT(!m_probeLines.filter(QRegularExpression("^ready ")).isEmpty(), 10000);
    // Without a window manager the program's own window may hold the focus.
    const QString window = m_probeLines.filter(QRegularExpression("^ready ")).first().section(' ', 1);
    runProgram(m_xdotool, {"windowfocus", "--sync", window}, 5000, m_xvfb->environment());
    m_probeLines.clear();

    send(TWProtocol::clickPacket("left"));
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines, (QStringList{"press 1 701 450", "release 1 701 450"}), 10000);
    m_probeLines.clear();
    send(TWProtocol::keyPacket("a"));
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 2, 10000);
    QCOMPARE(m_probeLines.first(), "key 0x41 mods=0x0 text=61");
    m_probeLines.clear();
    send(TWProtocol::keyPacket("é"));
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 2, 10000);
    QCOMPARE(m_probeLines.first(), "key 0xc9 mods=0x0 text=e9");
    m_probeLines.clear();

    // Goodbye: later datagrams from the same address move nothing.
    QVERIFY(!m_output.mid(connectedAt).contains("dropping old"));
    control.write("TW_BYE");
    control.waitForBytesWritten(1000);
    QTRY_VERIFY_WITH_TIMEOUT(m_output.mid(connectedAt).contains("TW Server: Client sent BYE"), 10000);
    for (int i = 0; i < 5; ++i)
        send(TWProtocol::movePacket(-40, -40));
    send(TWProtocol::clickPacket("left"));

    // The next phone's move and key, sent after them, are the first things
    // injected: the move continues from where the pointer stands and the
    // key is the first the probe sees.
    QTcpSocket again;
    QVERIFY(handshake(again));
    send(TWProtocol::movePacket(1, 1));
    QTRY_COMPARE_WITH_TIMEOUT(pointerLocation(), QPoint(702, 451), 10000);
    send(TWProtocol::keyPacket("a"));
    QTRY_COMPARE_WITH_TIMEOUT(m_probeLines.size(), 2, 10000);
    QCOMPARE(m_probeLines.first(), "key 0x41 mods=0x0 text=61");
    again.write("TW_BYE");
    again.waitForBytesWritten(1000);
}

QTEST_GUILESS_MAIN(TestInjectionE2E)
#include "tst_injection_e2e.moc"
