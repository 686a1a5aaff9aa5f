// The terminal tool against the real command server on loopback, running
// real commands through /bin/sh.
#include "ui/phone/tools/terminal_tool.h"
#include "phone/connection_service.h"
#include "desktop/files/file_transfer_server.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

struct Fixture {
    FileTransferServer server;
    ConnectionService connection;
    std::unique_ptr<TerminalTool> tool;

    static FileTransferServer::Options serverOptions()
    {
        FileTransferServer::Options o;
        o.filePort = 0;
        o.commandPort = 0;
        o.bindAddress = QHostAddress::LocalHost;
        return o;
    }

    explicit Fixture(const QString &platform = QStringLiteral("linux")) : server(serverOptions())
    {
        started = QCoro::waitFor(server.start()).isEmpty();
        connection.setServerPlatform(platform);
        tool = std::make_unique<TerminalTool>(connection, [] {});
        FileTransferClient::Options o;
        o.host = QStringLiteral("127.0.0.1");
        o.filePort = server.filePort();
        o.commandPort = server.commandPort();
        tool->setClientOptions(o);
    }

    // Runs and waits for the command to finish.
    void run(const QString &command)
    {
        tool->_run(command);
        QTRY_VERIFY_WITH_TIMEOUT(!tool->isRunning(), 15000);
    }
    bool started = false;
};

} // namespace

class TestTerminalTool : public QObject {
    Q_OBJECT
private slots:
    void transcriptFormat()
    {
        Fixture f;
        QVERIFY(f.started);
        QProcess who;
        who.start(QStringLiteral("whoami"));
        QVERIFY(who.waitForFinished(10000));
        const QString user = QString::fromLocal8Bit(who.readAllStandardOutput()).trimmed();
        f.run(QStringLiteral("  whoami "));
        QCOMPARE(f.tool->output(), QStringLiteral("> whoami\n%1\n--- exit 0 ---\n").arg(user));
        // no output: the exit line follows at once; a blank line parts commands
        f.run(QStringLiteral("true"));
        // output without a trailing line feed gets one; a failing command shows its code
        f.run(QStringLiteral("printf abc; exit 3"));
        QCOMPARE(f.tool->output(), QStringLiteral("> whoami\n%1\n--- exit 0 ---\n"
                                                  "\n> true\n--- exit 0 ---\n"
                                                  "\n> printf abc; exit 3\nabc\n--- exit 3 ---\n")
                                       .arg(user));
        QVERIFY(f.tool->input()->text().isEmpty());
        QVERIFY(f.tool->input()->isEnabled());
    }

    void blankAndBusyRunsNothing()
    {
        Fixture f;
        f.tool->_run(QStringLiteral("   "));
        QVERIFY(!f.tool->isRunning());
        QVERIFY(f.tool->output().isEmpty());
        f.tool->_run(QStringLiteral("sleep 1; echo first"));
        QVERIFY(f.tool->isRunning());
        QVERIFY(!f.tool->input()->isEnabled());
        for (auto *chip : f.tool->findChildren<QPushButton *>(QStringLiteral("presetChip")))
            QVERIFY(!chip->isEnabled());
        f.tool->_run(QStringLiteral("echo second"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.tool->isRunning(), 15000);
        QCOMPARE(f.tool->output(), QStringLiteral("> sleep 1; echo first\nfirst\n--- exit 0 ---\n"));
        QCOMPARE(f.tool->history(), QStringList{"sleep 1; echo first"});
    }

    void historyKeepsFifteenWithoutDuplicates()
    {
        Fixture f;
        f.run(QStringLiteral("echo 0"));
        f.run(QStringLiteral("echo 1"));
        f.run(QStringLiteral("echo 0")); // already there: keeps its place
        QCOMPARE(f.tool->history(), (QStringList{"echo 1", "echo 0"}));
        for (int i = 1; i <= 15; ++i)
            f.run(QStringLiteral("echo %1").arg(i + 1));
        QCOMPARE(f.tool->history().size(), 15);
        QCOMPARE(f.tool->history().first(), QStringLiteral("echo 16"));
        QVERIFY(!f.tool->history().contains(QStringLiteral("echo 0")));
        QVERIFY(!f.tool->history().contains(QStringLiteral("echo 1")));
        QCOMPARE(f.tool->findChildren<QPushButton *>(QStringLiteral("historyChip")).size(), 15);
    }

    // A desktop that is gone: the failure is in the transcript, and after
    // clearing its message is what the empty output area shows.
    void failureThenClear()
    {
        Fixture f;
        FileTransferClient::Options o;
        o.host = QStringLiteral("127.0.0.1");
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        o.commandPort = closed.serverPort();
        closed.close(); // nobody listens there now
        f.tool->setClientOptions(o);
        f.run(QStringLiteral("whoami"));
        QVERIFY(f.tool->lastError());
        QCOMPARE(f.tool->output(), QStringLiteral("> whoami\n--- error: %1 ---\n").arg(*f.tool->lastError()));
        f.tool->clearOutput();
        QVERIFY(f.tool->output().isEmpty());
        QCOMPARE(f.tool->findChild<QLabel *>(QStringLiteral("terminalPlaceholder"))->text(), *f.tool->lastError());
        QCOMPARE(f.tool->history(), QStringList{"whoami"});
    }

    // Output shows while the command runs; Stop, or closing the tool, ends
    // the command on the desktop.
    void streamsAndEnds_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("stop") << false;
        QTest::newRow("close the tool") << true;
    }
    void streamsAndEnds()
    {
        QFETCH(bool, close);
        Fixture f;
        QVERIFY(f.started);
        // (a line feed that may start the end marker waits for what follows it)
        f.tool->_run(QStringLiteral("echo $$; echo begun; exec sleep 120"));
        QPushButton *stop = f.tool->findChild<QPushButton *>(QStringLiteral("stopButton"));
        QVERIFY(stop->isVisibleTo(f.tool.get()));
        QVERIFY(!f.tool->findChild<QPushButton *>(QStringLiteral("runButton"))->isVisibleTo(f.tool.get()));
        QTRY_VERIFY_WITH_TIMEOUT(f.tool->output().endsWith(QStringLiteral("\nbegun")), 15000);
        QVERIFY(f.tool->isRunning());
        bool number = false;
        const int pid = f.tool->output().section(QLatin1Char('\n'), 1, 1).toInt(&number);
        QVERIFY2(number && pid > 0, qPrintable(f.tool->output()));
        const QString proc = QStringLiteral("/proc/%1").arg(pid);
        QVERIFY(QFileInfo::exists(proc));
        QCOMPARE(f.tool->findChild<QPlainTextEdit *>(QStringLiteral("terminalOutput"))->toPlainText(),
                 f.tool->output());
        if (close) {
            f.tool.reset();
        } else {
            stop->click();
            QTRY_VERIFY_WITH_TIMEOUT(!f.tool->isRunning(), 15000);
            QCOMPARE(f.tool->output(),
                     QStringLiteral("> echo $$; echo begun; exec sleep 120\n%1\nbegun\n--- stopped ---\n").arg(pid));
            QVERIFY(f.tool->input()->isEnabled());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(proc), 15000);
        if (!close) {
            f.run(QStringLiteral("echo again")); // and the tool runs the next one
            QVERIFY(f.tool->output().endsWith(QStringLiteral("\n> echo again\nagain\n--- exit 0 ---\n")));
        }
    }

    // Megabytes of output keep only the last lines, whole, in the
    // transcript and on screen.
    void transcriptIsBounded()
    {
        Fixture f;
        QVERIFY(f.started);
        f.run(QStringLiteral("yes $(printf '%099d' 0) | head -n 30000"));
        const QString out = f.tool->output();
        QVERIFY2(out.size() <= TerminalTool::maxTranscriptChars, qPrintable(QString::number(out.size())));
        QVERIFY(out.size() >= TerminalTool::trimmedChars / 2);
        QVERIFY(out.endsWith(QStringLiteral("\n--- exit 0 ---\n")));
        QStringList lines = out.split(QLatin1Char('\n'));
        QCOMPARE(lines.takeLast(), QString());
        QCOMPARE(lines.takeLast(), QStringLiteral("--- exit 0 ---"));
        for (const QString &line : lines)
            QCOMPARE(line, QString(99, QLatin1Char('0')));
        QCOMPARE(f.tool->findChild<QPlainTextEdit *>(QStringLiteral("terminalOutput"))->toPlainText(), out);
    }

    // The chips are the commands of the desktop's own system.
    void presetsFollowThePlatform_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("windows");
        QTest::newRow("windows") << "windows" << "ipconfig" << true;
        QTest::newRow("linux") << "linux" << "ip addr" << false;
        QTest::newRow("macos") << "macos" << "ifconfig" << false;
        QTest::newRow("unknown") << "unknown" << "ip addr" << false;
    }
    void presetsFollowThePlatform()
    {
        QFETCH(QString, platform);
        QFETCH(QString, first);
        QFETCH(bool, windows);
        Fixture f(platform);
        QStringList chips;
        for (auto *chip : f.tool->findChildren<QPushButton *>(QStringLiteral("presetChip")))
            chips << chip->text();
        QCOMPARE(chips, TerminalTool::presetsFor(platform));
        QCOMPARE(chips.size(), 9);
        QCOMPARE(chips.first(), first);
        QCOMPARE(chips.contains(QStringLiteral("systeminfo")), windows);
        QCOMPARE(chips.contains(QStringLiteral("uname -a")), !windows);
        QCOMPARE(f.tool->input()->placeholderText(), QStringLiteral("Command  (e.g. %1)").arg(first));
        if (windows || platform == QStringLiteral("macos"))
            return;
        // every chip for this (Linux) desktop runs here
        for (const QString &command : chips) {
            f.run(command);
            QVERIFY2(!f.tool->output().contains(QStringLiteral("not found")), qPrintable(command));
        }
    }
};

QTEST_MAIN(TestTerminalTool)
#include "tst_terminal_tool.moc"
