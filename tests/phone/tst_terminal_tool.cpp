// The terminal tool against the real command server on loopback, running
// real commands through /bin/sh.
#include "ui/phone/tools/terminal_tool.h"
#include "phone/connection_service.h"
#include "desktop/files/file_transfer_server.h"

#include <QLabel>
#include <QLineEdit>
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

    Fixture() : server(serverOptions())
    {
        started = QCoro::waitFor(server.start()).isEmpty();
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
};

QTEST_MAIN(TestTerminalTool)
#include "tst_terminal_tool.moc"
