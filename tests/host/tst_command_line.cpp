// The desktop program's options, run as a real child process. Help, version
// and bad arguments must answer without any display; --headless must serve
// the phone where the program would otherwise need one.
#include "test_helpers.h"

#include <QHostInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw::test;

namespace {

// No display of any kind and no platform choice: anything that creates the
// QApplication before looking at the arguments would abort here.
QProcessEnvironment bareEnvironment(const QString &home)
{
    // Starts from the runner's own environment so PATH and library paths still reach the child,
    // then removes only the variables that name a display or a platform.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QString::fromLatin1(name));
    // HOME and both XDG directories point into the caller's temporary directory, so anything the
    // program stores lands there: answersWithoutDisplay expects that directory to stay empty, and
    // trustLetsAWaitingPhoneIn reads the conf file under its .config.
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    return env;
}

// exitCode stays -1 after a timeout or an abnormal exit, which never equals the 0 or 2 the tests
// expect; out and err stay empty only after a timeout.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built program to completion with the bare environment and returns both streams
// separately, so a test can check which stream an answer went to.
Run run(const QStringList &args, const QString &home)
{
    QProcess process;
    process.setProcessEnvironment(bareEnvironment(home));
    process.start(builtProgram(QStringLiteral("tarnwick")), args);
    Run result;
    // A program that hangs, for example one that starts serving instead of answering, is killed
    // after 20 s and yields the default Run, so the exit-code comparison fails instead of blocking
    // the suite.
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(3000);
        return result;
    }
    // A crashed process has no meaningful exitCode(), so a crash is reported as -1 like a timeout.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

} // namespace

class TstCommandLine : public QObject {
    Q_OBJECT
private slots:
    // Exit code 0 is for help and version and 2 for any bad argument; each string in stdoutHas and
    // stderrHas only has to appear somewhere in that stream.
    void answersWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("stdoutHas");
        QTest::addColumn<QStringList>("stderrHas");

        const QStringList helpLines = {QStringLiteral("Usage: tarnwick [options]"), QStringLiteral("--help"),
                                       QStringLiteral("--version"), QStringLiteral("--headless")};
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << helpLines << QStringList{};
        QTest::newRow("--help-all") << QStringList{QStringLiteral("--help-all")} << 0 << helpLines << QStringList{};
        QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << 0 << helpLines << QStringList{};
        // TW_VERSION is joined to the literal at compile time; the trailing newline requires the
        // version to end the line.
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                                   << QStringList{QStringLiteral("Tarnwick " TW_VERSION "\n")} << QStringList{};
        QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << 0
                            << QStringList{QStringLiteral("Tarnwick " TW_VERSION "\n")} << QStringList{};
        // If --headless were acted on before --help, the program would serve and be killed at the
        // timeout, giving -1 instead of 0.
        QTest::newRow("help wins over headless")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("--help")} << 0 << helpLines
            << QStringList{};
        QTest::newRow("unknown option")
            << QStringList{QStringLiteral("--frobnicate")} << 2 << QStringList{}
            << QStringList{QStringLiteral("tarnwick: Unknown option 'frobnicate'."),
                           QStringLiteral("Try 'tarnwick --help' for more information.")};
        // A valid switch before the bad one does not let the bad one through.
        QTest::newRow("unknown option after a good one")
            << QStringList{QStringLiteral("--headless"), QStringLiteral("-x")} << 2 << QStringList{}
            << QStringList{QStringLiteral("Unknown option 'x'.")};
        QTest::newRow("value given to a switch")
            << QStringList{QStringLiteral("--headless=yes")} << 2 << QStringList{}
            << QStringList{QStringLiteral("Unexpected value after '--headless'.")};
        // --trust takes a value in both the separate and the '=' form; a host name and a part
        // above 255 are both refused with exit code 2.
        QTest::newRow("trust: not an address")
            << QStringList{QStringLiteral("--trust"), QStringLiteral("phone.local")} << 2 << QStringList{}
            << QStringList{QStringLiteral("tarnwick: 'phone.local' is not an IPv4 address; give the phone's address as "
                                          "four numbers, for example 192.168.1.20")};
        QTest::newRow("trust: part out of range")
            << QStringList{QStringLiteral("--trust=10.0.0.256")} << 2 << QStringList{}
            << QStringList{QStringLiteral("'10.0.0.256' is not an IPv4 address")};
        QTest::newRow("trust: no address")
            << QStringList{QStringLiteral("--trust")} << 2 << QStringList{}
            << QStringList{QStringLiteral("Missing value after '--trust'.")};
        QTest::newRow("stray argument")
            << QStringList{QStringLiteral("somefile")} << 2 << QStringList{}
            << QStringList{QStringLiteral("tarnwick: unexpected argument 'somefile'")};
    }

    void answersWithoutDisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QStringList, stdoutHas);
        QFETCH(QStringList, stderrHas);
        QTemporaryDir home;
        QVERIFY(home.isValid());

        const Run result = run(args, home.path());
        QCOMPARE(result.exitCode, exitCode);
        for (const QString &text : stdoutHas)
            QVERIFY2(result.out.contains(text), qPrintable(QStringLiteral("stdout lacks \"%1\":\n%2").arg(text, result.out)));
        for (const QString &text : stderrHas)
            QVERIFY2(result.err.contains(text), qPrintable(QStringLiteral("stderr lacks \"%1\":\n%2").arg(text, result.err)));
        // Each answer goes to one stream only, and the program starts nothing.
        if (exitCode == 0)
            QVERIFY2(result.err.isEmpty(), qPrintable(result.err));
        else
            QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
        // Hidden entries are listed too, so even an empty .config directory created by the program
        // fails the row.
        const QStringList created =
            QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QVERIFY2(created.isEmpty(), qPrintable(created.join(u' ')));
    }

    void headlessServesThePhone()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess process;
        process.setProcessEnvironment(bareEnvironment(home.path()));
        // Both streams are merged because this output is only used in the failure message.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(builtProgram(QStringLiteral("tarnwick")), {QStringLiteral("--headless")});
        QVERIFY(process.waitForStarted(5000));

        const QByteArray answer = helloReply(20000);
        const QByteArray output = process.readAll();
        process.kill();
        process.waitForFinished(5000);
        // The reply must start with TW_OK: followed by this machine's host name.
        QVERIFY2(answer.startsWith("TW_OK:" + QHostInfo::localHostName().toUtf8()),
                 (answer + "\n--- program output:\n" + output).constData());
    }

    void trustLetsAWaitingPhoneIn()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // Run before the server starts; the stored list checked at the end shows this entry comes
        // first.
        const Run trusted = run({QStringLiteral("--trust"), QStringLiteral("10.0.0.7")}, home.path());
        QCOMPARE(trusted.exitCode, 0);
        QCOMPARE(trusted.out, QStringLiteral("10.0.0.7 may now connect without being asked about.\n"));
        QVERIFY2(trusted.err.isEmpty(), qPrintable(trusted.err));

        // Headless, a phone nobody allowed is answered and waits; the log
        // says how to let it in, once however often it asks.
        QProcess process;
        process.setProcessEnvironment(bareEnvironment(home.path()));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(builtProgram(QStringLiteral("tarnwick")), {QStringLiteral("--headless")});
        QVERIFY(process.waitForStarted(5000));
        QString output;
        // Each call appends whatever is newly readable to output, so a later check also sees text
        // read by an earlier one; the QTRY macros keep calling it until the text arrives or time
        // runs out.
        auto seen = [&](const QString &text) {
            output += QString::fromUtf8(process.readAll());
            return output.contains(text);
        };
        // The loopback address is not trusted yet, so both hellos get TW_OK: but neither completes
        // a handshake; the waiting line must still appear only once, as checked further down.
        QVERIFY(helloReply(20000).startsWith("TW_OK:"));
        const QString waiting =
            QStringLiteral("TW Server: 127.0.0.1 is waiting for approval — run tarnwick --trust 127.0.0.1 to allow it");
        QTRY_VERIFY2_WITH_TIMEOUT(seen(waiting), qPrintable(output), 10000);
        QVERIFY(helloReply(20000).startsWith("TW_OK:"));
        QTRY_VERIFY_WITH_TIMEOUT(seen(QStringLiteral("TW Server: Client sent BYE")), 10000);
        // An untrusted phone never reaches the handshake, so this line must be absent from
        // everything read so far.
        QVERIFY(!output.contains(QStringLiteral("Handshake OK")));

        // Doing what it says, while the program runs, lets the waiting phone
        // in without a new hello.
        QTcpSocket waitingPhone;
        // 52001 is the control port; this connection sends its hello and is then kept open while
        // the phone is trusted.
        waitingPhone.connectToHost(QHostAddress::LocalHost, 52001);
        QVERIFY(waitingPhone.waitForConnected(5000));
        waitingPhone.write("TW_HELLO:1");
        QVERIFY(waitingPhone.waitForReadyRead(10000));
        QVERIFY(waitingPhone.readAll().startsWith("TW_OK:"));
        // Uses the same temporary home, so it writes to the conf file the running program uses.
        QCOMPARE(run({QStringLiteral("--trust"), QStringLiteral("127.0.0.1")}, home.path()).exitCode, 0);
        QTRY_VERIFY2_WITH_TIMEOUT(seen(QStringLiteral("TW Server: 127.0.0.1 is trusted now")), qPrintable(output), 10000);
        // Its own line, which may come through the pipe a moment later.
        QTRY_VERIFY2_WITH_TIMEOUT(seen(QStringLiteral("TW Server: Handshake OK with 127.0.0.1")), qPrintable(output), 10000);
        // The phone is admitted on its existing connection rather than being dropped and asked to
        // reconnect.
        QCOMPARE(waitingPhone.state(), QAbstractSocket::ConnectedState);
        // count() returns a qsizetype; the cast makes both QCOMPARE arguments int.
        QCOMPARE(int(output.count(waiting)), 1);
        QFile conf(home.path() + QStringLiteral("/.config/Tarnwick/Tarnwick.conf"));
        QVERIFY(conf.open(QIODevice::ReadOnly));
        const QByteArray stored = conf.readAll();
        // The second trusted address is appended after the first, joined by a comma and a space.
        QVERIFY2(stored.contains("server_trusted_phones=10.0.0.7, 127.0.0.1"), stored.constData());
        process.kill();
        process.waitForFinished(5000);
    }
};

// The test itself needs no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_command_line.moc"
