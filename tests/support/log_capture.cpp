/*
 * Routes Qt messages into one process-wide list while any LogCapture exists. The first capture
 * installs handler and clears the list, nested captures share it, and the last to go restores the
 * previous handler. Every instance reads and clears the same lines.
 */
#include "log_capture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>
#include <cstdio>

namespace tw::test {

namespace {
QStringList g_lines;
int g_depth = 0;
QtMessageHandler g_previous = nullptr;
bool g_verbose = false;

void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    g_lines.append(msg);
    if (g_verbose || type >= QtCriticalMsg) {
        const QByteArray b = msg.toLocal8Bit();
        fprintf(stderr, "%s\n", b.constData());
    }
    // Only fatal messages reach the previous handler, so it can still end the program; all others
    // stop here.
    if (type == QtFatalMsg && g_previous)
        g_previous(type, ctx, msg);
}
} // namespace

LogCapture::LogCapture()
{
    if (g_depth++ == 0) {
        g_verbose = qEnvironmentVariableIsSet("TW_TEST_VERBOSE");
        g_lines.clear();
        g_previous = qInstallMessageHandler(handler);
    }
}

LogCapture::~LogCapture()
{
    if (--g_depth == 0)
        qInstallMessageHandler(g_previous);
}

QStringList LogCapture::lines() const { return g_lines; }
void LogCapture::clear() { g_lines.clear(); }

QStringList LogCapture::matching(const QString &text) const
{
    QStringList out;
    for (const QString &l : g_lines)
        if (l.contains(text))
            out.append(l);
    return out;
}

bool LogCapture::waitFor(const QString &text, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    while (!contains(text)) {
        if (deadline.hasExpired())
            return false;
        // Events run for up to 20 ms per round, then a 2 ms sleep; the deadline is checked only
        // between rounds.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QString LogCapture::stripTime(const QString &line)
{
    static const QRegularExpression re(QStringLiteral(R"(^\[TW-[A-Z-]+ \d\d:\d\d:\d\d\.\d\d\d\] )"));
    QString out = line;
    out.remove(re);
    return out;
}

} // namespace tw::test
