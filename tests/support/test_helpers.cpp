/*
 * Helpers for tests that run real programs: free ports, a private Xvfb whose display number the
 * server itself reports, running built programs to completion, and a handshake probe against a
 * desktop on loopback. Failures either abort the test program through qFatal or come back as empty
 * or false values.
 */
#include "test_helpers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

namespace tw::test {

quint16 freePort()
{
    // The system picks a free TCP port, which is kept only when UDP can bind the same number; both
    // sockets close on return, so another process may take it first. After 50 failed attempts the
    // whole test program aborts.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::AnyIPv4, 0))
            continue;
        const quint16 port = tcp.serverPort();
        QUdpSocket udp;
        if (udp.bind(QHostAddress::AnyIPv4, port))
            return port;
    }
    qFatal("no free port");
}

QList<quint16> freePorts(int n)
{
    QList<quint16> ports;
    // freePort can return a number seen before, so this loops until n distinct ports are
    // collected; n of zero or less gives an empty list.
    while (ports.size() < n) {
        const quint16 p = freePort();
        if (!ports.contains(p))
            ports.append(p);
    }
    return ports;
}

QString requireProgram(const QString &name)
{
    const QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        qFatal("required program '%s' is not installed (run scripts/install-deps.sh)", qPrintable(name));
    return path;
}

Xvfb::Xvfb(int width, int height)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        m_error = QStringLiteral("Xvfb is not installed (run scripts/install-deps.sh)");
        return;
    }
    // -displayfd lets the server pick a free display and tell us when it is
    // ready, so parallel tests never race for a number.
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setStandardErrorFile(QProcess::nullDevice());
    m_process->start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height)});
    QByteArray out;
    QDeadlineTimer deadline(15000);
    // With -displayfd 1 the server writes its display number and a newline to stdout once ready;
    // this reads in 100 ms slices for up to 15 s and stops early if the server exits.
    while (!out.contains('\n') && !deadline.hasExpired() && m_process->state() != QProcess::NotRunning) {
        m_process->waitForReadyRead(100);
        out += m_process->readAllStandardOutput();
    }
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (ok && m_process->state() == QProcess::Running) {
        m_display = QStringLiteral(":%1").arg(number);
        return;
    }
    m_error = QStringLiteral("could not start Xvfb (%1)").arg(QString::fromUtf8(out.trimmed()));
    // On failure the process is dropped, so isRunning is false, display() stays empty and the
    // destructor has nothing to stop.
    m_process->kill();
    m_process->waitForFinished(2000);
    m_process.reset();
}

Xvfb::~Xvfb()
{
    if (m_process) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
}

bool Xvfb::isRunning() const { return m_process && m_process->state() == QProcess::Running; }

QProcessEnvironment Xvfb::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // Without WAYLAND_DISPLAY and with xcb forced, a Qt child draws on this X display rather than
    // on the session the tests were started from.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return env;
}

QString runProgram(const QString &program, const QStringList &args, int timeoutMs,
                   const QProcessEnvironment &env, int *exitCode)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(timeoutMs);
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString builtProgram(const QString &name)
{
    return QDir(QStringLiteral(TW_BIN_DIR)).filePath(name);
}

QString shotsFolder()
{
    const QString folder = QDir::cleanPath(QStringLiteral(TW_BIN_DIR "/../shots"));
    QDir().mkpath(folder);
    return folder;
}

QByteArray helloReply(int timeoutMs, quint16 port)
{
    QDeadlineTimer deadline(timeoutMs);
    // The deadline is checked only between attempts, so one slow connect can carry the call up to
    // a second past timeoutMs.
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(1000)) {
            socket.write("TW_HELLO:x");
            QByteArray answer;
            // Reads until the reply holds a colon and at least 6 bytes, giving up once 3 s pass
            // with nothing new.
            while (!answer.contains(':') || answer.size() < 6) {
                if (!socket.waitForReadyRead(3000))
                    break;
                answer += socket.readAll();
            }
            // Let whatever else the server sends with the greeting arrive.
            socket.waitForReadyRead(200);
            answer += socket.readAll();
            socket.write("TW_BYE");
            socket.waitForBytesWritten(1000);
            return answer;
        }
        // Stays: the program is still starting; try again in a moment.
        QTest::qWait(100);
    }
    return {};
}

bool trustPhone(const QProcessEnvironment &env, const QString &address)
{
    int exitCode = -1;
    runProgram(builtProgram(QStringLiteral("tarnwick")), {QStringLiteral("--trust"), address}, 20000, env, &exitCode);
    return exitCode == 0;
}

bool postedEventsRan(int timeoutMs)
{
    // Shared so the flag outlives this call when qWaitFor times out before the queued lambda runs;
    // posted events run in order, so the lambda runs after everything posted earlier.
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [ran] { *ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([ran] { return *ran; }, timeoutMs);
}

} // namespace tw::test
