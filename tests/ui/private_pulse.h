#pragma once

// A private PulseAudio server for one test: its own runtime folder and
// socket, null sinks only, nothing of the machine's own sound touched.

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

namespace tw::test {

class PrivatePulse {
public:
    // sinks: the null sinks to create; the first is the default.
    explicit PrivatePulse(const QStringList &sinks)
    {
        const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (pulseaudio.isEmpty()) {
            m_error = QStringLiteral("pulseaudio is not installed (scripts/install-deps.sh)");
            return;
        }
        m_socket = m_dir.path() + QStringLiteral("/native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path() + QStringLiteral("/config"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("PULSE_SERVER"));
        QStringList args{QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr")};
        for (const QString &sink : sinks)
            // Each named after itself, so that their monitors differ by name too.
            args << QStringLiteral("-L")
                 << QStringLiteral("module-null-sink sink_name=%1 sink_properties=device.description=%1").arg(sink);
        args << QStringLiteral("-L") << QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + m_socket;
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(pulseaudio, args);
        if (!m_process.waitForStarted(5000)) {
            m_error = QStringLiteral("pulseaudio did not start: ") + m_process.errorString();
            return;
        }
        // Ready once pactl gets an answer on the socket.
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            if (QFileInfo::exists(m_socket) && pactl({QStringLiteral("info")}).contains("Server Name"))
                return;
            if (m_process.state() == QProcess::NotRunning)
                break;
            QTest::qWait(100); // stays: the daemon is starting; each look runs pactl
        }
        m_error = QStringLiteral("pulseaudio never answered: ") + QString::fromLocal8Bit(m_process.readAll());
    }
    ~PrivatePulse()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }
    bool isRunning() const { return m_error.isEmpty() && m_process.state() == QProcess::Running; }
    QString error() const { return m_error; }
    QString server() const { return QStringLiteral("unix:") + m_socket; }
    // The environment of a client of this server.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const
    {
        env.insert(QStringLiteral("PULSE_SERVER"), server());
        return env;
    }
    QByteArray pactl(const QStringList &args) const
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral("pactl"), args);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(1000);
            return {};
        }
        return p.readAllStandardOutput();
    }

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QProcess m_process;
    QString m_error;
};

} // namespace tw::test
