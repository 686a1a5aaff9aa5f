#pragma once
// Hosts on one private bridge for end-to-end tests (scripts/netns-discovery.sh):
// <prefix>-desk 10.77.0.1, <prefix>-phone 10.77.0.2, <prefix>-intr 10.77.0.3.
// Needs root. Give every process its own prefix.

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <signal.h>
#include <sys/prctl.h>

namespace tw::test {

inline bool runNetnsScript(const QString &prefix, const QString &command, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TW_NETNS_PREFIX"), prefix);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral(TW_SOURCE_DIR "/scripts/netns-discovery.sh"), command});
    const bool finished = p.waitForFinished(30000);
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The namespaces exist for as long as this does.
struct Namespaces {
    QString prefix;
    bool ok = false;
    QString output;
    explicit Namespaces(QString prefix_) : prefix(std::move(prefix_)) { ok = runNetnsScript(prefix, QStringLiteral("up"), &output); }
    ~Namespaces() { runNetnsScript(prefix, QStringLiteral("down")); }
    QString ns(const QString &host) const { return prefix + QLatin1Char('-') + host; }
};

// A program running inside one namespace; it dies with the test process.
class NsProcess {
public:
    NsProcess(const QString &ns, const QString &program, const QStringList &args,
              const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(env);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_out += QString::fromUtf8(m_process.readAllStandardOutput()); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_err += QString::fromUtf8(m_process.readAllStandardError()); });
        m_process.start(QStringLiteral("ip"), QStringList{"netns", "exec", ns, program} + args);
    }
    ~NsProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // A polite end first, so that Xvfb removes its socket and lock file.
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    QString out() const { return m_out; }
    QString err() const { return m_err; }
    void write(const QByteArray &line) { m_process.write(line); }
    QProcess &process() { return m_process; }
    bool running() const { return m_process.state() != QProcess::NotRunning; }

private:
    QProcess m_process;
    QString m_out;
    QString m_err;
};

} // namespace tw::test
