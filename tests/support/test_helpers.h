#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace tw::test {

// A port that was free a moment ago on 127.0.0.1 (TCP and UDP both).
quint16 freePort();
// n distinct such ports.
QList<quint16> freePorts(int n);

// Fails the calling test with a clear message when a program is missing.
QString requireProgram(const QString &name);

// A private X server: Xvfb :N -noreset, on a free display number.
class Xvfb {
public:
    Xvfb(int width = 1280, int height = 800);
    ~Xvfb();
    bool isRunning() const;
    QString display() const { return m_display; } // ":N"
    QString error() const { return m_error; }
    // Environment for a child that should use this display.
    QProcessEnvironment environment() const;

private:
    std::unique_ptr<QProcess> m_process;
    QString m_display;
    QString m_error;
};

// Runs a program to completion (up to timeoutMs) and returns its stdout.
QString runProgram(const QString &program, const QStringList &args, int timeoutMs = 10000,
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                   int *exitCode = nullptr);

// Says "TW_HELLO:x" to a desktop on 127.0.0.1 (retrying until it listens,
// up to timeoutMs) and returns its whole greeting; says goodbye after it.
// Empty when nothing answered.
QByteArray helloReply(int timeoutMs, quint16 port = 52001);

// Runs the event loop until every event posted before the call has run: the
// sentinel for signals and calls delivered later through the loop.
bool postedEventsRan(int timeoutMs = 5000);

// The built program next to the tests (set by CMake as TW_BIN_DIR).
QString builtProgram(const QString &name);

// Where the tests leave screenshots to look at: shots/ in the build folder,
// made when missing.
QString shotsFolder();

// Runs `tarnwick --trust address` with the environment the desktop program
// will get (its settings folder), so that phone is admitted without being
// asked about. True when it succeeded.
bool trustPhone(const QProcessEnvironment &env, const QString &address);

} // namespace tw::test
