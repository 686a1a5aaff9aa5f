/*
 * Runs the desktop audio capture service in this process with a lavfi tone source and checks it
 * from outside. curl reads the JSON status, an ffmpeg child reads the raw PCM stream, and the
 * phone's SoundService plays the stream into a recording player. init gives each test a fresh
 * service on a free port and waits for capturing to start, and cleanup stops and destroys it, so
 * no server state carries over between tests. Each test checks the tone as 440 Hz by counting zero
 * crossings.
 */
#include "audio_test_util.h"
#include "log_capture.h"
#include "desktop/audio/audio_capture_service.h"
#include "platform/capture/lavfi_test_source.h"
#include "phone/sound_service.h"
#include "test_helpers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

// The desktop side (stream server + capture of a lavfi tone) in this
// process, reached by real outside clients and by the phone's player.
class TestAudioEndToEnd : public QObject {
    Q_OBJECT

    QString m_ffmpeg;
    QString m_curl;
    quint16 m_port = 0;
    std::unique_ptr<AudioCaptureService> m_capture;

    // Fetches /status with curl and parses its stdout as a JSON object. An empty or non-JSON reply
    // gives an empty object, so the callers' comparisons fail instead of crashing.
    QJsonObject curlStatus()
    {
        QProcess curl;
        curl.start(m_curl, {"-s", "--max-time", "5", QString("http://127.0.0.1:%1/status").arg(m_port)});
        // Spin our own loop: the server answering is in this process.
        if (!QTest::qWaitFor([&] { return curl.state() == QProcess::NotRunning; }, 10000))
            qFatal("curl did not finish");
        return QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
    }

private slots:
    void initTestCase()
    {
        // Both tools are resolved once for all tests. The ffmpeg path is used both for the
        // service's search and for the reader child process.
        m_ffmpeg = test::requireProgram("ffmpeg");
        m_curl = test::requireProgram("curl");
    }
    void init()
    {
        // A new free port for each test, so each service binds its own listener.
        m_port = test::freePort();
        AudioCaptureService::Options o;
        o.port = m_port;
        o.source = std::make_shared<LavfiTestSource>();
        FfmpegSearch search;
        // Pinning the search to the resolved path makes the service run the same ffmpeg binary the
        // test required.
        search.fixedPaths = {m_ffmpeg};
        o.search = search;
        m_capture = std::make_unique<AudioCaptureService>(o);
        // waitFor runs the event loop until the coroutine finishes, so the ffmpeg process must
        // already exist when the check below runs.
        QCoro::waitFor(m_capture->startCapturing());
        QVERIFY(m_capture->process());
    }
    void cleanup()
    {
        QCoro::waitFor(m_capture->stopCapturing());
        m_capture.reset();
    }

    void curlReadsTheStatus()
    {
        // Waiting for at least one chunk first makes the nonzero chunk and byte counts in the
        // status reliable.
        QTRY_VERIFY_WITH_TIMEOUT(m_capture->streamServer()->chunks() > 0, 10000);
        const QJsonObject s = curlStatus();
        QCOMPARE(s.value("server").toString(), QString("running"));
        // No stream client is connected yet, and curl's own status request must not count as one.
        QCOMPARE(s.value("clients").toInt(), 0);
        QCOMPARE(s.value("ffmpeg").toBool(), true);
        QVERIFY(s.value("chunks").toInt() > 0);
        QVERIFY(s.value("bytes").toInt() > 0);
    }

    void ffmpegReadsTheStreamAsRawPcm()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath("out.raw");
        QProcess reader;
        // The raw input and output formats match the stream (16 kHz mono s16le). -t 2 makes ffmpeg
        // stop after two seconds and close its connection.
        reader.start(m_ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                                QString("http://127.0.0.1:%1/audio.pcm").arg(m_port), "-t", "2", "-f", "s16le",
                                "-y", out});
        QTRY_COMPARE_WITH_TIMEOUT(m_capture->streamServer()->clientCount(), 1, 10000);
        // Cross-checks that the status report counts the ffmpeg reader while it is connected.
        QCOMPARE(curlStatus().value("clients").toInt(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(reader.state(), QProcess::NotRunning, 15000);
        QCOMPARE(reader.exitCode(), 0);
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray pcm = f.readAll();
        QCOMPARE(pcm.size(), 64000); // 2 s of 16 kHz mono s16le
        const double hz = test::zeroCrossingFrequency(test::samplesFromBytes(pcm), 16000);
        QVERIFY2(qAbs(hz - 440) < 5, qPrintable(QString::number(hz)));
        // After the reader exits, the server must notice the closed connection and drop the
        // client.
        QTRY_COMPARE(m_capture->streamServer()->clientCount(), 0);
    }

    // Done means: the desktop's sound plays through the phone's player.
    void desktopSoundPlaysThroughSoundService()
    {
        // Collects log messages so the prebuffer line and the reconnect progress can be asserted.
        test::LogCapture logs;
        auto player = std::make_shared<test::RecordingPcmPlayer>();
        SoundService::Options o;
        o.port = m_port;
        o.player = player;
        SoundService phone(std::move(o));
        phone.setVolume(0.5);
        phone.onConnected("127.0.0.1");
        // 16000 samples is one second of audio at the stream's rate.
        QTRY_VERIFY_WITH_TIMEOUT(player->sampleCount() >= 16000, 10000);
        QVERIFY(logs.contains("Streaming 16000 Hz / 1 ch, profile quality (2560 B prebuffer)"));
        QCOMPARE(player->starts, 1);
        const QList<qint16> samples = player->allSamples().mid(0, 16000);
        const double hz = test::zeroCrossingFrequency(samples, 16000);
        QVERIFY2(qAbs(hz - 440) < 5, qPrintable(QString::number(hz)));
        // lavfi's sine is at 1/8 of full scale; half volume halves it.
        const double level = test::rms(samples);
        // A sine with a peak of 4096 (1/8 of 32768) has an RMS of 4096/√2 ≈ 2896, and half volume
        // gives ≈ 1448. The ±10% window is about 1303 to 1593.
        QVERIFY2(level > 0.5 * 4096 / std::sqrt(2.0) * 0.9 && level < 0.5 * 4096 / std::sqrt(2.0) * 1.1,
                 qPrintable(QString::number(level)));

        // The desktop stops: the phone reconnects on its own.
        QCoro::waitFor(m_capture->stopCapturing());
        // The end must be logged before the restart, so the new audio can only arrive over a new
        // connection.
        QTRY_VERIFY(logs.contains("Stream ended"));
        QCoro::waitFor(m_capture->startCapturing());
        QTRY_VERIFY_WITH_TIMEOUT(logs.contains("Reconnecting... attempt 1"), 5000);
        const qsizetype before = player->sampleCount();
        // 8000 more samples, half a second at 16 kHz, show that playback resumed after the
        // reconnect.
        QTRY_VERIFY_WITH_TIMEOUT(player->sampleCount() >= before + 8000, 10000);
        phone.onDisconnected();
    }
};

QTEST_GUILESS_MAIN(TestAudioEndToEnd)
#include "tst_audio_end_to_end.moc"
