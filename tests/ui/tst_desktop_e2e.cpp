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
        // Stays: the program is still starting; try again in a moment.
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
        QVERIFY(trustPhone(e, QStringLiteral("127.0.0.1"))); // the test's phone was allowed before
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
        return QTest::qWaitFor([&] { return output().contains(text); }, timeoutMs);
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

// A phone that stays connected until it says goodbye.
class Phone {
public:
    bool connectAndHello()
    {
        m_socket.abort();
        m_socket.connectToHost(QHostAddress::LocalHost, 52001);
        if (!m_socket.waitForConnected(3000))
            return false;
        m_socket.write("TW_HELLO:1");
        QByteArray answer;
        while (answer.size() < 6 && m_socket.waitForReadyRead(3000))
            answer += m_socket.readAll();
        return answer.startsWith("TW_OK:");
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void bye()
    {
        m_socket.write("TW_BYE");
        m_socket.waitForBytesWritten(1000);
        m_socket.disconnectFromHost();
    }

private:
    QTcpSocket m_socket;
};

// What tw_x11_tool printed; empty when it failed.
QString x11Tool(const QProcessEnvironment &env, const QStringList &args, bool *ok = nullptr)
{
    int code = -1;
    const QString out = runProgram(builtProgram(QStringLiteral("tw_x11_tool")), args, 10000, env, &code);
    if (ok)
        *ok = code == 0;
    return code == 0 ? out.trimmed() : QString();
}

// Window ids and sizes of the program's visible windows.
QList<QPair<QString, QRect>> visibleWindows(const QProcessEnvironment &env)
{
    QList<QPair<QString, QRect>> windows;
    const QString ids = runProgram(QStringLiteral("xdotool"),
                                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                                    QStringLiteral("^tarnwick$")},
                                   5000, env);
    for (const QString &id : ids.split(u'\n', Qt::SkipEmptyParts)) {
        const QString shell = runProgram(QStringLiteral("xdotool"),
                                         {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id}, 5000, env);
        QMap<QString, int> values;
        for (const QString &line : shell.split(u'\n', Qt::SkipEmptyParts))
            values.insert(line.section(u'=', 0, 0), line.section(u'=', 1).toInt());
        windows.append({id, QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                                  values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")))});
    }
    return windows;
}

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
            QTest::qWait(200); // stays: each look runs a program, so not every few ms
        QVERIFY2(!window.isEmpty(), qPrintable(tarnwick.output()));
        window = window.split(u'\n').first();
        // No panel on this display: the tray says so and everything goes on.
        QVERIFY(tarnwick.output().contains(
            QStringLiteral("TrayService: Could not set icon (will use default): no system tray available")));

        // A picture of the real window, to look at, once it has painted.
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

    void headlessStillServes_data()
    {
        QTest::addColumn<QString>("display");   // empty: unset
        QTest::addColumn<QString>("platform");  // empty: unset
        QTest::addColumn<QString>("notice");    // what the program says about it, if anything
        QTest::addColumn<int>("signo");
        QTest::newRow("offscreen asked for") << QString() << QStringLiteral("offscreen") << QString() << int(SIGINT);
        QTest::newRow("DISPLAY unset") << QString() << QString()
                                       << QStringLiteral("tarnwick: no display found (DISPLAY is not set) — running "
                                                         "headless with the offscreen platform.")
                                       << int(SIGTERM);
        QTest::newRow("DISPLAY names no server")
            << QStringLiteral(":987") << QString()
            << QStringLiteral("tarnwick: no display found (cannot open display :987) — running headless with the "
                              "offscreen platform.")
            << int(SIGTERM);
        QTest::newRow("X11 asked for, DISPLAY names no server")
            << QStringLiteral(":987") << QStringLiteral("xcb")
            << QStringLiteral("tarnwick: no display found (cannot open display :987)") << int(SIGINT);
    }
    void headlessStillServes()
    {
        QFETCH(QString, display);
        QFETCH(QString, platform);
        QFETCH(QString, notice);
        QFETCH(int, signo);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        Program tarnwick(env);
        QVERIFY(tarnwick.process().waitForStarted(5000));
        QCOMPARE(hello(), ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TW Server: Listening on ")), qPrintable(tarnwick.output()));
        if (!notice.isEmpty())
            QVERIFY2(tarnwick.output().contains(notice), qPrintable(tarnwick.output()));
        else
            QVERIFY(!tarnwick.output().contains(QStringLiteral("no display found")));
        QCOMPARE(tarnwick.endWith(signo), 0);
        // The ports are free again for the next program.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::AnyIPv4, 52001));
    }

    void quitFromTheTrayMenu()
    {
        // A real XEmbed tray: Qt docks its icon there when no StatusNotifier
        // host is on the session bus (there is no bus here at all).
        requireProgram(QStringLiteral("xdotool"));
        const QString trayer = requireProgram(QStringLiteral("trayer"));
        Xvfb xvfb(1280, 1000);
        QVERIFY2(xvfb.isRunning(), qPrintable(xvfb.error()));
        QProcessEnvironment env = xvfb.environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        QProcess tray;
        tray.setProcessEnvironment(env);
        tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tray.setStandardOutputFile(QProcess::nullDevice());
        tray.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                            QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                            QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--transparent"),
                            QStringLiteral("false")});
        QVERIFY(tray.waitForStarted(5000));
        auto trayOwned = [&] {
            const QString owner = x11Tool(env, {QStringLiteral("owner"), QStringLiteral("_NET_SYSTEM_TRAY_S0")});
            return !owner.isEmpty() && owner != QLatin1String("0");
        };
        QTRY_VERIFY_WITH_TIMEOUT(trayOwned(), 15000);

        Program tarnwick(env);
        QVERIFY(tarnwick.process().waitForStarted(5000));
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TrayService: Initialization complete"), 15000),
                 qPrintable(tarnwick.output()));
        QVERIFY2(tarnwick.output().contains(QStringLiteral("TrayService: Icon set successfully")),
                 qPrintable(tarnwick.output()));

        // The window shows itself about two seconds after start and takes the
        // focus, which would close a menu opened before it.
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindow(env).isEmpty(), 15000);
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TW Server: Listening on ")), qPrintable(tarnwick.output()));

        // The docked icon: the program's only small visible window.
        auto smallWindow = [&](int maxSide) {
            for (const auto &[id, rect] : visibleWindows(env)) {
                if (rect.width() > 0 && rect.width() <= maxSide && rect.height() <= maxSide)
                    return qMakePair(id, rect);
            }
            return qMakePair(QString(), QRect());
        };
        QPair<QString, QRect> icon;
        QTRY_VERIFY_WITH_TIMEOUT(!(icon = smallWindow(64)).first.isEmpty(), 15000);
        const QPoint iconCentre = icon.second.center();
        runProgram(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QString::number(iconCentre.x()), QString::number(iconCentre.y()),
                    QStringLiteral("click"), QStringLiteral("3")},
                   5000, env);
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TrayService: Right click on tray icon")),
                 qPrintable(tarnwick.output()));

        // The menu: a visible window of the program that is neither the
        // icon nor the main window; "Quit" is its last item.
        QRect menu;
        auto findMenu = [&] {
            for (const auto &[id, rect] : visibleWindows(env)) {
                if (rect.height() > 100 && rect.height() < 400 && rect.width() < 400)
                    menu = rect;
            }
            return menu.isValid();
        };
        QTRY_VERIFY_WITH_TIMEOUT(findMenu(), 10000);
        runProgram(QStringLiteral("xdotool"),
                   {QStringLiteral("mousemove"), QString::number(menu.x() + 30),
                    QString::number(menu.bottom() - 12), QStringLiteral("click"), QStringLiteral("1")},
                   5000, env);

        QVERIFY2(tarnwick.process().waitForFinished(10000), qPrintable(tarnwick.output()));
        tarnwick.output();
        QVERIFY2(tarnwick.output().contains(QStringLiteral("TrayService: Menu item selected: quit")),
                 qPrintable(tarnwick.output()));
        QCOMPARE(tarnwick.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(tarnwick.process().exitCode(), 0);
        // The ports are free again.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::AnyIPv4, 52001));

        tray.terminate();
        tray.waitForFinished(3000);
    }

    void productCursorWhilePhoneIsConnected()
    {
        requireProgram(QStringLiteral("xdotool"));
        Xvfb xvfb(1280, 1000);
        QVERIFY2(xvfb.isRunning(), qPrintable(xvfb.error()));
        const QProcessEnvironment env = xvfb.environment();
        // The root shows the theme's arrow under its name, as on a desktop;
        // the pointer rests where no window of the program will be.
        bool ok = false;
        x11Tool(env, {QStringLiteral("root-cursor")}, &ok);
        QVERIFY(ok);
        runProgram(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("2"), QStringLiteral("990")},
                   5000, env);
        auto shown = [&] { return x11Tool(env, {QStringLiteral("cursor")}); };
        const QString desktopArrow = shown();
        QVERIFY2(desktopArrow.startsWith(QStringLiteral("name=left_ptr ")), qPrintable(desktopArrow));

        Program tarnwick(env);
        QVERIFY(tarnwick.process().waitForStarted(5000));
        QVERIFY2(tarnwick.waitForOutput(QStringLiteral("TW Server: Listening on "), 15000), qPrintable(tarnwick.output()));
        QVERIFY(!tarnwick.output().contains(QStringLiteral("Cursor replacement not available")));
        QCOMPARE(shown(), desktopArrow);

        // A connected phone swaps the arrow; a phone dropped by a stray
        // connection simply connects again.
        Phone phone;
        auto connectedWithProductCursor = [&] {
            if (!phone.isConnected() && !phone.connectAndHello())
                return false;
            const QString now = shown();
            return !now.isEmpty() && now != desktopArrow;
        };
        QTRY_VERIFY_WITH_TIMEOUT(connectedWithProductCursor(), 20000);
        QVERIFY(shown().startsWith(QStringLiteral("name=left_ptr ")));

        phone.bye();
        QTRY_COMPARE_WITH_TIMEOUT(shown(), desktopArrow, 10000);

        // Again, then the program ends while the phone is still connected.
        QTRY_VERIFY_WITH_TIMEOUT(connectedWithProductCursor(), 20000);
        QCOMPARE(tarnwick.endWith(SIGTERM), 0);
        // Read from the log, not the screen: once a program whose cursors
        // XFixes swapped has gone, Xvfb (xorg 21.1) answers GetCursorImage
        // from a stale pointer cursor.
        const QString log = tarnwick.output();
        QVERIFY2(log.lastIndexOf(QStringLiteral("[TW-CURSOR] System cursor restored"))
                     > log.lastIndexOf(QStringLiteral("[TW-CURSOR] Tarnwick cursor on")),
                 qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TstDesktopE2e)
#include "tst_desktop_e2e.moc"
