// The command shell and its keeper with real /bin/sh children: starting and
// ending never hold up the event loop, and nothing a command started
// outlives its ending.
#include "process_probe.h"
#include "core/posix.h"
#include "desktop/files/shell_process.h"
#include "platform/process_keeper/process_keeper.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace tw;
using namespace tw::test;

namespace {

// Reads the shell's output until it holds `lines` whole lines (or ends).
QList<QByteArray> readLines(ShellProcess &shell, int lines)
{
    QByteArray output;
    const auto enough = [&] {
        char buf[256];
        qint64 n;
        while ((n = shell.read(buf, sizeof buf)) > 0)
            output.append(buf, n);
        return output.count('\n') >= lines || shell.outputEnded();
    };
    if (!QTest::qWaitFor(enough, 15000))
        return {};
    return output.trimmed().split('\n');
}

// Reads the rest of the shell's output; true once it has ended.
bool readToEnd(ShellProcess &shell)
{
    return QTest::qWaitFor(
        [&] {
            char buf[256];
            while (shell.read(buf, sizeof buf) > 0) {
            }
            return shell.outputEnded();
        },
        15000);
}

// The pid after each "word " line.
QList<qint64> pidsOf(const QList<QByteArray> &lines)
{
    QList<qint64> pids;
    for (const QByteArray &line : lines) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 2)
            pids << words[1].toLongLong();
    }
    return pids;
}

} // namespace

class TestShellProcess : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        // Every test leaves nothing behind for us to reap.
        QTRY_COMPARE_WITH_TIMEOUT(zombieChildren(), QList<qint64>(), 15000);
    }

    // start() hands the shell to its keeper and returns; the shell's id is
    // only known once the keeper has said so, through the event loop.
    void startReturnsBeforeTheShellIsKnown()
    {
        ShellProcess shell;
        QSignalSpy finished(&shell, &ShellProcess::finished);
        QString error;
        QVERIFY2(shell.start(QStringLiteral("echo shell $$"), &error), qPrintable(error));
        QCOMPARE(shell.pid(), pid_t(-1));
        QVERIFY(!shell.hasExited());
        QTRY_VERIFY_WITH_TIMEOUT(shell.pid() > 0, 15000);
        const QList<QByteArray> lines = readLines(shell, 1);
        QCOMPARE(lines, QList<QByteArray>{"shell " + QByteArray::number(shell.pid())});
        // The exit is told once the output has ended.
        QVERIFY(readToEnd(shell));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
        QVERIFY(shell.hasExited());
        QCOMPARE(shell.exitCode(), 0);
    }

    void exitCodes_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("terminate");
        QTest::addColumn<int>("code");
        QTest::newRow("exit 3") << "echo ready; exit 3" << false << 3;
        QTest::newRow("killed by a signal") << "echo ready; kill -KILL $$" << false << -SIGKILL;
        QTest::newRow("ended by us") << "echo ready; exec sleep 300" << true << -SIGTERM;
    }
    void exitCodes()
    {
        QFETCH(QString, command);
        QFETCH(bool, terminate);
        QFETCH(int, code);
        ShellProcess shell;
        QSignalSpy exited(&shell, &ShellProcess::exited);
        QSignalSpy finished(&shell, &ShellProcess::finished);
        QString error;
        QVERIFY2(shell.start(command, &error), qPrintable(error));
        QCOMPARE(readLines(shell, 1), QList<QByteArray>{"ready"});
        if (terminate)
            shell.terminateGroup();
        else
            QVERIFY(readToEnd(shell));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
        QCOMPARE(exited.count(), 1);
        QCOMPARE(exited.first().first().toInt(), code);
        QCOMPARE(shell.exitCode(), code);
        QVERIFY(shell.isFinished());
    }

    // While a command that ignores the termination signal is being ended,
    // the loop keeps turning; once the grace time is over, the kill signal
    // reaches the shell and everything it started, also a daemon in a
    // session of its own, and the keeper is reaped.
    void endingLeavesTheLoopRunning_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("processes"); // "word pid" lines the command prints
        QTest::addColumn<bool>("shellExits");
        QTest::addColumn<bool>("terminateFirst");
        const QString stubborn = QStringLiteral(
            "trap '' TERM; sh -c 'trap \"\" TERM; echo child $$; exec sleep 300' & "
            "setsid sh -c 'trap \"\" TERM; echo daemon $$; exec sleep 300 >/dev/null 2>&1' & "
            "echo shell $$; cat");
        QTest::newRow("terminated, then destroyed") << stubborn << 3 << false << true;
        QTest::newRow("destroyed while running") << stubborn << 3 << false << false;
        QTest::newRow("destroyed after the shell left a daemon")
            << QStringLiteral("echo shell $$; "
                              "setsid sh -c 'trap \"\" TERM; echo daemon $$; exec sleep 300 >/dev/null 2>&1' &")
            << 2 << true << false;
    }
    void endingLeavesTheLoopRunning()
    {
        QFETCH(QString, command);
        QFETCH(int, processes);
        QFETCH(bool, shellExits);
        QFETCH(bool, terminateFirst);

        auto shell = std::make_unique<ShellProcess>();
        QString error;
        QVERIFY2(shell->start(command, &error), qPrintable(error));
        const QList<qint64> pids = pidsOf(readLines(*shell, processes));
        QCOMPARE(pids.size(), processes);
        for (qint64 pid : pids)
            QVERIFY(pid == shell->pid() ? shellExits || !processEnded(pid) : !processEnded(pid));
        if (shellExits) {
            QVERIFY(readToEnd(*shell));
            QTRY_VERIFY_WITH_TIMEOUT(shell->hasExited(), 15000);
            QCOMPARE(shell->exitCode(), 0);
            QVERIFY(!shell->isFinished());
        }

        // Counts the turns of the loop that find the command still there.
        int turnsWhileAlive = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&] {
            if (std::any_of(pids.begin(), pids.end(), [](qint64 pid) { return !processEnded(pid); }))
                ++turnsWhileAlive;
        });
        ticker.start();

        if (terminateFirst)
            shell->terminateGroup(ProcessKeeper::defaultGraceMs);
        shell.reset();

        QTRY_VERIFY_WITH_TIMEOUT(turnsWhileAlive >= 2, 15000);
        for (qint64 pid : pids)
            QTRY_VERIFY_WITH_TIMEOUT(processEnded(pid), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(zombieChildren(), QList<qint64>(), 15000);
    }

    // A program that cannot be started is told through the loop, and its
    // keeper is reaped all the same.
    void failedStartIsToldLater()
    {
        ProcessKeeper keeper;
        QSignalSpy started(&keeper, &ProcessKeeper::started);
        QSignalSpy failed(&keeper, &ProcessKeeper::startFailed);
        QSignalSpy exited(&keeper, &ProcessKeeper::exited);
        QSignalSpy finished(&keeper, &ProcessKeeper::finished);
        QString error;
        QVERIFY2(keeper.start("/nonexistent/tw-no-such-program", {"tw-no-such-program"}, {}, &error),
                 qPrintable(error));
        QCOMPARE(failed.count(), 0);
        QVERIFY(!keeper.isFinished());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
        QCOMPARE(started.count(), 0);
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), errnoText(ENOENT));
        QCOMPARE(exited.count(), 1);
        QCOMPARE(exited.first().first().toInt(), -1);
        QCOMPARE(keeper.pid(), pid_t(-1));
    }

    // Killing now does not wait for a grace time that was already given.
    void killCutsTheGraceShort()
    {
        ProcessKeeper keeper;
        QSignalSpy finished(&keeper, &ProcessKeeper::finished);
        QString error;
        QVERIFY2(keeper.start("/bin/sh", {"sh", "-c", "trap '' TERM; exec sleep 300"}, {}, &error),
                 qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(keeper.isStarted(), 15000);
        // A grace far longer than the wait below: only the kill ends it in time.
        keeper.terminate(600000);
        keeper.kill();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(keeper.exitCode(), -SIGKILL);
    }
};

QTEST_GUILESS_MAIN(TestShellProcess)
#include "tst_shell_process.moc"
