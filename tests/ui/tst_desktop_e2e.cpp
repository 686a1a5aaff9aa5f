// The real `tarnwick` program on the real ports, on a private X server and
// headless.
#include "test_helpers.h"

#include <QHostInfo>
#include <QImage>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using namespace tw::test;

namespace {

// The handshake a phone does; answers what the server wrote back.
QByteArray hello(int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, 52001);
        if (socket.waitForConnected(1000)) {
            socket.write("TW_HELLO:1");
            QByteArray answer;
            while (socket.waitForReadyRead(3000)) {
                answer += socket.readAll();
                if (answer.size() >= 6)
                    break;
            }
            socket.write("TW_BYE");
            socket.waitForBytesWritten(1000);
            return answer;
        }
        QTest::qWait(100);
    }
    return {};
}

class Program {
public:
    explicit Program(const QProcessEnvironment &env)
    {
        QVERIFY(m_home.isValid());
        QProcessEnvironment e = env;
        // Settings and autostart entries go to a throw-away home.
        e.insert(QStringLiteral("HOME"), m_home.path());
        e.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path() + "/.config");
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
        m_process.setProcessEnvironment(e);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(builtProgram(QStringLiteral("tarnwick")), {});
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QProcess &process() { return m_process; }
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool waitForOutput(const QString &text, int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!output().contains(text) && !deadline.hasExpired())
            QTest::qWait(50);
        return output().contains(text);
    }
    // Sends signo and answers the exit code (-1 when it did not end by itself).
    int endWith(int signo)
    {
        ::kill(pid_t(m_process.processId()), signo);
        if (!m_process.waitForFinished(5000))
            return -1;
        output();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QString m_output;
};

QString visibleWindow(const QProcessEnvironment &env)
{
    return runProgram(QStringLiteral("xdotool"),
                      {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                       QStringLiteral("^Tarnwick$")},
                      5000, env)
        .trimmed();
}

} // namespace

class TstDesktopE2e : public QObject {
    Q_OBJECT
private slots:
    void windowOnXServerHidesAndKeepsServing()
    {
        requireProgram(QStringLiteral("xdotool"));
        Xvfb xvfb(1280, 1000);
        QVERIFY2(xvfb.isRunning(), qPrintable(xvfb.error()));
        const QProcessEnvironment env = xvfb.environment();

        Program tarnwick(env);
        QVERIFY(tarnwick.process().waitForStarted(5000));
        const QByteArray expected = ("TW_OK:" + QHostInfo::localHostName()).toUtf8();
        QCOMPARE(hello(), expected);

        // The window appears about two seconds after start.
        QString window;
        QDeadlineTimer deadline(15000);
        while ((window = visibleWindow(env)).isEmpty() && !deadline.hasExpired())
            QTest::qWait(200);
        QVERIFY2(!window.isEmpty(), qPrintable(tarnwick.output()));
        window = window.split(u'\n').first();
        // No panel on this display: the tray says so and everything goes on.
        QVERIFY(tarnwick.output().contains(
            QStringLiteral("TrayService: Could not set icon (will use default): no system tray available")));

        // A picture of the real window, to look at.
        QTest::qWait(500);
        const QString shot = QDir::current().filePath(QStringLiteral("e2e_window.png"));
        int code = -1;
        runProgram(builtProgram(QStringLiteral("tw_x11_tool")), {QStringLiteral("shot"), shot}, 10000, env, &code);
        QCOMPARE(code, 0);
        const QImage image(shot);
        QVERIFY(!image.isNull());
        qInfo("screenshot: %s", qPrintable(shot));

        // The close button only hides the window; the server stays.
        runProgram(builtProgram(QStringLiteral("tw_x11_tool")), {QStringLiteral("close"), window}, 10000, env, &code);
        QCOMPARE(code, 0);
        QVERIFY(tarnwick.waitForOutput(QStringLiteral("CustomWindowListener: Window close requested - hiding to tray")));
        QTRY_VERIFY_WITH_TIMEOUT(visibleWindow(env).isEmpty(), 5000);
        QCOMPARE(tarnwick.process().state(), QProcess::Running);
        QCOMPARE(hello(), expected);

        // Launching it again brings the hidden window back instead of a second
        // server that would find the ports busy.
        QProcess second;
        second.setProcessEnvironment(tarnwick.process().processEnvironment());
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(builtProgram(QStringLiteral("tarnwick")), {});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAll().contains("Tarnwick is already running"));
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(env).isEmpty(), 5000);
        QCOMPARE(hello(), expected);

        QCOMPARE(tarnwick.endWith(SIGTERM), 0);
    }

    void signalWhileWindowIsShownEndsCleanly_data()
    {
        QTest::addColumn<int>("signo");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }
    void signalWhileWindowIsShownEndsCleanly()
    {
        QFETCH(int, signo);
        requireProgram(QStringLiteral("xdotool"));
        Xvfb xvfb;
        QVERIFY2(xvfb.isRunning(), qPrintable(xvfb.error()));
        const QProcessEnvironment env = xvfb.environment();
        Program tarnwick(env);
        QVERIFY(tarnwick.process().waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(env).isEmpty(), 15000);
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TW Server: Listening on ")), qPrintable(tarnwick.output()));
        // The window refuses to close, yet the signal ends the program.
        QCOMPARE(tarnwick.endWith(signo), 0);
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::AnyIPv4, 52001));
    }

    void headlessStillServes()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        Program tarnwick(env);
        QVERIFY(tarnwick.process().waitForStarted(5000));
        QCOMPARE(hello(), ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TW Server: Listening on ")), qPrintable(tarnwick.output()));
        QCOMPARE(tarnwick.endWith(SIGINT), 0);
        // The ports are free again for the next program.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::AnyIPv4, 52001));
    }
};

QTEST_GUILESS_MAIN(TstDesktopE2e)
#include "tst_desktop_e2e.moc"
