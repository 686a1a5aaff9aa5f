// The ping tool: presets and mode from the desktop address; desktop-side runs
// through a recording command stream (nothing is run for outside targets) and
// through the real command server against loopback only; the phone-side
// probe against the real discovery responder on loopback.
#include "ui/phone/tools/ping_tool.h"
#include "phone/connection_service.h"
#include "desktop/discovery_service.h"
#include "desktop/files/file_transfer_server.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

// A CommandStreamer that runs nothing: it records each command and keeps the callbacks of the
// latest stream, so a test can feed output lines and an exit code by hand, at the moment it
// chooses.
struct RecordingStreamer : CommandStreamer {
    QStringList commands;
    FileTransferClient::OutputCallback output;
    FileTransferClient::ExitCallback exit;
    // Each call appends the command and overwrites the stored callbacks, so rec.output and
    // rec.exit always reach the most recent run; the error callback is dropped.
    std::function<void()> stream(const QString &command, FileTransferClient::OutputCallback onOutput,
                                 FileTransferClient::ExitCallback onExit, FileTransferClient::ErrorCallback) override
    {
        commands << command;
        output = onOutput;
        exit = onExit;
        return [this] { exit(-1); }; // a cancelled stream reports -1
    }
};

} // namespace

class TestPingTool : public QObject {
    Q_OBJECT
private slots:
    void presetsAndBadge()
    {
        ConnectionService connection;
        RecordingStreamer rec;
        // Passing &rec routes every PC-side run into the recording instead of a real connection.
        PingTool tool(connection, [] {}, &rec);
        tool.setDesktopAddress(QStringLiteral("192.168.1.20"));
        QCOMPARE(tool.target()->text(), QStringLiteral("192.168.1.20"));
        QCOMPARE(tool._presets(), (QStringList{"192.168.1.20", "1.1.1.1", "8.8.8.8", "192.168.1.1"}));
        QCOMPARE(tool.badgeText(), QStringLiteral("runs on Mobile"));
        // a target outside the phone's link runs on the PC; the command is only recorded
        tool.findChild<QPushButton *>(QStringLiteral("chip:8.8.8.8"))->click();
        QCOMPARE(tool.badgeText(), QStringLiteral("runs on PC"));
        QCOMPARE(rec.commands, QStringList{"ping 8.8.8.8"});
        QCOMPARE(tool.output(), QStringLiteral("ping 8.8.8.8 > runs on PC\n"));
        QVERIFY(tool.isRunning());
        // One line fed through the stored output callback lands in the tool's output verbatim.
        rec.output(QStringLiteral("64 bytes from 8.8.8.8\n"));
        tool._toggle(); // stop: the stream is cancelled
        QVERIFY(!tool.isRunning());
        // The log is the header line, the streamed text, then a blank line and the stop marker.
        QCOMPARE(tool.output(), QStringLiteral("ping 8.8.8.8 > runs on PC\n64 bytes from 8.8.8.8\n\n--- stopped ---\n"));
        // spaces around are trimmed for the comparison and the command
        tool.target()->setText(QStringLiteral("  192.168.1.20 "));
        QCOMPARE(tool.badgeText(), QStringLiteral("runs on Mobile"));
        tool.target()->setText(QStringLiteral(" 10.0.0.9 "));
        tool._start();
        QCOMPARE(rec.commands.last(), QStringLiteral("ping 10.0.0.9"));
        // A stream ending on its own reports its exit code: 2 gives "--- finished (exit 2) ---".
        rec.exit(2);
        QVERIFY(tool.output().endsWith(QStringLiteral("\n--- finished (exit 2) ---\n")));
    }

    // The guess replaces the last dotted part with 1; text with no dot, or a dot only at the
    // start, yields an empty guess.
    void gatewayGuess_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("guess");
        QTest::newRow("lan") << "192.168.1.20" << "192.168.1.1";
        QTest::newRow("gateway itself") << "10.0.0.1" << "10.0.0.1";
        QTest::newRow("no dot") << "studio" << "";
        QTest::newRow("leading dot only") << ".5" << "";
        QTest::newRow("empty") << "" << "";
    }
    void gatewayGuess()
    {
        QFETCH(QString, address);
        QFETCH(QString, guess);
        QCOMPARE(PingTool::_gatewayGuess(address), guess);
    }

    void noDesktopAddressOffersTwo()
    {
        ConnectionService connection;
        RecordingStreamer rec;
        PingTool tool(connection, [] {}, &rec);
        // With no desktop address there is no desktop entry and no gateway guess, so only the two
        // fixed addresses remain.
        QCOMPARE(tool._presets(), (QStringList{"1.1.1.1", "8.8.8.8"}));
        tool.target()->setText(QStringLiteral("127.0.0.1"));
        // Without a desktop address even loopback runs on the PC.
        QCOMPARE(tool.badgeText(), QStringLiteral("runs on PC"));
    }

    // The target travels inside a shell command: only names and addresses go.
    void badTargetsSendNothing_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("empty") << "   ";
        QTest::newRow("command after") << "1.1.1.1; touch /tmp/x";
        QTest::newRow("substitution") << "$(id)";
        QTest::newRow("option") << "-f";
        QTest::newRow("space inside") << "a b";
    }
    // Each row uses a fresh tool, so no earlier run or error carries over.
    void badTargetsSendNothing()
    {
        QFETCH(QString, target);
        ConnectionService connection;
        RecordingStreamer rec;
        PingTool tool(connection, [] {}, &rec);
        tool.target()->setText(target);
        tool._start();
        QVERIFY(!tool.isRunning());
        QVERIFY(rec.commands.isEmpty());
        // A refused target sets lastError and shows the same text in the placeholder label, and
        // nothing is recorded.
        QCOMPARE(tool.lastError(), std::optional<QString>(PingTool::badTargetText));
        QCOMPARE(tool.findChild<QLabel *>(QStringLiteral("pingPlaceholder"))->text(), PingTool::badTargetText);
        // a good target afterwards goes out
        tool.target()->setText(QStringLiteral("fe80::1"));
        tool._start();
        QCOMPARE(rec.commands, QStringList{"ping fe80::1"});
    }

    void mobileModeAgainstTheRealResponder()
    {
        QUdpSocket pick;
        // Binding to port 0 makes the system choose a free UDP port; the socket is closed so the
        // responder can take that port.
        QVERIFY(pick.bind(QHostAddress::LocalHost, 0));
        const quint16 port = pick.localPort();
        pick.close();
        DiscoveryService responder(port);
        responder.start([] { return true; });
        // The tool probes only after the responder has bound, or the first probes would go
        // unanswered.
        QTRY_VERIFY_WITH_TIMEOUT(responder.isBound(), 10000);
        ConnectionService connection;
        RecordingStreamer rec;
        PingTool tool(connection, [] {}, &rec);
        // The discovery port is set before the address, so the Mobile-mode probe goes to this
        // responder.
        tool.setDiscoveryPort(port);
        tool.setDesktopAddress(QStringLiteral("127.0.0.1"));
        QCOMPARE(tool.badgeText(), QStringLiteral("runs on Mobile"));
        tool._start();
        QTRY_VERIFY_WITH_TIMEOUT(tool.output().count(QStringLiteral("Reply from")) >= 2, 15000);
        tool._stop();
        QTRY_VERIFY_WITH_TIMEOUT(!tool.isRunning(), 10000);
        // A Mobile-side run sends nothing through the streamer.
        QVERIFY(rec.commands.isEmpty());
        const QStringList lines = tool.output().split(QLatin1Char('\n'));
        QCOMPARE(lines.first(), QStringLiteral("ping 127.0.0.1 > runs on Mobile"));
        static const QRegularExpression reply(QStringLiteral("^Reply from 127\\.0\\.0\\.1: time=\\d+ms$"));
        int replies = 0;
        for (const QString &l : lines)
            if (l.startsWith(QLatin1String("Reply from"))) {
                QVERIFY2(reply.match(l).hasMatch(), qPrintable(l));
                ++replies;
            }
        QVERIFY(replies >= 2);
        QVERIFY(tool.output().endsWith(QStringLiteral("\n--- stopped ---\n")));
    }

    // The desktop's own ping, run by the real command server, against loopback.
    void desktopSidePingOnLoopback()
    {
        // Port 0 for both lets the server choose free ports, read back through filePort() and
        // commandPort().
        FileTransferServer::Options so;
        so.filePort = 0;
        so.commandPort = 0;
        so.bindAddress = QHostAddress::LocalHost;
        FileTransferServer server(so);
        // An empty result from start() is taken as success.
        QVERIFY(QCoro::waitFor(server.start()).isEmpty());
        ConnectionService connection;
        PingTool tool(connection, [] {});
        FileTransferClient::Options o;
        o.host = QStringLiteral("127.0.0.1");
        o.filePort = server.filePort();
        o.commandPort = server.commandPort();
        tool.setClientOptions(o);
        tool.target()->setText(QStringLiteral("127.0.0.1"));
        QCOMPARE(tool.badgeText(), QStringLiteral("runs on PC"));
        tool._start();
        // The wait also ends if the run stops early, so the check below fails with the output in
        // its message.
        QTRY_VERIFY2_WITH_TIMEOUT(tool.output().count(QStringLiteral("from 127.0.0.1")) >= 2
                                      || !tool.isRunning(),
                                  qPrintable(tool.output()), 20000);
        QVERIFY2(tool.isRunning(), qPrintable(tool.output())); // runs on until stopped
        tool._stop();
        QTRY_VERIFY_WITH_TIMEOUT(!tool.isRunning(), 15000);
        QVERIFY2(tool.output().endsWith(QStringLiteral("\n--- stopped ---\n")), qPrintable(tool.output()));
    }
};

QTEST_MAIN(TestPingTool)
#include "tst_ping_tool.moc"
