#include "audio_test_util.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/audio/audio_capture_service.h"
#include "platform/capture/avfoundation_source.h"
#include "platform/capture/lavfi_test_source.h"
#include "platform/capture/pulse_source.h"
#include "desktop/data_usage.h"
#include "test_helpers.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

// A stream client: it connects to the service's port, requests /audio.pcm and collects every byte
// it receives. Construction aborts the test run if no connection is made within 3 s.
struct Listener {
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;
    explicit Listener(quint16 port)
    {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(), [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [this] { closed = true; });
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(3000))
            qFatal("cannot connect");
        socket->write("GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    QByteArray header() const { return received.left(received.indexOf("\r\n\r\n") + 4); }
    QByteArray body() const
    {
        const qsizetype end = received.indexOf("\r\n\r\n");
        // Empty until the header's blank line has arrived; after that, everything past it is PCM.
        return end < 0 ? QByteArray() : received.mid(end + 4);
    }
};

void writeFile(const QString &path, const QByteArray &content, bool executable)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
    f.close();
    // The executable bit is set only on request, so a test can write a file that ffmpeg lookup
    // finds but that cannot be run.
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

QString fixturePath(const QString &name)
{
    // TW_SOURCE_DIR is a string macro from the build that points at the source tree.
    return QStringLiteral(TW_SOURCE_DIR "/tests/audio/fixtures/") + name;
}

} // namespace

class TestAudioCapture : public QObject {
    Q_OBJECT

    test::FakeClock m_clock;
    // A separate clock for data usage, so advancing m_clock to trigger restarts does not move
    // usage time.
    test::FakeClock m_usageClock;
    DataUsage m_usage{&m_usageClock};
    QString m_ffmpeg;
    quint16 m_port = 0;

    std::unique_ptr<AudioCaptureService> make(std::shared_ptr<CaptureSource> source = nullptr,
                                              std::optional<FfmpegSearch> search = std::nullopt)
    {
        AudioCaptureService::Options o;
        o.clock = &m_clock;
        o.port = m_port;
        o.dataUsage = &m_usage;
        // Defaults are the lavfi test source and a search limited to the ffmpeg found in
        // initTestCase; a test overrides either one to steer device listing or lookup.
        o.source = source ? source : std::make_shared<LavfiTestSource>();
        if (!search) {
            search = FfmpegSearch{};
            search->fixedPaths = {m_ffmpeg};
        }
        o.search = search;
        return std::make_unique<AudioCaptureService>(o);
    }
    static void stop(AudioCaptureService &s) { QCoro::waitFor(s.stopCapturing()); }
    // The output arguments every expected command ends with: 16 kHz mono signed 16-bit raw PCM to
    // stdout. Low-latency mode swaps 8k for 4k.
    static QString tail() { return " -acodec pcm_s16le -ar 16000 -ac 1 -f s16le -bufsize 8k -max_delay 0 pipe:1"; }

private slots:
    void initTestCase() { m_ffmpeg = test::requireProgram("ffmpeg"); }
    void init()
    {
        m_port = test::freePort();
        // An empty handler leaves the permission channel without an implementation; the lavfi test
        // expects the service to log that and carry on.
        PermissionChannel::install({});
    }
    void cleanup() { PermissionChannel::install({}); }

    void lavfiStreamIs16kMono_data()
    {
        QTest::addColumn<bool>("lowLatency");
        QTest::newRow("quality") << false;
        QTest::newRow("low latency") << true;
    }
    void lavfiStreamIs16kMono()
    {
        QFETCH(bool, lowLatency);
        test::LogCapture logs;
        auto service = make();
        service->lowLatency = lowLatency;
        QCoro::waitFor(service->startCapturing());
        QVERIFY(service->isRunning());
        QVERIFY(!service->isStarting());
        QVERIFY(service->process());
        QVERIFY(logs.contains("⚠️ Permission channel error: No implementation found for method "
                              "requestMicrophoneAccess on channel com.tarnwick/permissions — proceeding anyway"));
        QVERIFY(logs.contains("✓ Found system FFmpeg at " + m_ffmpeg));
        QVERIFY(logs.contains(lowLatency ? "Audio mode: LOW-LATENCY (16 kHz mono)" : "Audio mode: QUALITY (16 kHz mono)"));
        // The lavfi input is the test source's graph with arealtime appended, which paces the
        // generated tone at playback speed.
        QString command = "FFmpeg command: " + m_ffmpeg + " -fflags nobuffer -flags low_delay -f lavfi -i "
            + LavfiTestSource::defaultGraph() + ",arealtime" + tail();
        if (lowLatency)
            command.replace("-bufsize 8k", "-bufsize 4k");
        QVERIFY2(logs.contains(command), qPrintable(logs.matching("FFmpeg command").join('\n')));
        QVERIFY(logs.contains(QString("FFmpeg PID %1 started").arg(service->process()->processId())));

        Listener client(m_port);
        // 32000 bytes is 16000 samples, one second of 16 kHz mono.
        QTRY_VERIFY_WITH_TIMEOUT(client.body().size() >= 32000, 10000);
        QVERIFY(client.header().contains("Content-Type: audio/L16;rate=16000;channels=1\r\n"));
        QVERIFY(client.header().contains(lowLatency ? "X-TW-Profile: lowlatency\r\n" : "X-TW-Profile: quality\r\n"));
        const QList<qint16> samples = test::samplesFromBytes(client.body().left(32000));
        const double hz = test::zeroCrossingFrequency(samples, 16000);
        // The stream must be a 440 Hz tone within 5 Hz, with RMS above 1000, so it is neither off
        // pitch nor near silence.
        QVERIFY2(qAbs(hz - 440) < 5, qPrintable(QString::number(hz)));
        QVERIFY(test::rms(samples) > 1000);

        stop(*service);
        QVERIFY(logs.contains("Stopping audio capture"));
        QVERIFY(logs.contains("FFmpeg exited: code="));
        // After stop no state flag is left set, the process is gone and the server no longer
        // listens, which closes the client.
        QVERIFY(!service->isRunning() && !service->isStarting() && !service->isStopping());
        QVERIFY(!service->process());
        QVERIFY(!service->streamServer()->isListening());
        QTRY_VERIFY(client.closed);
    }

    void killedFfmpegIsRestartedAfterOneSecond()
    {
        test::LogCapture logs;
        auto service = make();
        QCoro::waitFor(service->startCapturing());
        QVERIFY(service->process());
        const qint64 firstPid = service->process()->processId();
        Listener client(m_port);
        // 3200 bytes is 100 ms of audio, enough to show that ffmpeg is streaming.
        QTRY_VERIFY_WITH_TIMEOUT(client.body().size() >= 3200, 10000);

        QCOMPARE(::kill(pid_t(firstPid), SIGKILL), 0);
        // A process killed with SIGKILL is reported with code -9.
        QTRY_VERIFY(logs.contains("FFmpeg exited: code=-9"));
        QVERIFY(!service->process());
        // The service stays running with no process while the restart is pending.
        QVERIFY(service->isRunning());
        // The restart is timed on the fake clock: there is no new command at 999 ms and a second
        // one at exactly 1000 ms.
        m_clock.advance(999);
        QCOMPARE(logs.count("FFmpeg command: "), 1);
        m_clock.advance(1);
        QCOMPARE(logs.count("FFmpeg command: "), 2);
        // The launch completes asynchronously, so the test waits for the PID line.
        QTRY_COMPARE(logs.count("FFmpeg PID "), 2);
        QVERIFY(service->process());
        QVERIFY(service->process()->processId() != firstPid);

        // The client stays connected and hears the new process.
        const qsizetype before = client.body().size();
        QTRY_VERIFY_WITH_TIMEOUT(client.body().size() >= before + 3200, 10000);
        QVERIFY(!client.closed);
        QCOMPARE(service->streamServer()->clientCount(), 1);
        stop(*service);
    }

    void stopDuringStartLeavesIdleAndNextStartWorks()
    {
        test::LogCapture logs;
        test::PermissionGate gate;
        test::installGate(&gate);
        auto service = make();
        // The gate is closed, so the start suspends inside the permission request; gate.calls
        // reaching 1 shows it got there.
        auto pending = service->startCapturing(); // waits at the listing's permission request
        QTRY_COMPARE(gate.calls, 1);
        QVERIFY(service->isRunning() && service->isStarting());

        // Stopping while the start waits clears the running state at once and does not leave the
        // service stopping.
        stop(*service);
        QVERIFY(!service->isRunning());
        QVERIFY(!service->isStopping());
        // Releasing the answer lets the abandoned start resume; it must notice the stop and launch
        // nothing.
        gate.open();
        QCoro::waitFor(std::move(pending));
        QVERIFY(!service->isRunning());
        QVERIFY(!service->isStarting());
        QVERIFY(!service->process());
        QVERIFY(!service->streamServer()->isListening());
        QCOMPARE(logs.count("FFmpeg command: "), 0);

        // A new start after that runs normally.
        QCoro::waitFor(service->startCapturing());
        QVERIFY(service->isRunning());
        QVERIFY(service->process());
        Listener client(m_port);
        QTRY_VERIFY_WITH_TIMEOUT(client.body().size() >= 3200, 10000);
        stop(*service);
    }

    // A phone that comes back while the last stop is still ending ffmpeg:
    // the start must not be undone by the stop closing the stream server.
    void startWhileAStopIsEndingFfmpeg()
    {
        auto service = make();
        QCoro::waitFor(service->startCapturing());
        QVERIFY(service->process());
        // Not awaited: the stop stays suspended until ffmpeg exits.
        auto stopping = service->stopCapturing(); // waits for ffmpeg to exit
        QVERIFY(service->isStopping());
        // The new start completes while the old stop is still pending; when the stop finishes it
        // must not close the server or end the new process.
        QCoro::waitFor(service->startCapturing());
        QCoro::waitFor(std::move(stopping));
        // The process may appear only after the stop returns, hence QTRY.
        QTRY_VERIFY(service->process());
        QVERIFY(service->isRunning() && !service->isStarting() && !service->isStopping());
        QVERIFY(service->streamServer()->isListening());
        Listener client(m_port);
        QTRY_VERIFY_WITH_TIMEOUT(client.body().size() >= 3200, 10000);
        stop(*service);
    }

    void launchErrorRetriesAfterThreeSeconds()
    {
        test::LogCapture logs;
        QTemporaryDir dir;
        const QString notRunnable = dir.filePath("ffmpeg");
        // Written without the executable bit, so lookup accepts the path but the launch fails.
        writeFile(notRunnable, "not a program", false);
        FfmpegSearch search;
        search.fixedPaths = {notRunnable};
        auto service = make(nullptr, search);
        // With a chosen device index, the start uses the lavfi graph directly and does not list
        // devices.
        service->selectedDeviceIndex = LavfiTestSource::defaultGraph();
        QCoro::waitFor(service->startCapturing());
        QVERIFY(logs.contains("Using user-selected device index: " + LavfiTestSource::defaultGraph()));
        QTRY_COMPARE(logs.count("FFmpeg start error: "), 1);
        QVERIFY(service->isRunning());
        QVERIFY(!service->process());
        // A start error schedules a retry 3000 ms later on the fake clock: there is no command at
        // 2999 ms and a second one at 3000 ms.
        m_clock.advance(2999);
        QCOMPARE(logs.count("FFmpeg command: "), 1);
        m_clock.advance(1);
        QCOMPARE(logs.count("FFmpeg command: "), 2);
        QTRY_COMPARE(logs.count("FFmpeg start error: "), 2);

        stop(*service);
        // Stopping cancels the pending retry: ten more seconds bring no new command.
        m_clock.advance(10000);
        QCOMPARE(logs.count("FFmpeg command: "), 2);
        // Started again, it runs the third command: none came in between.
        QCoro::waitFor(service->startCapturing());
        // The third start error shows the new start launched exactly once by itself.
        QTRY_COMPARE(logs.count("FFmpeg start error: "), 3);
        QCOMPARE(logs.count("FFmpeg command: "), 3);
        stop(*service);
    }

    void portInUseEndsTheStartIdle()
    {
        test::LogCapture logs;
        auto blocker = std::make_unique<QTcpServer>();
        // The port is held on every IPv4 address, so the service's stream server cannot bind.
        QVERIFY(blocker->listen(QHostAddress::AnyIPv4, m_port));
        auto service = make();
        QCoro::waitFor(service->startCapturing());
        // A bind failure ends the start idle instead of running without a server.
        QVERIFY(logs.contains(QString("❌ Audio stream server could not listen on :%1: ").arg(m_port)));
        QVERIFY(!service->isRunning());
        QVERIFY(!service->isStarting());
        QVERIFY(!service->process());

        // Once the port is free, the same service starts normally.
        blocker.reset();
        QCoro::waitFor(service->startCapturing());
        QVERIFY(service->isRunning());
        QVERIFY(service->process());
        stop(*service);
    }

    void noFfmpegLeavesTheServerBound()
    {
        test::LogCapture logs;
        QTemporaryDir dir;
        FfmpegSearch search;
        // Every lookup fails: the fixed path does not exist, the support folder is empty, and
        // /bin/false as the login shell finds nothing.
        search.fixedPaths = {dir.filePath("none/ffmpeg")};
        search.appSupportDir = dir.path();
        search.loginShell = "/bin/false";
        auto service = make(nullptr, search);
        QCoro::waitFor(service->startCapturing());
        QVERIFY(logs.contains("❌ Could not find FFmpeg anywhere"));
        QVERIFY(logs.contains("❌ FFmpeg not available"));
        QVERIFY(!service->isRunning() && !service->isStarting());
        // Unlike a bind failure, a missing ffmpeg leaves the stream server listening, so a client
        // still gets a response.
        QVERIFY(service->streamServer()->isListening());
        Listener client(m_port);
        // The response header ends, but no audio follows.
        QTRY_VERIFY(client.received.endsWith("\r\n\r\n"));
        stop(*service);
        QVERIFY(!service->streamServer()->isListening());
    }

    void serviceLookupWordingAndMemory_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("fixed path") << "fixed" << "✓ Found system FFmpeg at ";
        QTest::newRow("application support, through the helper") << "support" << "✓ Found FFmpeg via login shell: ";
    }
    void serviceLookupWordingAndMemory()
    {
        QFETCH(QString, where);
        QFETCH(QString, logLine);
        test::LogCapture logs;
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("support"));
        // The file exists in only one of the two places searched.
        const QString path = where == "fixed" ? dir.filePath("ffmpeg") : dir.filePath("support/ffmpeg");
        writeFile(path, "#!/bin/sh\n", true);
        FfmpegSearch search;
        search.fixedPaths = {dir.filePath("ffmpeg")};
        search.appSupportDir = dir.filePath("support");
        search.loginShell = "/bin/false";
        auto service = make(nullptr, search);
        // For the support folder the log uses the login-shell wording, as the row data records.
        QCOMPARE(QCoro::waitFor(service->findFfmpeg()), std::optional<QString>(path));
        QVERIFY(logs.contains(logLine + path));
        // After the file is removed, the lookup still returns the same path and logs no second
        // Found line, so the first result is remembered.
        QFile::remove(path);
        QCOMPARE(QCoro::waitFor(service->findFfmpeg()), std::optional<QString>(path));
        QCOMPARE(logs.count("Found"), 1);
    }

    void permissionRefusedAtLaunch()
    {
        test::LogCapture logs;
        // Every permission request answers false at once.
        test::installAnswer(false);
        auto service = make();
        // With a chosen index no listing runs, so the refusal comes from the launch's own request.
        service->selectedDeviceIndex = LavfiTestSource::defaultGraph();
        QCoro::waitFor(service->startCapturing());
        QCOMPARE(logs.count("❌ Microphone permission denied"), 2); // the request's line, then the launch's
        // A refused launch leaves the service running with no process.
        QVERIFY(service->isRunning());
        QVERIFY(!service->isStarting());
        QVERIFY(!service->process());
        QCoro::waitFor(service->startCapturing());
        QCOMPARE(logs.count("Audio mode: "), 1); // ignored while running
        stop(*service);
        QVERIFY(!service->isRunning());
    }

    void permissionRefusedBeforeListing()
    {
        test::LogCapture logs;
        test::installAnswer(false);
        auto service = make();
        // Listing asks for permission first; when refused, it returns no devices.
        QCOMPARE(QCoro::waitFor(service->enumerateAudioDevices()).devices.size(), 0);
        QVERIFY(logs.contains("❌ Cannot enumerate devices — microphone access denied"));
        QCoro::waitFor(service->startCapturing());
        // The start then finds no device and ends idle.
        QVERIFY(logs.contains("❌ No lavfi audio devices found at all"));
        QVERIFY(logs.contains("❌ Could not find any working audio input on this system"));
        QVERIFY(!service->isRunning() && !service->isStarting());
        stop(*service);
    }

    void permissionGranted()
    {
        test::LogCapture logs;
        test::installAnswer(true);
        auto service = make();
        const AudioDeviceListing listing = QCoro::waitFor(service->enumerateAudioDevices());
        QVERIFY(logs.contains("✅ Microphone permission granted"));
        QVERIFY(logs.contains("Using FFmpeg: " + m_ffmpeg));
        QCOMPARE(listing.devices.size(), 1);
        // The lavfi source offers one device, whose index is its default graph.
        QCOMPARE(listing.devices.first().index, LavfiTestSource::defaultGraph());
    }

    // avfoundation through an ffmpeg stand-in that prints a recorded listing.
    void avfoundationChoiceAndCommandLine_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("input"); // empty: no capture
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("listings");
        // Three audio devices ranked by score; the capture input is the index of the highest, [1].
        QTest::newRow("best of three") << "avfoundation_video_first.txt" << "" << ":1"
                                       << QStringList{"  Found audio device [0]: External Microphone (loopback=false)",
                                                      "  Found audio device [1]: BlackHole 2ch (loopback=true)",
                                                      "  Found audio device [2]: Aggregate Device (loopback=true)",
                                                      "Device preference order:",
                                                      "  [1] BlackHole 2ch  score=100",
                                                      "  [2] Aggregate Device  score=80",
                                                      "  [0] External Microphone  score=20",
                                                      "✅ Selected device [1] \"BlackHole 2ch\" (score=100)"}
                                       << 1;
        // A user-chosen index skips the listing entirely: no listings run, and the input is :4.
        QTest::newRow("user's index, no listing") << "avfoundation_video_first.txt" << "4" << ":4"
                                                  << QStringList{"Using user-selected device index: 4"} << 0;
        // The tie at score 20 keeps [0] before [1], their listing order.
        QTest::newRow("equal scores keep listed order")
            << "avfoundation_video_after.txt" << "" << ":2"
            << QStringList{"  [2] Soundflower (2ch)  score=90", "  [0] MacBook Pro Microphone  score=20",
                           "  [1] Microsoft Teams Audio  score=20"}
            << 1;
        // A name containing %1 is logged verbatim, not filled in as a format placeholder.
        QTest::newRow("percent sign in a name stays text")
            << "avfoundation_percent_name.txt" << "" << ":1"
            << QStringList{"  [1] Loopback %1 Audio  score=85", "  [0] Built-in Output  score=10",
                           "✅ Selected device [1] \"Loopback %1 Audio\" (score=85)"}
            << 1;
        // A fixture reporting a permission problem gives no devices and no capture.
        QTest::newRow("permission problem counts as no device")
            << "avfoundation_permission.txt" << "" << ""
            << QStringList{"❌ No AVFoundation audio devices found at all",
                           "❌ Could not find any working audio input on macOS"}
            << 1;
        QTest::newRow("no audio section") << "avfoundation_no_audio.txt" << "" << ""
                                          << QStringList{"⚠️ Could not find AVFoundation audio devices section"} << 1;
    }
    void avfoundationChoiceAndCommandLine()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, selected);
        QFETCH(QString, input);
        QFETCH(QStringList, lines);
        QFETCH(int, listings);
        test::LogCapture logs;
        QTemporaryDir dir;
        const QString fake = dir.filePath("ffmpeg");
        const QString counter = dir.filePath("listings");
        writeFile(fake,
                  QString("#!/bin/sh\ncase \"$*\" in *-list_devices*) echo x >> '%1'; cat '%2' >&2; exit 1;; esac\n"
                          "exec sleep 30\n")
                      .arg(counter, fixturePath(fixture))
                      .toUtf8(),
                  true);
        FfmpegSearch search;
        search.fixedPaths = {fake};
        auto service = make(std::make_shared<AvfoundationSource>(), search);
        // An empty selection leaves the service to choose from the listing.
        if (!selected.isEmpty())
            service->selectedDeviceIndex = selected;
        QCoro::waitFor(service->startCapturing());
        for (const QString &line : lines)
            QVERIFY2(logs.contains(line), qPrintable(line + "\n---\n" + logs.lines().join('\n')));
        // Lines in the order given.
        qsizetype last = -1;
        const QStringList all = logs.lines();
        // Matched by suffix, first occurrence only; a line that is absent leaves at at -1, which
        // always fails the check.
        for (const QString &line : lines) {
            qsizetype at = -1;
            for (qsizetype i = 0; i < all.size(); ++i)
                if (all[i].endsWith(line)) {
                    at = i;
                    break;
                }
            QVERIFY2(at > last, qPrintable(line));
            last = at;
        }
        QFile countFile(counter);
        const int listed = countFile.open(QIODevice::ReadOnly) ? int(countFile.readAll().count('x')) : 0;
        QCOMPARE(listed, listings);
        // Empty input: the start ended without launching capture.
        if (input.isEmpty()) {
            QCOMPARE(logs.count("FFmpeg command: "), 0);
            QVERIFY(!service->isRunning());
        } else {
            QVERIFY(logs.contains("FFmpeg command: " + fake + " -fflags nobuffer -flags low_delay -f avfoundation -i "
                                  + input + tail()));
            QVERIFY(service->process());
        }
        stop(*service);
    }

    // No PulseAudio server here: the listing fails with its own line and the
    // start ends idle; a chosen source is still passed as "-f pulse -i".
    void pulseWithoutAServer()
    {
        test::LogCapture logs;
        // Points PulseAudio clients at a socket that does not exist, so listing sources fails.
        qputenv("PULSE_SERVER", "unix:/nonexistent/pulse/native");
        auto service = make(std::make_shared<PulseSource>());
        QCoro::waitFor(service->startCapturing());
        QVERIFY2(logs.contains("❌ Could not list PulseAudio sources: "), qPrintable(logs.lines().join('\n')));
        QVERIFY(logs.contains("❌ No PulseAudio audio devices found at all"));
        QVERIFY(logs.contains("❌ Could not find any working audio input on Linux"));
        QVERIFY(!service->isRunning() && !service->isStarting());
        stop(*service);

        // A chosen source skips the listing, and the command passes it after -fragment_size 1920.
        service->selectedDeviceIndex = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
        QCoro::waitFor(service->startCapturing());
        QVERIFY(logs.contains("FFmpeg command: " + m_ffmpeg + " -fflags nobuffer -flags low_delay -f pulse -fragment_size 1920 -i "
                              "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor" + tail()));
        // With no server, ffmpeg exits with a non-zero code.
        QTRY_VERIFY_WITH_TIMEOUT(logs.contains("FFmpeg exited: code="), 10000);
        QVERIFY(!logs.contains("FFmpeg exited: code=0"));
        QVERIFY(service->isRunning()); // and a restart is due in 1 s
        stop(*service);
        // Cleared so later tests see the environment as it was.
        qunsetenv("PULSE_SERVER");
    }
};

// Runs with a QCoreApplication: the tests need an event loop but no display.
QTEST_GUILESS_MAIN(TestAudioCapture)
#include "tst_audio_capture.moc"
