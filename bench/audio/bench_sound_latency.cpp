// Desktop-to-phone sound latency through the real parts, click to ear: a
// click written into the desktop's private PulseAudio null sink (through
// pacat), captured from the sink's monitor by ffmpeg, served by the stream
// server, played by the phone's SoundService through the program's QAudioSink
// player into a second private PulseAudio (the phone's), and heard on that
// sink's monitor with parec. The click's own moment is when the desktop's
// sink plays it, heard the same way on the desktop sink's monitor, so the
// writer's lag (pacat under load) is not counted. Under the clicks runs a
// quiet 1 kHz tone, so a stretch of silence is a dropout. Prints
// "name: value" lines, one set per minute and one for the whole run.
//   tw_bench_sound_latency lowlatency|quality SECONDS

#include "../../tests/ui/private_pulse.h"
#include "desktop/audio/audio_capture_service.h"
#include "click_player.h"
#include "platform/audio_pcm_player.h"
#include "platform/audio_qt_pcm_player.h"
#include "phone/sound_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::bench;

namespace {

constexpr int kRate = 48000;
constexpr int kClickSamples = kRate / 200; // 5 ms
constexpr double kToneHz = 1000;
constexpr int kToneAmplitude = 3000;
// The heard stream is looked at in 2 ms windows; a window whose loudest
// sample stays under this is silent.
constexpr int kWindow = kRate / 500;
constexpr int kSilence = 600;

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

// The program's player, with a note of when each click is handed to it.
class TappedPlayer final : public PcmPlayer {
public:
    explicit TappedPlayer(std::shared_ptr<QtPcmPlayer> inner) : m_inner(std::move(inner)) {}
    QList<double> onsets;
    OnsetDetector detector;
    QString setup(int rate, int channels) override { return m_inner->setup(rate, channels); }
    QString setFeedThreshold(int frames) override { return m_inner->setFeedThreshold(frames); }
    QString setFeedCallback(std::function<void(int)> cb) override { return m_inner->setFeedCallback(std::move(cb)); }
    QString setLogLevelNone() override { return m_inner->setLogLevelNone(); }
    QString start() override { return m_inner->start(); }
    QString setTargetLatencyMs(int ms) override { return m_inner->setTargetLatencyMs(ms); }
    qint64 queuedFrames() const override { return m_inner->queuedFrames(); }
    QString feed(const QList<qint16> &samples) override
    {
        const double t = nowMs();
        detector.scan(samples.constData(), samples.size(), [&] { onsets << t; });
        return m_inner->feed(samples);
    }
    QtPcmPlayer &inner() { return *m_inner; }

private:
    std::shared_ptr<QtPcmPlayer> m_inner;
};

// What parec hears on the phone's sink: click onsets (time stamped by their
// place in the read) and silent stretches.
struct Ear {
    QList<double> onsets;
    QList<double> dropouts; // start times
    double silentMs = 0;
    bool heardAnything = false;
    qint16 last = 0;
    int windowFill = 0;
    int windowPeak = 0;
    int silentWindows = 0;

    void take(const QByteArray &bytes, double readMs)
    {
        const auto *s = reinterpret_cast<const qint16 *>(bytes.constData());
        const qsizetype n = bytes.size() / 2;
        for (qsizetype i = 0; i < n; ++i) {
            const double t = readMs - double(n - 1 - i) * 1000.0 / kRate;
            if (s[i] > 10000 && last <= 10000)
                onsets << t;
            last = s[i];
            windowPeak = std::max(windowPeak, std::abs(int(s[i])));
            if (++windowFill < kWindow)
                continue;
            const bool silent = windowPeak < kSilence;
            if (!silent)
                heardAnything = true;
            if (silent && heardAnything) {
                // Two silent windows in a row (4 ms) make a dropout.
                if (++silentWindows == 2)
                    dropouts << t;
                if (silentWindows >= 2)
                    silentMs += silentWindows == 2 ? 4.0 : 2.0;
            } else {
                silentWindows = 0;
            }
            windowFill = 0;
            windowPeak = 0;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::benchClock.start();
    const bool lowLatency = argc > 1 && QByteArray(argv[1]) == "lowlatency";
    const int seconds = argc > 2 ? atoi(argv[2]) : 20;
    const char *profile = lowLatency ? "lowlatency" : "quality";

    tw::test::PrivatePulse desktopPulse({"twbench"});
    tw::test::PrivatePulse phonePulse({"twphone"});
    for (const auto *pulse : {&desktopPulse, &phonePulse}) {
        if (!pulse->isRunning()) {
            fprintf(stderr, "%s\n", qPrintable(pulse->error()));
            return 1;
        }
    }
    // The phone's player opens its audio connection now, to the phone's
    // server; ffmpeg, started later, inherits the desktop's.
    qputenv("PULSE_SERVER", phonePulse.server().toUtf8());
    auto qtPlayer = std::make_shared<QtPcmPlayer>();
    // Started once, so that the audio connection is made now.
    if (QString error = qtPlayer->setup(16000, 1); !error.isEmpty() || !(error = qtPlayer->start()).isEmpty()) {
        fprintf(stderr, "phone player: %s\n", qPrintable(error));
        return 1;
    }
    qputenv("PULSE_SERVER", desktopPulse.server().toUtf8());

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

    auto player = std::make_shared<TappedPlayer>(qtPlayer);
    SoundService::Options so;
    so.port = port;
    so.player = player;
    SoundService phone(so);
    phone.onConnected(QStringLiteral("127.0.0.1"));

    // The two ears: the desktop's sink and the phone's.
    Ear ear, desktopEar;
    QProcess parec, desktopParec;
    QByteArray carry, desktopCarry;
    const auto listen = [](QProcess &p, Ear &e, QByteArray &c, const tw::test::PrivatePulse &pulse, const char *sink) {
        p.setProcessEnvironment(pulse.environment());
        QObject::connect(&p, &QProcess::readyReadStandardOutput, [&p, &e, &c] {
            c += p.readAllStandardOutput();
            const qsizetype whole = c.size() - c.size() % 2;
            e.take(c.left(whole), nowMs());
            c.remove(0, whole);
        });
        p.start(QStringLiteral("parec"), {"--raw", "--format=s16le", QString("--rate=%1").arg(kRate), "--channels=1",
                                          "--latency-msec=5", QString("--device=%1.monitor").arg(sink),
                                          "--client-name=tw-bench-ear"});
    };
    listen(parec, ear, carry, phonePulse, "twphone");
    listen(desktopParec, desktopEar, desktopCarry, desktopPulse, "twbench");

    // The desktop's own sound: pacat with a small buffer, fed in real time.
    QProcess pacat;
    pacat.setProcessEnvironment(desktopPulse.environment());
    pacat.start(QStringLiteral("pacat"), {"--playback", "--raw", "--format=s16le", QString("--rate=%1").arg(kRate),
                                          "--channels=1", "--latency-msec=10", "--device=twbench",
                                          "--client-name=tw-bench-clicks"});
    if (!pacat.waitForStarted(5000) || !parec.waitForStarted(5000) || !desktopParec.waitForStarted(5000)) {
        fprintf(stderr, "pacat or parec did not start\n");
        return 1;
    }
    QList<double> written;
    qint64 samplesWritten = 0;
    qint64 writerSkips = 0;
    const double startMs = nowMs();
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 due = qint64((nowMs() - startMs) * kRate / 1000.0);
        if (due <= samplesWritten)
            return;
        // A writer that lags (pacat starved on a loaded machine) skips ahead
        // instead of queueing: the desktop's sound stays live.
        if (pacat.bytesToWrite() > kRate * 2 / 10) {
            ++writerSkips;
            samplesWritten = due;
            return;
        }
        QByteArray block((due - samplesWritten) * 2, '\0');
        auto *s = reinterpret_cast<qint16 *>(block.data());
        for (qint64 i = samplesWritten; i < due; ++i) {
            const qint64 inSecond = i % kRate;
            if (inSecond == 0 && i > kRate) // one click a second, the first second without
                written << nowMs();
            const double tone = kToneAmplitude * std::sin(2 * M_PI * kToneHz * double(i) / kRate);
            s[i - samplesWritten] = inSecond < kClickSamples && i > kRate ? qint16(26000) : qint16(std::lround(tone));
        }
        pacat.write(block);
        samplesWritten = due;
    });
    feeder.start(5);

    // Once a second: what the phone holds.
    QList<double> backlogMs;
    double pacatQueueMaxMs = 0; // written to pacat and not yet taken by it
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        backlogMs << double(phone.backlogBytes()) / 32.0;
        pacatQueueMaxMs = std::max(pacatQueueMaxMs, double(pacat.bytesToWrite()) / (kRate * 2 / 1000));
    });
    sampler.start(1000);

    QEventLoop loop;
    QTimer::singleShot((seconds + 2) * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    feeder.stop();
    sampler.stop();

    struct Click {
        double at, total, toServer, toPlayer;
    };
    QList<Click> clicks;
    for (double heard : std::as_const(ear.onsets)) {
        const double w = before(desktopEar.onsets, heard);
        if (w < 0)
            continue;
        const double s = before(served, heard);
        const double p = before(player->onsets, heard);
        clicks.append({w - startMs, heard - w, s >= w ? s - w : -1, p >= w ? p - w : -1});
    }
    const int minutes = std::max(1, (seconds + 59) / 60);
    printf("sound_latency.%s.clicks: %lld heard on the phone, %lld on the desktop, %lld written\n", profile,
           qlonglong(clicks.size()), qlonglong(desktopEar.onsets.size()), qlonglong(written.size()));
    printf("sound_latency.%s.phone_target_ms: %d\n", profile, phone.targetMs());
    printf("sound_latency.%s.phone_limit_ms: %d\n", profile, phone.limitMs());
    printf("sound_latency.%s.phone_sink_buffer_ms: %.1f\n", profile, qtPlayer->sinkBufferBytes() / 32.0);
    printf("# minute  clicks  p50_ms  p99_ms  max_ms  phone_dropouts  desktop_dropouts\n");
    for (int m = 0; m < minutes; ++m) {
        QList<double> v;
        for (const Click &c : std::as_const(clicks))
            if (int(c.at / 60000) == m)
                v << c.total;
        const auto inMinute = [&](const QList<double> &times) {
            return qlonglong(std::count_if(times.cbegin(), times.cend(),
                                           [&](double t) { return int((t - startMs) / 60000) == m; }));
        };
        printf("sound_latency.%s.minute%02d: %4lld  %6.1f  %6.1f  %6.1f  %4lld  %4lld\n", profile, m + 1,
               qlonglong(v.size()), percentile(v, 50), percentile(v, 99),
               v.isEmpty() ? 0.0 : *std::max_element(v.cbegin(), v.cend()), inMinute(ear.dropouts),
               inMinute(desktopEar.dropouts));
    }
    QList<double> total, toServer, serverToPlayer, playerToEar;
    for (const Click &c : std::as_const(clicks)) {
        total << c.total;
        if (c.toServer >= 0)
            toServer << c.toServer;
        if (c.toServer >= 0 && c.toPlayer >= c.toServer)
            serverToPlayer << c.toPlayer - c.toServer;
        if (c.toPlayer >= 0)
            playerToEar << c.total - c.toPlayer;
    }
    report(profile, "click_to_ear", total);
    report(profile, "sink_to_ffmpeg_output", toServer);
    report(profile, "ffmpeg_output_to_player", serverToPlayer);
    report(profile, "player_to_ear", playerToEar);
    printf("sound_latency.%s.phone_backlog.median_ms: %.1f\n", profile, percentile(backlogMs, 50));
    printf("sound_latency.%s.phone_backlog.max_ms: %.1f\n", profile,
           backlogMs.isEmpty() ? 0.0 : *std::max_element(backlogMs.cbegin(), backlogMs.cend()));
    printf("sound_latency.%s.desktop_writer_queue.max_ms: %.1f\n", profile, pacatQueueMaxMs);
    printf("sound_latency.%s.dropouts: %lld on the phone (%.0f ms silent), %lld already on the desktop's sink "
           "(%.0f ms); writer skips %lld\n",
           profile, qlonglong(ear.dropouts.size()), ear.silentMs, qlonglong(desktopEar.dropouts.size()),
           desktopEar.silentMs, qlonglong(writerSkips));
    printf("sound_latency.%s.trims: %lld (%.0f ms dropped)\n", profile, qlonglong(phone.trimCount()),
           phone.trimmedBytes() / 32.0);
    // How much audio ffmpeg hands over at once: half of it is waiting on average.
    printf("sound_latency.%s.ffmpeg_chunk_ms: %.1f\n", profile, chunks ? chunkBytes / double(chunks) / 32.0 : 0.0);
    printf("sound_latency.%s.target_ms: %d\n", profile, lowLatency ? 60 : 150);
    fflush(stdout);

    phone.onDisconnected();
    pacat.closeWriteChannel();
    pacat.kill();
    pacat.waitForFinished(2000);
    for (QProcess *p : {&parec, &desktopParec}) {
        p->kill();
        p->waitForFinished(2000);
    }
    QCoro::waitFor(capture->stopCapturing());
    return 0;
}
