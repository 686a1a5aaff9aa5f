// Input server throughput: a second process sends move datagrams over
// loopback; this process runs ServerService and counts what it publishes.
//   tw_input_bench [count] [rate]     rate 0 = as fast as the sender can
#include "protocol/input_protocol.h"
#include "desktop/data_usage.h"
#include "desktop/server_service.h"
#include "paced_send.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>
#include <ctime>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tw;

static double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static int sender(quint16 controlPort, quint16 eventPort, int count, int rate)
{
    QTcpSocket control;
    control.connectToHost(QHostAddress::LocalHost, controlPort);
    if (!control.waitForConnected(3000))
        return 2;
    control.write("TW_HELLO:1");
    if (!control.waitForReadyRead(3000))
        return 3;
    control.readAll();
    QUdpSocket udp;
    udp.bind(QHostAddress::LocalHost, 0);
    const double seconds = bench::sendPaced(udp, eventPort, count, rate,
                                            [](int) { return TWProtocol::movePacket(1.25, -0.5).toUtf8(); });
    fprintf(stderr, "sender: %d datagrams in %.3f s (%.0f/s offered)\n", count, seconds, count / seconds);
    QThread::msleep(300);
    control.write("TW_BYE");
    control.waitForBytesWritten(1000);
    return 0;
}

static quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--send"))
        return sender(args.value(2).toUShort(), args.value(3).toUShort(), args.value(4).toInt(), args.value(5).toInt());

    const int count = args.value(1, QStringLiteral("100000")).toInt();
    const int rate = args.value(2, QStringLiteral("10000")).toInt();
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    ServerService::Options o;
    o.controlPort = freePort();
    o.eventPort = freePort();
    o.bindAddress = QHostAddress::LocalHost;
    ServerService server(o);
    QCoro::waitFor(server.start());
    if (server.state() != ServerState::waitingForClient) {
        fprintf(stderr, "server did not start: %s\n", qPrintable(server.errorMessage()));
        return 1;
    }

    int received = 0;
    QElapsedTimer sinceFirst;
    double cpuAtFirst = 0;
    qint64 lastNs = 0;
    QObject::connect(&server, &ServerService::mouseEvent, &app, [&](const MouseEvent &) {
        if (received++ == 0) {
            sinceFirst.start();
            cpuAtFirst = cpuSeconds();
        }
        lastNs = sinceFirst.nsecsElapsed();
    });

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(app.applicationFilePath(), {QStringLiteral("--send"), QString::number(o.controlPort),
                                            QString::number(o.eventPort), QString::number(count), QString::number(rate)});
    QObject::connect(&child, &QProcess::finished, &app, [&] { QTimer::singleShot(500, &app, &QCoreApplication::quit); });
    app.exec();

    const double cpu = cpuSeconds() - cpuAtFirst;
    const double seconds = lastNs / 1e9;
    printf("offered %d datagrams at %s: published %d (%.2f%% lost)\n", count,
           rate > 0 ? qPrintable(QStringLiteral("%1/s").arg(rate)) : "full speed", received,
           100.0 * (count - received) / count);
    if (received > 1)
        printf("  accepted and published: %.0f datagrams/s; server CPU %.2f us per datagram; largest batch %d over %llu read notifications\n",
               received / seconds, cpu * 1e6 / received, server.largestBatch(),
               (unsigned long long)server.readNotifications());
    return received == count ? 0 : 4;
}
