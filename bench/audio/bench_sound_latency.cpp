// Desktop-to-phone sound latency through the real parts: a click written into
// a private PulseAudio null sink (through pacat), captured from the sink's
// monitor by ffmpeg, served by the stream server and played by the phone's
// SoundService into a recording player. Prints "name: value" lines.
//   tw_bench_sound_latency lowlatency|quality SECONDS

#include "../../tests/ui/private_pulse.h"
#include "desktop/audio/audio_capture_service.h"
#include "platform/audio_pcm_player.h"
#include "phone/sound_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

QElapsedTimer g_clock;
double nowMs() { return g_clock.nsecsElapsed() / 1e6; }

constexpr int kRate = 48000;
constexpr int kClickSamples = kRate / 200; // 5 ms

double percentile(QList<double> v, double p)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const qsizetype i = std::min<qsizetype>(v.size() - 1, qsizetype(p / 100.0 * (v.size() - 1) + 0.5));
    return v[i];
}

struct OnsetDetector {
    qint16 last = 0;
    template<typename F>
    void scan(const qint16 *s, qsizetype n, F onOnset)
    {
        for (qsizetype i = 0; i < n; ++i) {
            if (s[i] > 10000 && last <= 10000)
                onOnset();
            last = s[i];
        }
    }
};

class ClickPlayer final : public PcmPlayer {
public:
    QList<double> onsets;
    OnsetDetector detector;
    QString setup(int, int) override { return {}; }
    QString setFeedThreshold(int) override { return {}; }
    QString setFeedCallback(std::function<void(int)>) override { return {}; }
    QString setLogLevelNone() override { return {}; }
    QString start() override { return {}; }
    QString feed(const QList<qint16> &samples) override
    {
        const double t = nowMs();
        detector.scan(samples.constData(), samples.size(), [&] { onsets << t; });
        return {};
    }
};

// The newest time in `times` not later than t, or -1.
double before(const QList<double> &times, double t, double window = 900)
{
    double best = -1;
    for (double x : times)
        if (x <= t && t - x < window)
            best = x;
    return best;
}

void report(const char *profile, const char *part, const QList<double> &v)
{
    printf("sound_latency.%s.%s.median_ms: %.1f\n", profile, part, percentile(v, 50));
    printf("sound_latency.%s.%s.p99_ms: %.1f\n", profile, part, percentile(v, 99));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_clock.start();
    const bool lowLatency = argc > 1 && QByteArray(argv[1]) == "lowlatency";
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    const char *profile = lowLatency ? "lowlatency" : "quality";

    tw::test::PrivatePulse pulse({"twbench"});
    if (!pulse.isRunning()) {
        fprintf(stderr, "%s\n", qPrintable(pulse.error()));
        return 1;
    }
    qputenv("PULSE_SERVER", pulse.server().toUtf8()); // ffmpeg inherits it

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();

    AudioCaptureService::Options co;
    co.port = port;
    auto capture = std::make_unique<AudioCaptureService>(co);
    capture->lowLatency = lowLatency;
    capture->selectedDeviceIndex = QStringLiteral("twbench.monitor");
    QList<double> served;
    OnsetDetector serverDetector;
    qint64 chunks = 0, chunkBytes = 0;
    QObject::connect(capture->streamServer(), &AudioStreamServer::audioChunk, [&](const QByteArray &chunk) {
        const double t = nowMs();
        ++chunks;
        chunkBytes += chunk.size();
        serverDetector.scan(reinterpret_cast<const qint16 *>(chunk.constData()), chunk.size() / 2,
                            [&] { served << t; });
    });
    QCoro::waitFor(capture->startCapturing());
    if (!capture->isRunning()) {
        fprintf(stderr, "capture did not start\n");
        return 1;
    }

    auto player = std::make_shared<ClickPlayer>();
    SoundService::Options so;
    so.port = port;
    so.player = player;
    SoundService phone(so);
    phone.onConnected(QStringLiteral("127.0.0.1"));

    // The desktop's own sound: pacat with a small buffer, fed in real time.
    QProcess pacat;
    pacat.setProcessEnvironment(pulse.environment());
    pacat.start(QStringLiteral("pacat"), {"--playback", "--raw", "--format=s16le", QString("--rate=%1").arg(kRate),
                                          "--channels=1", "--latency-msec=10", "--device=twbench",
                                          "--client-name=tw-bench-clicks"});
    if (!pacat.waitForStarted(5000)) {
        fprintf(stderr, "pacat did not start\n");
        return 1;
    }
    QList<double> written;
    qint64 samplesWritten = 0;
    const double startMs = nowMs();
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 due = qint64((nowMs() - startMs) * kRate / 1000.0);
        if (due <= samplesWritten)
            return;
        QByteArray block((due - samplesWritten) * 2, '\0');
        auto *s = reinterpret_cast<qint16 *>(block.data());
        for (qint64 i = samplesWritten; i < due; ++i) {
            const qint64 inSecond = i % kRate;
            if (inSecond == 0 && i > kRate) // one click a second, the first second left quiet
                written << nowMs();
            s[i - samplesWritten] = inSecond < kClickSamples ? qint16(26000) : qint16(0);
        }
        pacat.write(block);
        samplesWritten = due;
    });
    feeder.start(5);

    QEventLoop loop;
    QTimer::singleShot((seconds + 2) * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    feeder.stop();

    QList<double> total, captureSide, streamSide;
    for (double played : std::as_const(player->onsets)) {
        const double s = before(served, played);
        const double w = before(written, played);
        if (s < 0 || w < 0 || s < w)
            continue;
        total << played - w;
        captureSide << s - w;
        streamSide << played - s;
    }
    printf("sound_latency.%s.clicks: %lld of %lld\n", profile, qlonglong(total.size()), qlonglong(written.size()));
    printf("sound_latency.%s.phone_prebuffer_ms: %d\n", profile, phone.profileMs());
    report(profile, "total", total);
    report(profile, "sink_to_ffmpeg_output", captureSide);
    report(profile, "ffmpeg_output_to_player", streamSide);
    // How much audio ffmpeg hands over at once: half of it is waiting on average.
    printf("sound_latency.%s.ffmpeg_chunk_ms: %.1f\n", profile,
           chunks ? chunkBytes / double(chunks) / 32.0 : 0.0);
    printf("sound_latency.%s.target_ms: %d\n", profile, lowLatency ? 100 : 150);

    phone.onDisconnected();
    pacat.closeWriteChannel();
    pacat.kill();
    pacat.waitForFinished(2000);
    QCoro::waitFor(capture->stopCapturing());
    return 0;
}
