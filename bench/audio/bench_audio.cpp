// Audio streaming figures on loopback: added latency from ffmpeg's output to
// the phone's player, how stale a half-speed client's audio gets, and the
// CPU of fanning out to many clients. Prints plain "name: value" lines.

#include "desktop/audio/audio_capture_service.h"
#include "platform/audio_pcm_player.h"
#include "platform/capture/lavfi_test_source.h"
#include "phone/sound_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

QElapsedTimer g_clock;
double nowMs() { return g_clock.nsecsElapsed() / 1e6; }

// Binding to port 0 makes the kernel pick a free port. The server closes when s goes out of scope,
// which releases the port for the capture service to bind.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::AnyIPv4, 0);
    return s.serverPort();
}

// Runs the event loop for ms, idle when there is nothing to do.
void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template<typename T>
T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}
void run(QCoro::Task<> task) { QCoro::waitFor(std::move(task)); }

// Takes the nearest rank on a sorted copy: the index is p percent of the last index, rounded half
// up and clamped to the last element. For example, with 10 values, p=50 gives 4.5+0.5 → index 5
// and p=99 gives 8.91+0.5 → index 9, the maximum. An empty list gives 0.
double percentile(QList<double> v, double p)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const qsizetype i = std::min<qsizetype>(v.size() - 1, qsizetype(p / 100.0 * (v.size() - 1) + 0.5));
    return v[i];
}

// Returns the resident set size in KiB from Linux's /proc/self/status, or -1 when no VmRSS line is
// found.
long rssKiB()
{
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Sums user and system time of this process only; RUSAGE_SELF leaves out children such as
    // ffmpeg and curl.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Finds rising edges above a threshold in a sample stream fed in pieces.
struct OnsetDetector {
    // Holds the previous sample across calls, so an edge that falls between two chunks is still
    // found exactly once.
    qint16 last = 0;
    template<typename F>
    void scan(const qint16 *s, qsizetype n, F onOnset)
    {
        for (qsizetype i = 0; i < n; ++i) {
            // An onset is the first sample above 10000 after one at or below it. A click that
            // stays high for many samples counts once.
            if (s[i] > 10000 && last <= 10000)
                onOnset();
            last = s[i];
        }
    }
};

// The phone's player: notes when each click reaches it.
class ClickPlayer final : public PcmPlayer {
public:
    QList<double> onsetTimes;
    OnsetDetector detector;
    QString setup(int, int) override { return {}; }
    QString setFeedThreshold(int) override { return {}; }
    QString setFeedCallback(std::function<void(int)>) override { return {}; }
    QString setLogLevelNone() override { return {}; }
    QString start() override { return {}; }
    QString feed(const QList<qint16> &samples) override
    {
        // The whole chunk shares one time stamp, so every onset in it is dated to when feed was
        // called, not to its place in the chunk.
        const double t = nowMs();
        detector.scan(samples.constData(), samples.size(), [&] { onsetTimes << t; });
        return {};
    }
};

std::unique_ptr<AudioCaptureService> makeCapture(quint16 port, const QString &graph, bool lowLatency,
                                                 int sendBuffer = AudioStreamServer::defaultSendBufferBytes)
{
    AudioCaptureService::Options o;
    o.port = port;
    o.source = std::make_shared<LavfiTestSource>(graph);
    FfmpegSearch search;
    search.fixedPaths = {QStandardPaths::findExecutable("ffmpeg")};
    o.search = search;
    o.streamSendBufferBytes = sendBuffer;
    auto capture = std::make_unique<AudioCaptureService>(o);
    capture->lowLatency = lowLatency;
    return capture;
}

// Makes a 2 ms burst at 0.8 of full scale (about 26200, above the detector's 10000) at each whole
// second and silence otherwise, at 16 kHz in 320-sample frames. The backslashes escape commas for
// the filter graph.
const QString clickGraph = QStringLiteral("aevalsrc=exprs=if(lt(mod(t\\,1)\\,0.002)\\,0.8\\,0):s=16000:n=320");
// The sample value tells the second (modulo 60) it was made in.
const QString rampGraph = QStringLiteral("aevalsrc=exprs=mod(t\\,60)/30-1:s=16000:n=320");
// Undoes the ramp: -32768 maps to second 0 and 0 maps to second 30.
double rampSecond(qint16 s) { return (s / 32768.0 + 1.0) * 30.0; }

int latency(bool lowLatency, int seconds)
{
    const quint16 port = freePort();
    auto capture = makeCapture(port, clickGraph, lowLatency);
    QList<double> serverOnsets;
    OnsetDetector serverDetector;
    // The server-side tap dates each click when the stream server emits the chunk holding it.
    QObject::connect(capture->streamServer(), &AudioStreamServer::audioChunk, [&](const QByteArray &chunk) {
        const double t = nowMs();
        serverDetector.scan(reinterpret_cast<const qint16 *>(chunk.constData()), chunk.size() / 2,
                            [&] { serverOnsets << t; });
    });
    run(capture->startCapturing());
    if (!capture->process()) {
        fprintf(stderr, "capture did not start\n");
        return 1;
    }
    auto player = std::make_shared<ClickPlayer>();
    SoundService::Options o;
    o.port = port;
    o.player = player;
    SoundService phone(std::move(o));
    // The phone service connects to the given port on loopback itself, just as it would after
    // finding a desktop.
    phone.onConnected("127.0.0.1");
    spin(seconds * 1000);

    QList<double> latencies;
    // Each played click is paired with the latest server onset at or before it. Pairs 900 ms or
    // more apart are dropped, because clicks come a second apart. For example, played at 5012.4 ms
    // with server onsets at 4001.0 and 5003.1 gives 9.3 ms.
    for (double played : std::as_const(player->onsetTimes)) {
        double arrived = -1;
        for (double s : std::as_const(serverOnsets))
            if (s <= played)
                arrived = s;
        if (arrived >= 0 && played - arrived < 900)
            latencies << played - arrived;
    }
    const char *name = lowLatency ? "lowlatency" : "quality";
    printf("latency.%s.clicks: %lld\n", name, qlonglong(latencies.size()));
    printf("latency.%s.prebuffer_ms: %d\n", name, phone.profileMs());
    printf("latency.%s.median_ms: %.1f\n", name, percentile(latencies, 50));
    printf("latency.%s.p99_ms: %.1f\n", name, percentile(latencies, 99));
    printf("latency.%s.max_ms: %.1f\n", name, percentile(latencies, 100));
    // The target is the phone's prebuffer plus 30 ms.
    printf("latency.%s.target_ms: %d\n", name, phone.profileMs() + 30);
    phone.onDisconnected();
    run(capture->stopCapturing());
    return 0;
}

// A client that reads 16 000 bytes a second (half the stream's rate).
int slowClient(int seconds, int serverSendBuffer, int clientReceiveBuffer)
{
    const quint16 port = freePort();
    auto capture = makeCapture(port, rampGraph, false, serverSendBuffer);
    // For each chunk: the ramp's second at its end and when it arrived.
    QList<QPair<double, double>> arrivals;
    QObject::connect(capture->streamServer(), &AudioStreamServer::audioChunk, [&](const QByteArray &chunk) {
        const auto *s = reinterpret_cast<const qint16 *>(chunk.constData());
        // The ramp value at the chunk's last sample (index size/2-1) tells how far the source had
        // got when this chunk left the server.
        if (chunk.size() >= 2)
            arrivals << qMakePair(rampSecond(s[chunk.size() / 2 - 1]), nowMs());
    });
    run(capture->startCapturing());
    const long rssBefore = rssKiB();

    QTcpSocket client;
    // Once 4096 bytes are held, Qt stops draining the socket. Unread audio then backs up in the
    // kernel buffers and the server's per-client queue rather than in this process.
    client.setReadBufferSize(4096); // the reader, not Qt, decides the pace
    client.connectToHost(QHostAddress::LocalHost, port);
    client.waitForConnected(3000);
    // The receive buffer option is set after the connection exists; 0 leaves the system default.
    if (clientReceiveBuffer > 0)
        client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, clientReceiveBuffer);
    client.write("GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    bool headerDone = false;
    QByteArray header;
    QList<QPair<double, double>> staleness; // (elapsed s, staleness ms)
    qint64 maxPending = 0;
    const double start = nowMs();
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        // Records the largest queue the server held for any client at any tick.
        for (qint64 p : capture->streamServer()->pendingBytes())
            maxPending = std::max(maxPending, p);
        // 1600 bytes every 100 ms is 16000 bytes a second, while the stream makes 32000 bytes a
        // second of 16-bit 16 kHz mono.
        QByteArray got = client.read(1600); // 100 ms of 16 kHz mono per 100 ms tick = half rate
        // The HTTP response header comes first. Bytes gather until the blank line, and only what
        // follows it is treated as audio.
        if (!headerDone) {
            header += got;
            const qsizetype end = header.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            headerDone = true;
            got = header.mid(end + 4);
        }
        if (got.size() < 2)
            return;
        const auto *s = reinterpret_cast<const qint16 *>(got.constData());
        // Staleness is now minus the arrival time of the first server chunk whose ramp second
        // reached this one, within 2 ms. That is how long ago the audio being read left ffmpeg.
        const double second = rampSecond(s[got.size() / 2 - 1]);
        for (const auto &a : std::as_const(arrivals)) {
            if (a.first >= second - 0.002) {
                staleness << qMakePair((nowMs() - start) / 1000.0, nowMs() - a.second);
                break;
            }
        }
    });
    reader.start(100);
    spin(seconds * 1000);
    reader.stop();

    // A buffer size of 0 is written as "default" in the tag.
    const QString tag = QStringLiteral("slow.server_sndbuf_%1.client_rcvbuf_%2")
                            .arg(serverSendBuffer ? QString::number(serverSendBuffer) : QStringLiteral("default"),
                                 clientReceiveBuffer ? QString::number(clientReceiveBuffer) : QStringLiteral("default"));
    QList<double> values;
    for (const auto &p : std::as_const(staleness))
        values << p.second;
    QStringList curve;
    // For each 5-second mark, takes the first staleness sample at or after it (with 0.1 s slack).
    // A mark with no such sample is left out of the curve.
    for (int s = 5; s <= seconds; s += 5) {
        for (const auto &p : std::as_const(staleness))
            if (p.first >= s - 0.1) {
                curve << QStringLiteral("%1s=%2ms").arg(s).arg(qRound(p.second));
                break;
            }
    }
    printf("%s.staleness_curve: %s\n", qPrintable(tag), qPrintable(curve.join(' ')));
    printf("%s.staleness_max_ms: %.0f\n", qPrintable(tag), percentile(values, 100));
    // A client count of 1 means the slow reader is still being served.
    printf("%s.still_connected: %s\n", qPrintable(tag),
           capture->streamServer()->clientCount() == 1 ? "yes" : "no (dropped)");
    printf("%s.server_max_queue_bytes: %lld\n", qPrintable(tag), maxPending);
    printf("%s.rss_kib_before_after: %ld %ld\n", qPrintable(tag), rssBefore, rssKiB());
    run(capture->stopCapturing());
    return 0;
}

int fanOut(int clients, int seconds)
{
    const quint16 port = freePort();
    auto capture = makeCapture(port, LavfiTestSource::defaultGraph(), false);
    run(capture->startCapturing());
    QList<QProcess *> curls;
    for (int i = 0; i < clients; ++i) {
        auto *p = new QProcess;
        p->start("curl", {"-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time",
                          QString::number(seconds + 5), QString("http://127.0.0.1:%1/audio.pcm").arg(port)});
        curls << p;
    }
    // Waits up to 100 × 50 ms = 5 s for every curl to connect, then 500 ms more, so that
    // connection setup stays out of the measured window.
    for (int i = 0; i < 100 && capture->streamServer()->clientCount() < clients; ++i)
        spin(50);
    spin(500);
    const double cpu0 = cpuSeconds();
    const double t0 = nowMs();
    const qint64 bytes0 = capture->streamServer()->bytes();
    spin(seconds * 1000);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = (nowMs() - t0) / 1000.0;
    const qint64 captured = capture->streamServer()->bytes() - bytes0;
    printf("fanout.%d_clients.seconds: %.1f\n", clients, wall);
    printf("fanout.%d_clients.server_cpu_s: %.3f\n", clients, cpu);
    printf("fanout.%d_clients.server_cpu_percent_of_core: %.2f\n", clients, 100.0 * cpu / wall);
    // Multiplies the server's byte count over the window by the client count, which counts each
    // client as getting its own copy.
    printf("fanout.%d_clients.bytes_out_per_s: %.0f\n", clients, captured * double(clients) / wall);
    printf("fanout.%d_clients.still_connected: %d\n", clients, capture->streamServer()->clientCount());
    run(capture->stopCapturing());
    for (QProcess *p : curls) {
        // Each curl ends on its own after seconds+5. Any still running 3 s after stopCapturing is
        // killed before it is deleted.
        if (!p->waitForFinished(3000))
            p->kill();
        delete p;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Together with the handler below, which drops every Qt message, this keeps stdout to the
    // "name: value" lines.
    qSetMessagePattern(QString()); // keep service log lines off the figures
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // The clock must start before any mode runs, because every time stamp and duration comes from
    // it.
    g_clock.start();
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    // The first argument picks the profile, and the run lasts 30 seconds unless a second argument
    // is given.
    if (mode == "latency")
        return latency(args.value(1) == "lowlatency", args.value(2, "30").toInt());
    if (mode == "slow")
        return slowClient(args.value(1, "30").toInt(), args.value(2, "16384").toInt(), args.value(3, "0").toInt());
    if (mode == "fanout")
        return fanOut(args.value(1, "10").toInt(), args.value(2, "60").toInt());
    fprintf(stderr, "usage: tw_bench_audio latency quality|lowlatency SECONDS | slow SECONDS SNDBUF RCVBUF | "
                    "fanout CLIENTS SECONDS\n");
    return 2;
}
