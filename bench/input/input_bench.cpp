// Input server throughput and latency, plain (version 1) beside sealed
// (version 2) in the same run: a second process says hello and sends move
// datagrams over loopback; this process runs ServerService and counts what it
// publishes. Each move carries its send time in dx (CLOCK_MONOTONIC, shared by
// both processes, in microseconds modulo 90 ms: dx is bounded on the wire), so
// the time from send to publication is measured too.
//   tw_input_bench [count] [rate] [plain|sealed|both]   rate 0 = as fast as the sender can
#include "desktop/data_usage.h"
#include "desktop/server_service.h"
#include "paced_send.h"
#include "protocol/input_protocol.h"
#include "protocol/secure_control.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/pairing.h"
#include "security/sealed_datagram.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tw;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Send times travel in dx modulo 90000 us, so a latency of 90 ms or more is reported as its
// remainder.
constexpr qint64 kStampModulo = 90000;

// CLOCK_MONOTONIC is system-wide, so stamps taken in the sender process compare directly with
// readings here.
qint64 monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The sealed hello: TLS, then a hello that says the desktop is known; the
// bench's server admits every hello, so the answer is Ok with the session key.
std::optional<QByteArray> sealedHello(QSslSocket &control, quint16 port)
{
    // The identity is static, so it is generated once per process. The sender makes only one hello
    // per process anyway.
    static const Identity identity = Identity::generate(QStringLiteral("bench phone"));
    channel::configureClient(&control, identity);
    QObject::connect(&control, &QSslSocket::sslErrors, &control, [&control] { control.ignoreSslErrors(); });
    control.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!control.waitForEncrypted(5000))
        return std::nullopt;
    // The hello commits to a fresh nonce that is never revealed. That is enough here because the
    // bench server admits every hello.
    control.write(secure::encode(secure::Hello{QStringLiteral("bench"), true, pairing::commitment(pairing::newNonce())}));
    secure::LineReader reader;
    // The first complete message decides the result: Ok yields its session key and any other
    // message yields nullopt. Five seconds without data also gives nullopt.
    while (control.waitForReadyRead(5000)) {
        reader.feed(control.readAll());
        secure::Message message;
        QString error;
        if (reader.next(&message, &error) == secure::LineReader::Status::message) {
            if (const auto *ok = std::get_if<secure::Ok>(&message))
                return ok->sessionKey;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int sender(quint16 controlPort, quint16 eventPort, int count, int rate, bool sealedMode)
{
    QSslSocket control;
    std::optional<sealed::Sealer> sealer;
    // Exit codes: 3 when no session key or no hello reply arrives, 2 when the plain control
    // connection fails.
    if (sealedMode) {
        const std::optional<QByteArray> key = sealedHello(control, controlPort);
        if (!key)
            return 3;
        sealer.emplace(*key);
    } else {
        control.connectToHost(QHostAddress::LocalHost, controlPort);
        if (!control.waitForConnected(3000))
            return 2;
        control.write("TW_HELLO:1");
        if (!control.waitForReadyRead(3000))
            return 3;
        control.readAll();
    }
    QUdpSocket udp;
    udp.bind(QHostAddress::LocalHost, 0);
    const double seconds = bench::sendPaced(udp, eventPort, count, rate, [&](int) {
        // dx is the send time in us modulo 90000. For example, a monotonic 12,345,678,901,234 ns
        // gives 12,345,678,901 us and a stamp of 18,901. In sealed mode each plain packet is
        // sealed with the session key.
        const QByteArray plain = TWProtocol::movePacket(double(monotonicNs() / 1000 % kStampModulo), -0.5).toUtf8();
        return sealer ? sealer->seal(plain) : plain;
    });
    fprintf(stderr, "  sender: %d datagrams in %.3f s (%.0f/s offered)\n", count, seconds, count / seconds);
    QThread::msleep(300);
    // The bye matches the mode's control format: an encoded secure message or the plain text.
    control.write(sealedMode ? secure::encode(secure::Bye{}) : QByteArray("TW_BYE"));
    control.waitForBytesWritten(1000);
    return 0;
}

quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Every field stays 0 when the server fails to start. perSecond and cpuUs stay 0 unless more than
// one event was published.
struct Result {
    int received = 0;
    double perSecond = 0;
    double cpuUs = 0;
    double p50Us = 0;
    double p99Us = 0;
};

Result run(QCoreApplication &app, int count, int rate, bool sealedMode)
{
    // A single desktop identity serves both the plain run and the sealed run.
    static const Identity desk = Identity::generate(QStringLiteral("bench desk"));
    ServerService::Options o;
    o.controlPort = freePort();
    o.eventPort = freePort();
    o.bindAddress = QHostAddress::LocalHost;
    o.identity = &desk;
    ServerService server(o);
    QCoro::waitFor(server.start());
    Result result;
    if (server.state() != ServerState::waitingForClient) {
        fprintf(stderr, "server did not start: %s\n", qPrintable(server.errorMessage()));
        return result;
    }
    QElapsedTimer sinceFirst;
    double cpuAtFirst = 0;
    qint64 lastNs = 0;
    std::vector<double> latencyUs;
    // Reserving count slots keeps reallocation out of the timed slot.
    latencyUs.reserve(size_t(count));
    auto connection = QObject::connect(&server, &ServerService::mouseEvent, &app, [&](const MouseEvent &event) {
        const qint64 now = monotonicNs();
        if (result.received++ == 0) {
            sinceFirst.start();
            cpuAtFirst = cpuSeconds();
        }
        lastNs = sinceFirst.nsecsElapsed();
        if (event.kind() == MouseEvent::Kind::move) {
            const qint64 sent = qint64(event.motion().dx);
            // The stamp difference is folded into 0..89999 even when the modulo wraps between send
            // and receipt. For example, now 1,000,100 us and sent 10,050 give 990,050 mod 90000 =
            // 50 us. A sent stamp of 89,980 against now ≡ 30 gives 50 too.
            latencyUs.push_back(double(((now / 1000 - sent) % kStampModulo + kStampModulo) % kStampModulo));
        }
    });
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(app.applicationFilePath(),
                {QStringLiteral("--send"), QString::number(o.controlPort), QString::number(o.eventPort),
                 QString::number(count), QString::number(rate), sealedMode ? QStringLiteral("sealed") : QStringLiteral("plain")});
    QObject::connect(&child, &QProcess::finished, &app, [&] { QTimer::singleShot(500, &app, &QCoreApplication::quit); });
    app.exec();
    // The lambda captures locals by reference, so it is disconnected before they go out of scope.
    QObject::disconnect(connection);
    const double cpu = cpuSeconds() - cpuAtFirst;
    if (result.received > 1) {
        result.perSecond = result.received / (lastNs / 1e9);
        result.cpuUs = cpu * 1e6 / result.received;
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    if (!latencyUs.empty()) {
        // The median is the middle element. p99 takes index size*99/100, capped at the last
        // element. For example, 1000 samples use indices 500 and 990.
        result.p50Us = latencyUs[latencyUs.size() / 2];
        result.p99Us = latencyUs[std::min(latencyUs.size() - 1, latencyUs.size() * 99 / 100)];
    }
    printf("%-6s offered %d at %s: published %d (%.2f%% lost); %.0f datagrams/s; server CPU %.2f us each; "
           "send to publish p50 %.1f us, p99 %.1f us\n",
           sealedMode ? "sealed" : "plain", count,
           rate > 0 ? qPrintable(QStringLiteral("%1/s").arg(rate)) : "full speed", result.received,
           100.0 * (count - result.received) / count, result.perSecond, result.cpuUs, result.p50Us, result.p99Us);
    fflush(stdout);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // "--send" is the child mode that run() starts, with the ports, count, rate and "sealed" or
    // "plain".
    if (args.value(1) == QLatin1String("--send"))
        return sender(args.value(2).toUShort(), args.value(3).toUShort(), args.value(4).toInt(), args.value(5).toInt(),
                      args.value(6) == QLatin1String("sealed"));

    // The defaults are 100000 datagrams at 10000 per second, running both modes.
    const int count = args.value(1, QStringLiteral("100000")).toInt();
    const int rate = args.value(2, QStringLiteral("10000")).toInt();
    const QString mode = args.value(3, QStringLiteral("both"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    std::optional<Result> plain;
    std::optional<Result> sealedResult;
    // "sealed" skips the plain run and "plain" skips the sealed run. Any other word runs both,
    // plain first.
    if (mode != QLatin1String("sealed"))
        plain = run(app, count, rate, false);
    if (mode != QLatin1String("plain"))
        sealedResult = run(app, count, rate, true);
    // The comparison is printed only when both ran and the plain rate is positive, since it
    // divides by that rate.
    if (plain && sealedResult && plain->perSecond > 0) {
        printf("sealed/plain: %.2fx datagrams/s; p50 %+.1f us, p99 %+.1f us added\n",
               sealedResult->perSecond / plain->perSecond, sealedResult->p50Us - plain->p50Us,
               sealedResult->p99Us - plain->p99Us);
    }
    // The exit status is 4 when any run that took place published fewer events than were sent,
    // otherwise 0.
    const bool allIn = (!plain || plain->received == count) && (!sealedResult || sealedResult->received == count);
    return allIn ? 0 : 4;
}
