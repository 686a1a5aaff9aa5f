// Cost of injecting one pointer move (datagram decode -> MouseController ->
// backend) and the rate the input server sustains with injection on.
//   tw_injection_bench loop COUNT xtest|none [predecoded]
//                                 decode + dispatch (or dispatch only) in a tight loop
//   tw_injection_bench serve COUNT RATE xtest|none
//                                 ServerService on loopback, a second process sends
// "none" is a backend that only counts, to separate our cost from X's.
#include "protocol/input_protocol.h"
#include "core/clock.h"
#include "desktop/data_usage.h"
#include "platform/injection/symbol_loader.h"
#include "platform/injection/xtest_injector.h"
#include "desktop/mouse_controller.h"
#include "desktop/server_service.h"
#include "paced_send.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tw;

namespace {

// This backend accepts every call and counts only moveTo. Buttons, scrolls and keys are dropped.
// open always succeeds, so the controller comes up initialized without X.
class CountingInjector final : public InputInjector {
public:
    long moves = 0;
    bool open(QString *) override { return true; }
    QString platformName() const override { return QStringLiteral("none"); }
    QString facilityName() const override { return QStringLiteral("counter"); }
    void moveTo(double, double) override { ++moves; }
    void button(PointerButton, bool, double, double) override {}
    void scrollVertical(int) override {}
    void scrollHorizontal(int) override {}
    void key(int, bool, quint64) override {}
};

// "xtest" selects the X injector, which loads its symbols at run time. Any other name, including a
// misspelling, quietly gives the counter.
std::unique_ptr<InputInjector> backend(const QString &name)
{
    if (name == QLatin1String("xtest"))
        return std::make_unique<XTestInjector>(std::make_unique<DlSymbolLoader>());
    return std::make_unique<CountingInjector>();
}

// Returns user plus system CPU time of the whole process in seconds, so any threads the backend
// uses are included.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Back and forth, so the pointer stays where it started.
QList<QByteArray> moveDatagrams()
{
    return {TWProtocol::movePacket(3.0, 2.0).toUtf8(), TWProtocol::movePacket(-3.0, -2.0).toUtf8()};
}

// Kept out of line so callgrind can count exactly these.
__attribute__((noinline)) void runLoop(MouseController &controller, const QList<QByteArray> &datagrams,
                                       int count)
{
    for (int i = 0; i < count; ++i) {
        // i & 1 alternates the two datagrams, so an even count leaves the pointer where it began.
        // A datagram that fails to decode is skipped without a dispatch.
        if (auto event = MouseEvent::decode(datagrams[i & 1]))
            controller.dispatch(*event);
    }
}

// The same without the decoding: controller and backend only.
__attribute__((noinline)) void runDispatch(MouseController &controller, const QList<MouseEvent> &events,
                                           int count)
{
    // The events are decoded once, outside the timing, so only dispatch and the backend are
    // measured.
    for (int i = 0; i < count; ++i)
        controller.dispatch(events[i & 1]);
}

// Waits up to 5 s for xdotool and keeps the first two space-separated fields of its output. If
// xdotool cannot run, the output and so the result are empty.
QString pointerLocation()
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 1);
}

int loop(int count, const QString &backendName, bool predecoded)
{
    // Returns 1 when the chosen backend fails to open.
    MouseController controller(backend(backendName));
    if (!controller.initialized())
        return 1;
    const auto datagrams = moveDatagrams();
    // Both datagrams come from movePacket, and the code dereferences their decoded results
    // directly.
    const QList<MouseEvent> events = {*MouseEvent::decode(datagrams[0]), *MouseEvent::decode(datagrams[1])};
    auto run = [&](int n) {
        if (predecoded)
            runDispatch(controller, events, n);
        else
            runLoop(controller, datagrams, n);
    };
    // A fixed starting point keeps the ±3/±2 moves inside the screen, so they never clamp at an
    // edge.
    controller.move(400, 300);
    run(1000); // warm up
    QElapsedTimer timer;
    const double cpu0 = cpuSeconds();
    timer.start();
    // Figures are elapsed time divided by count. For example, 200000 moves in 0.4 s gives 2 us per
    // move and 500000 moves/s.
    run(count);
    const qint64 clientNs = timer.nsecsElapsed();
    const double cpu = cpuSeconds() - cpu0;
    printf("%-27s %d moves: %.3f us per move (process CPU %.3f us), %.0f moves/s\n",
           qPrintable(QStringLiteral("%1 -> %2").arg(predecoded ? "dispatch" : "decode+dispatch", backendName)),
           count, clientNs / 1e3 / count, cpu * 1e6 / count, count / (clientNs / 1e9));
    if (backendName == QLatin1String("xtest")) {
        // Until the server has applied the last one (one xdotool round trip included).
        const QString where = pointerLocation();
        // This time includes the xdotool process start and its query, so it is an upper bound on
        // when X finished applying the moves.
        const qint64 drainedNs = timer.nsecsElapsed();
        printf("%27s pointer ends at %s; %.3f us per move until the server caught up\n", "",
               qPrintable(where), drainedNs / 1e3 / count);
    }
    return 0;
}

int sender(quint16 controlPort, quint16 eventPort, int count, int rate)
{
    QUdpSocket udp;
    udp.bind(QHostAddress::LocalHost, 0);
    const auto datagrams = moveDatagrams();
    // sendPaced sends count datagrams at up to rate per second, alternating the two moves, and
    // returns the seconds the sending took.
    const double seconds =
        bench::sendPaced(udp, eventPort, count, rate, [&datagrams](int i) -> const QByteArray & { return datagrams[i & 1]; });
    fprintf(stderr, "  sender: %d datagrams in %.3f s (%.0f/s offered)\n", count, seconds, count / seconds);
    return 0;
}

// Port 0 lets the OS choose the port. The listener closes when s is destroyed on return, leaving
// the port for ServerService to bind.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

int serve(QCoreApplication &app, int count, int rate, const QString &backendName)
{
    ServerService::Options o;
    o.controlPort = freePort();
    o.eventPort = freePort();
    o.bindAddress = QHostAddress::LocalHost;
    DataUsage usage(Clock::system());
    o.dataUsage = &usage;
    ServerService server(o);
    QCoro::waitFor(server.start());
    // Returns 1 when the server did not reach waitingForClient, for example when a port could not
    // be bound.
    if (server.state() != ServerState::waitingForClient)
        return 1;
    MouseController controller(backend(backendName));
    controller.move(400, 300);

    // The handshake from this process: the server checks the address only.
    QTcpSocket control;
    control.connectToHost(QHostAddress::LocalHost, o.controlPort);
    if (!control.waitForConnected(3000))
        return 2;
    control.write("TW_HELLO:1");
    // Events must be processed here so that the server can read the hello and change state. The
    // 100 ms limit only bounds each wait.
    while (server.state() != ServerState::clientConnected)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);

    int received = 0;
    QElapsedTimer sinceFirst;
    double cpuAtFirst = 0;
    qint64 lastNs = 0;
    // Timing and CPU start at the first published event, so the child's start-up is excluded.
    // lastNs is taken after each dispatch, so it ends at the last injected move.
    QObject::connect(&server, &ServerService::mouseEvent, &app, [&](const MouseEvent &e) {
        if (received++ == 0) {
            sinceFirst.start();
            cpuAtFirst = cpuSeconds();
        }
        controller.dispatch(e);
        lastNs = sinceFirst.nsecsElapsed();
    });

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The child is this same program in the "send" mode. Forwarded channels let its stderr summary
    // appear in this output.
    child.start(app.applicationFilePath(),
                {QStringLiteral("send"), QString::number(o.controlPort), QString::number(o.eventPort),
                 QString::number(count), QString::number(rate)});
    // After the sender exits, the loop runs another 500 ms for datagrams still queued, then quits.
    QObject::connect(&child, &QProcess::finished, &app,
                     [&] { QTimer::singleShot(500, &app, &QCoreApplication::quit); });
    app.exec();

    // This CPU span includes the 500 ms tail after the last event, in which the server is mostly
    // idle.
    const double cpu = cpuSeconds() - cpuAtFirst;
    const double seconds = lastNs / 1e9;
    printf("serve %-5s offered %d at %s: injected %d (%.2f%% lost)", qPrintable(backendName), count,
           rate > 0 ? qPrintable(QStringLiteral("%1/s").arg(rate)) : "full speed", received,
           100.0 * (count - received) / count);
    // At least two events are needed because lastNs is 0 after the first.
    if (received > 1)
        printf(", %.0f moves/s, server CPU %.2f us per move", received / seconds, cpu * 1e6 / received);
    printf("\n");
    server.dispose();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // All Qt log output is discarded so that only the result lines print.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("loop"))
        return loop(args.value(2, QStringLiteral("200000")).toInt(), args.value(3, QStringLiteral("xtest")),
                    args.value(4) == QLatin1String("predecoded"));
    if (mode == QLatin1String("serve"))
        return serve(app, args.value(2).toInt(), args.value(3).toInt(), args.value(4, QStringLiteral("xtest")));
    // "send" is the child started by serve and is left out of the usage line.
    if (mode == QLatin1String("send"))
        return sender(args.value(2).toUShort(), args.value(3).toUShort(), args.value(4).toInt(),
                      args.value(5).toInt());
    fprintf(stderr, "usage: %s loop COUNT xtest|none | serve COUNT RATE xtest|none\n", argv[0]);
    return 2;
}
