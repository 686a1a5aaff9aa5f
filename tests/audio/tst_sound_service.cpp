/*
 * Runs the phone's sound service against a scripted desktop end and checks how it connects,
 * prebuffers, drains, trims, reconnects and fails. FakeDesktop accepts TCP connections, records
 * each request and sends whatever bytes a test chooses; header() and positional() build the
 * response header and PCM whose samples reveal their position. init() builds a fresh service for
 * every test, wired to a fake clock, a free port and a recording player, so drain ticks, reconnect
 * delays and connect time limits fire only when a test advances the clock. open() walks a
 * connection through accept, full request and streaming state before sending the first bytes. The
 * last tests replace FakeDesktop with the real AudioStreamServer, fed through /bin/cat attached as
 * its ffmpeg process.
 */
#include "audio_test_util.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/audio/audio_stream_server.h"
#include "desktop/data_usage.h"
#include "platform/audio_qt_pcm_player.h"
#include "phone/sound_service.h"
#include "test_helpers.h"
#include "test_keys.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;
using tw::test::RecordingPcmPlayer;

namespace {

// The desktop end, driven by the test: accepts, records the request, and
// sends whatever the test says.
class FakeDesktop {
public:
    // Listens on the given localhost port and gives each accepted connection a socket and a
    // request slot at the same index.
    explicit FakeDesktop(quint16 port)
    {
        // A port that cannot be bound ends the whole run, since every test in the fixture depends
        // on it.
        if (!m_server.listen(QHostAddress::LocalHost, port))
            qFatal("cannot listen");
        // The server is the context object, so the handler is disconnected when the server is
        // destroyed.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // Several connections may be waiting when the signal fires, so all pending ones are
            // taken in a single pass.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                m_sockets.append(s);
                requests.append(QByteArray());
                // The index is captured, so each socket keeps appending to its own entry even
                // after later connections are added.
                const int i = int(m_sockets.size()) - 1;
                // A request can arrive in several reads, so every read is appended rather than
                // replacing earlier ones.
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, i] { requests[i] += s->readAll(); });
            }
        });
    }
    // Sockets are never removed from the list, so this counts every connection accepted since
    // construction.
    int connections() const { return int(m_sockets.size()); }
    // Precondition: at least one connection has been accepted; tests call it only after
    // connections() has gone up.
    QTcpSocket *last() const { return m_sockets.last(); }
    // False before any connection; true once the newest connection's bytes end with the blank line
    // that closes an HTTP header.
    bool requestComplete() const { return !requests.isEmpty() && requests.last().endsWith("\r\n\r\n"); }
    // Always writes to the newest connection; flush pushes the bytes out at once instead of
    // waiting for the event loop.
    void send(const QByteArray &bytes)
    {
        last()->write(bytes);
        last()->flush();
    }

    // Indexed like m_sockets, one entry per connection; public so tests can compare a request byte
    // for byte.
    QList<QByteArray> requests;

private:
    // Accepted sockets are children of this server, so they are deleted along with it.
    QTcpServer m_server;
    QList<QTcpSocket *> m_sockets;
};

// Status line, a 16 kHz mono L16 content type, the caller's profile line (carrying its own CRLF,
// or empty), then the blank line ending the header.
QByteArray header(const QByteArray &profileLine)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: audio/L16;rate=16000;channels=1\r\n" + profileLine + "\r\n";
}

// Audio whose every sample tells its position: sample i is i mod 30000 - 15000.
QByteArray positional(int firstSample, int samples)
{
    // Two bytes per sample; every byte is written by the loop, so no initialisation is needed.
    QByteArray out(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        // Example: position 0 gives -15000, 29999 gives 14999 and 30000 wraps to -15000, so each
        // value fits in qint16.
        const qint16 v = qint16((firstSample + i) % 30000 - 15000);
        // Little-endian: low byte first, matching the byte order the service reads.
        out[2 * i] = char(v & 0xff);
        out[2 * i + 1] = char((v >> 8) & 0xff);
    }
    return out;
}

// 16 kHz mono: 32 bytes a millisecond.
constexpr int bytesPerMs = 32;

// Appends whole copies of unit until it reaches at least bytes, then cuts to the exact length; a
// 2-byte sample and 1280 bytes give 640 copies.
QByteArray repeated(const QByteArray &unit, int bytes)
{
    QByteArray out;
    while (out.size() < bytes)
        out += unit;
    return out.left(bytes);
}

} // namespace

// Each test gets a fresh service, recording player, fake clock and fake desktop from init(), so no
// state carries over between tests.
class TestSoundService : public QObject {
    Q_OBJECT

    std::unique_ptr<test::FakeClock> m_clock;
    // Shared between the service's options and the test, which inspects the recorded setups,
    // blocks and counters.
    std::shared_ptr<RecordingPcmPlayer> m_player;
    std::unique_ptr<SoundService> m_service;
    // Reset by tests that need the port for another listener, or to leave nothing listening.
    std::unique_ptr<FakeDesktop> m_desktop;
    // Filled with a free port in init(); the fake desktop, real servers and raw sockets all bind
    // it.
    quint16 m_port = 0;

    // Connects, checks the request, sends the header (and maybe PCM).
    void open(const QByteArray &first)
    {
        // Counting from the current total lets open() serve a reconnect as well as the first
        // connection.
        const int before = m_desktop->connections();
        m_service->onConnected("127.0.0.1");
        // The steps are awaited in order (accepted, full request, streaming), so the header never
        // reaches a service that is not yet reading.
        QTRY_COMPARE(m_desktop->connections(), before + 1);
        QTRY_VERIFY(m_desktop->requestComplete());
        QTRY_VERIFY(m_service->isStreaming());
        m_desktop->send(first);
    }
    // Every PCM byte the phone took in: buffered, fed or trimmed.
    qint64 delivered() const
    {
        // Each byte the service read is in exactly one of these three places, so this equals the
        // bytes sent once all have been read.
        return m_service->bufferedBytes() + m_player->sampleCount() * 2 + m_service->trimmedBytes();
    }
    // Bytes waiting on the phone, its buffer and the player's queue, in ms.
    double backlogMs() const { return double(m_service->backlogBytes()) / bytesPerMs; }

    // Waits until the service has read the bytes and holds exactly expectBuffered, which shows
    // nothing was drained meanwhile.
    void send(const QByteArray &bytes, qsizetype expectBuffered)
    {
        m_desktop->send(bytes);
        QTRY_COMPARE(m_service->bufferedBytes(), expectBuffered);
    }

private slots:
    // The desktop listens before the service exists, so any connection the service opens finds it.
    void init()
    {
        m_clock = std::make_unique<test::FakeClock>();
        m_player = std::make_shared<RecordingPcmPlayer>();
        m_port = test::freePort();
        m_desktop = std::make_unique<FakeDesktop>(m_port);
        SoundService::Options options;
        options.clock = m_clock.get();
        options.port = m_port;
        options.player = m_player;
        options.identity = &test::TestKeys::phone();
        m_service = std::make_unique<SoundService>(std::move(options));
    }
    // The service goes first, while the fake desktop still holds its end.
    void cleanup()
    {
        m_service.reset();
        m_desktop.reset();
    }

    void connectsWithTheRequestAndSetsThePlayerUp()
    {
        test::LogCapture logs;
        // A fixed wall time makes the time-of-day stamp on log lines predictable.
        m_clock->setWallMs(QDateTime(QDate(2025, 3, 4), QTime(12, 34, 56, 789)).toMSecsSinceEpoch());
        // Building the service registers it as the SoundControl instance.
        QCOMPARE(SoundControl::instance(), static_cast<SoundControl *>(m_service.get()));
        open(header("X-TW-Profile: quality\r\n"));
        QCOMPARE(m_desktop->requests.last(), QByteArray("GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Set up once, with the rate and channel count taken from the header's content type.
        QCOMPARE(m_player->setups, (QList<QPair<int, int>>{{16000, 1}}));
        QCOMPARE(m_player->feedThreshold, 512);
        QVERIFY(m_player->callbackSet);
        QVERIFY(m_player->logLevelNone);
        // 2560 bytes is 80 ms at 32 bytes a millisecond, the quality prebuffer.
        QTRY_VERIFY(logs.contains("Streaming 16000 Hz / 1 ch, profile quality (2560 B prebuffer)"));
        QCOMPARE(m_player->starts, 1);
        // The drain timer is running once the stream is open, before any prebuffer is filled.
        QVERIFY(m_service->isDrainTimerActive());
        const QStringList expected{QString("Connecting to raw PCM stream at 127.0.0.1:%1").arg(m_port),
                                   "Socket connected", "Drain timer started (10ms interval)"};
        for (const QString &line : expected)
            QVERIFY2(logs.contains(line), qPrintable(line));
        // Stamped with the injected clock's time of day.
        QCOMPARE(logs.matching("Socket connected"), QStringList{"[TW-AUDIO 12:34:56.789] Socket connected"});
    }

    // The prebuffer follows each stream's profile, also when the player is
    // already set up for the same format.
    void prebufferByProfile_data()
    {
        QTest::addColumn<QByteArray>("firstProfile");
        QTest::addColumn<int>("firstBytes");
        QTest::addColumn<QByteArray>("secondProfile");
        QTest::addColumn<int>("secondBytes");
        // 1280 bytes is 40 ms for low latency, 2560 bytes 80 ms for quality.
        QTest::newRow("quality then low latency") << QByteArray("X-TW-Profile: quality\r\n") << 2560
                                                  << QByteArray("X-TW-Profile: lowlatency\r\n") << 1280;
        QTest::newRow("low latency then quality") << QByteArray("X-TW-Profile: lowlatency\r\n") << 1280
                                                  << QByteArray("X-TW-Profile: quality\r\n") << 2560;
        // The header name and value match without regard to case, and a stream with no profile
        // line gets the quality prebuffer.
        QTest::newRow("mixed case, then no profile line") << QByteArray("x-tw-profile: LowLatency\r\n") << 1280
                                                          << QByteArray() << 2560;
    }
    void prebufferByProfile()
    {
        QFETCH(QByteArray, firstProfile);
        QFETCH(int, firstBytes);
        QFETCH(QByteArray, secondProfile);
        QFETCH(int, secondBytes);
        test::LogCapture logs;

        open(header(firstProfile));
        // Polled, since the header is parsed only when the socket's data is read.
        QTRY_COMPARE(m_service->prebufferBytes(), firstBytes);
        // Two bytes short of the prebuffer: buffered, but draining has not begun.
        send(QByteArray(firstBytes - 2, '\x01'), firstBytes - 2);
        QVERIFY(!m_service->isDraining());
        // Reaching the prebuffer exactly is enough to start draining.
        send(QByteArray(2, '\x01'), firstBytes);
        QVERIFY(m_service->isDraining());
        QVERIFY(logs.contains(QString("Prebuffer ready — starting drain (%1 bytes)").arg(firstBytes)));
        // Left undrained: the next stream's header must discard it.
        send(QByteArray(100, '\x02'), firstBytes + 100);

        // The desktop closes; the service logs the end and leaves streaming.
        m_desktop->last()->disconnectFromHost();
        QTRY_VERIFY(logs.contains("Stream ended"));
        QVERIFY(!m_service->isStreaming());
        // One reconnect delay on the fake clock triggers the first attempt.
        m_clock->advance(SoundService::reconnectDelayMs);
        QVERIFY(logs.contains("Reconnecting... attempt 1"));
        QTRY_COMPARE(m_desktop->connections(), 2);
        QTRY_VERIFY(m_desktop->requestComplete());
        QTRY_VERIFY(m_service->isStreaming());
        // A successful connection resets the attempt count to zero.
        QCOMPARE(m_service->reconnectAttempts(), 0);
        m_desktop->send(header(secondProfile));
        QTRY_COMPARE(m_service->prebufferBytes(), secondBytes);
        // Bytes left over from the first stream are gone once the second header arrives.
        QCOMPARE(m_service->bufferedBytes(), 0);
        QCOMPARE(m_player->setups.size(), 1); // same format: set up once
        // One byte short of the second profile's prebuffer, checking that the new size, not the
        // old one, is applied.
        send(QByteArray(secondBytes - 1, '\x03'), secondBytes - 1);
        QVERIFY(!m_service->isDraining());
        send(QByteArray(1, '\x03'), secondBytes);
        QVERIFY(m_service->isDraining());
    }

    void pcmBehindTheHeaderIsPlayedFirst()
    {
        QByteArray pcm;
        // Sample i in little-endian form; i stays below 1500, so masking the high byte changes
        // nothing and every value is its own index.
        for (int i = 0; i < 1500; ++i)
            pcm += char(i & 0xff), pcm += char((i >> 8) & 0x7f);
        // Header split in two reads, the second carrying the first PCM.
        const QByteArray h = header("X-TW-Profile: quality\r\n");
        // Only the first 20 header bytes, so the header is incomplete after this read.
        open(h.left(20));
        // Stays: the first part must arrive on its own for the header to come in two reads.
        QTest::qWait(20);
        m_desktop->send(h.mid(20) + pcm);
        // All 3000 bytes arrive behind the header; that exceeds the 2560-byte quality prebuffer,
        // so draining has started.
        QTRY_COMPARE(m_service->bufferedBytes(), pcm.size());
        QVERIFY(m_service->isDraining());
        m_clock->advance(10);
        QCOMPARE(m_player->blocks.size(), 1);
        // One tick feeds 640 bytes, 320 samples or 20 ms, taken from the start of the PCM.
        QCOMPARE(m_player->blocks.first(), test::samplesFromBytes(pcm.left(640)));
    }

    void volume_data()
    {
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("stored");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QByteArray>("sample");
        QTest::addColumn<int>("expected");
        // 16384 at half volume gives 8192.
        QTest::newRow("half of 16384") << 0.5 << 0.5 << "0.5" << QByteArray("\x00\x40", 2) << 8192;
        QTest::newRow("-32768 at full volume") << 1.0 << 1.0 << "1.0" << QByteArray("\x00\x80", 2) << -32768;
        QTest::newRow("half of -32768") << 0.5 << 0.5 << "0.5" << QByteArray("\x00\x80", 2) << -16384;
        // 1 times 0.5 is 0.5, which rounds to 1.
        QTest::newRow("0.5 rounds away from zero") << 0.5 << 0.5 << "0.5" << QByteArray("\x01\x00", 2) << 1;
        // -1 times 0.5 is -0.5, which rounds to -1.
        QTest::newRow("-0.5 rounds away from zero") << 0.5 << 0.5 << "0.5" << QByteArray("\xff\xff", 2) << -1;
        QTest::newRow("1.5 rounds to 2") << 0.5 << 0.5 << "0.5" << QByteArray("\x03\x00", 2) << 2;
        // Volumes above 1 are stored as 1, leaving the maximum sample unchanged.
        QTest::newRow("above 1 stored as 1") << 1.7 << 1.0 << "1.0" << QByteArray("\xff\x7f", 2) << 32767;
        QTest::newRow("below 0 stored as 0") << -0.2 << 0.0 << "0.0" << QByteArray("\x00\x40", 2) << 0;
        // 16384 times 0.00005 is about 0.82, which rounds to 1; the log shows the value in
        // positional form.
        QTest::newRow("small, still in positional form") << 0.00005 << 0.00005 << "0.00005"
                                                         << QByteArray("\x00\x40", 2) << 1;
        // 16384 times 1.5e-7 is about 0.0025, which rounds to 0; the log uses exponent form.
        QTest::newRow("below a millionth, in exponent form") << 1.5e-7 << 1.5e-7 << "1.5e-7"
                                                             << QByteArray("\x00\x40", 2) << 0;
    }
    void volume()
    {
        QFETCH(double, volume);
        QFETCH(double, stored);
        QFETCH(QString, logged);
        QFETCH(QByteArray, sample);
        QFETCH(int, expected);
        test::LogCapture logs;
        // Set before any stream, so it applies to the first block played.
        m_service->setVolume(volume);
        QCOMPARE(m_service->volume(), stored);
        QVERIFY(logs.contains("Volume set to " + logged));
        // Exactly the 1280-byte low-latency prebuffer, so draining starts with no further data.
        open(header("X-TW-Profile: lowlatency\r\n") + repeated(sample, 1280));
        QTRY_VERIFY(m_service->isDraining());
        m_clock->advance(10);
        QCOMPARE(m_player->blocks.size(), 1);
        // 320 samples, each scaled by the stored volume.
        QCOMPARE(m_player->blocks.first(), QList<qint16>(320, qint16(expected)));
    }

    // Each 10 ms tick moves up to 20 ms of audio (within the quality limit
    // of 120 ms, so nothing is trimmed).
    void drainMovesTwentyMillisecondsPerTick()
    {
        test::LogCapture logs;
        // 3800 bytes is above the 2560-byte prebuffer and about 119 ms, inside the 120 ms quality
        // limit.
        open(header("X-TW-Profile: quality\r\n") + QByteArray(3800, '\x00'));
        QTRY_VERIFY(m_service->isDraining());
        // Nothing is fed until a full 10 ms interval has passed.
        m_clock->advance(9);
        QCOMPARE(m_player->blocks.size(), 0);
        m_clock->advance(1);
        QCOMPARE(m_player->blocks.size(), 1);
        // 3800 minus the 640 bytes just fed leaves 3160.
        QVERIFY(logs.contains("Buffer: 3160 bytes queued"));
        // Five more ticks: blocks two to five take 640 bytes each, and the sixth takes the
        // remaining 600 bytes, 300 samples.
        m_clock->advance(50);
        QCOMPARE(m_player->blocks.size(), 6);
        QCOMPARE(m_player->blocks.last().size(), (3800 - 5 * 640) / 2);
        QCOMPARE(m_service->trimCount(), 0);
        QCOMPARE(m_service->bufferedBytes(), 0);
        QCOMPARE(logs.count("bytes queued"), 1); // once a second of feeding
        m_clock->advance(100);
        // With the buffer empty, ticks feed no blocks at all, empty or otherwise.
        QCOMPARE(m_player->blocks.size(), 6); // nothing to feed, nothing fed
    }

    void oddByteWaitsForItsPartner()
    {
        // One byte past the prebuffer: two ticks take 1280 bytes and leave the odd byte behind.
        open(header("X-TW-Profile: lowlatency\r\n") + QByteArray(1281, '\x00'));
        QTRY_VERIFY(m_service->isDraining());
        m_clock->advance(20);
        QCOMPARE(m_player->blocks.size(), 2);
        QCOMPARE(m_service->bufferedBytes(), 1);
        // A lone byte is not fed, since it is not a whole sample.
        m_clock->advance(10);
        QCOMPARE(m_player->blocks.size(), 2);
        // Its partner arrives as the high byte: 0x00 then 0x40 make 0x4000, 16384.
        send(QByteArray("\x40", 1), 2);
        m_clock->advance(10);
        QCOMPARE(m_player->blocks.size(), 3);
        QCOMPARE(m_player->blocks.last(), QList<qint16>{16384});
    }

    // While the phone is connected, a missing stream is tried again every
    // 2 s without end, and comes back as soon as the desktop serves again.
    void keepsRetryingWhileConnected()
    {
        test::LogCapture logs;
        // With nothing listening, every connect is refused.
        m_desktop.reset(); // nothing listens
        m_service->onConnected("127.0.0.1");
        // The first attempt happens at once, before any reconnect delay.
        QTRY_COMPARE(logs.count("startPlayback error: "), 1);
        QVERIFY(logs.contains("startPlayback error: Connection refused"));
        for (int attempt = 1; attempt <= 8; ++attempt) {
            QVERIFY(m_service->isReconnectPending());
            // One millisecond short of the delay: no new attempt yet.
            m_clock->advance(SoundService::reconnectDelayMs - 1);
            QCOMPARE(logs.count("Reconnecting... attempt"), attempt - 1);
            m_clock->advance(1);
            QVERIFY(logs.contains(QString("Reconnecting... attempt %1").arg(attempt)));
            QTRY_COMPARE(logs.count("startPlayback error: "), attempt + 1);
        }
        // After five attempts the message is logged once, and retrying goes on.
        QCOMPARE(logs.count("No stream after 5 attempts — still retrying every 2 s"), 1);
        QVERIFY(!logs.contains("Max reconnects reached"));
        // One immediate attempt and eight retries.
        QCOMPARE(m_service->reconnectAttempts(), 9);

        // The connection starts it again: a fresh series, tried at once.
        m_service->onConnected("127.0.0.1");
        // A new connection resets the count and tries immediately, without waiting for the pending
        // delay.
        QCOMPARE(m_service->reconnectAttempts(), 0);
        QTRY_COMPARE(logs.count("startPlayback error: "), 10);
        QCOMPARE(logs.count("Reconnecting... attempt"), 8);
        QCOMPARE(m_service->reconnectAttempts(), 1);

        // The desktop serves again: the next attempt gets the stream.
        m_desktop = std::make_unique<FakeDesktop>(m_port);
        // The retry scheduled after the last refusal finds the new listener.
        m_clock->advance(SoundService::reconnectDelayMs);
        QTRY_COMPARE(m_desktop->connections(), 1);
        QTRY_VERIFY(m_desktop->requestComplete());
        QTRY_VERIFY(m_service->isStreaming());
        QCOMPARE(m_service->reconnectAttempts(), 0);
        m_desktop->send(header("X-TW-Profile: lowlatency\r\n") + QByteArray(1280, '\x05'));
        QTRY_VERIFY(m_service->isDraining());
        m_clock->advance(10);
        QCOMPARE(m_player->blocks.size(), 1);
    }

    void reconnectAfterDisconnectDoesNothing()
    {
        test::LogCapture logs;
        m_desktop.reset();
        m_service->onConnected("127.0.0.1");
        // The refused attempt leaves a reconnect scheduled.
        QTRY_VERIFY(m_service->isReconnectPending());
        m_service->onDisconnected();
        QVERIFY(logs.contains("onDisconnected"));
        QVERIFY(logs.contains("stopPlayback()"));
        // Disconnecting clears the host the service would reconnect to.
        QCOMPARE(m_service->host(), QString());
        // The delay passes without any retry, as the later count of zero "Reconnecting..." lines
        // shows.
        m_clock->advance(SoundService::reconnectDelayMs);
        // A new connection, after it: its attempt is only the second.
        m_service->onConnected("127.0.0.1");
        // The new connection's direct attempt gives the second error overall.
        QTRY_COMPARE(logs.count("startPlayback error: "), 2);
        QCOMPARE(logs.count("Reconnecting..."), 0);
        QCOMPARE(logs.count("Connecting to raw PCM stream"), 2);
    }

    void stopPlaybackClosesTheStream()
    {
        test::LogCapture logs;
        open(header("X-TW-Profile: lowlatency\r\n") + QByteArray(2000, '\x00'));
        QTRY_VERIFY(m_service->isDraining());
        // Held before stopping, to watch the desktop side close.
        QTcpSocket *desktopSide = m_desktop->last();
        m_service->stopPlayback();
        QVERIFY(!m_service->isStreaming());
        QVERIFY(!m_service->isDraining());
        QCOMPARE(m_service->bufferedBytes(), 0);
        QVERIFY(!m_service->isDrainTimerActive());
        // Stopping closes the socket, so the desktop end sees the disconnect.
        QTRY_COMPARE(desktopSide->state(), QAbstractSocket::UnconnectedState);
        // Connected again: the closed stream had its chance to report before this one is up.
        m_service->onConnected("127.0.0.1");
        QTRY_COMPARE(m_desktop->connections(), 2);
        QTRY_VERIFY(m_desktop->requestComplete());
        // The stream closed by stopPlayback reports no end, so no reconnect is scheduled over the
        // new connection.
        QVERIFY(!logs.contains("Stream ended"));
        QVERIFY(!m_service->isReconnectPending());
    }

    void playerSetUpFailureBuffersWithoutFeeding()
    {
        test::LogCapture logs;
        // The recording player's setup returns this error.
        m_player->setupError = "no audio output device";
        open(header("X-TW-Profile: lowlatency\r\n") + QByteArray(3000, '\x10'));
        QVERIFY(logs.contains("PCM player set-up error: no audio output device"));
        QVERIFY(!m_service->isPlayerReady());
        // Data is still read and buffered while the player is unusable.
        QTRY_COMPARE(m_service->bufferedBytes(), 3000);
        QVERIFY(m_service->isDraining());
        // Ten ticks pass and feed nothing, since the player was never ready.
        m_clock->advance(100);
        QCOMPARE(m_player->blocks.size(), 0);
        QCOMPARE(m_player->starts, 0);
        QCOMPARE(m_service->bufferedBytes(), 3000);
        // Nothing drains it, yet it stays bounded.
        m_desktop->send(QByteArray(SoundService::maxBufferedBytes, '\x20'));
        // Even with no draining, the buffer never grows past maxBufferedBytes.
        QTRY_COMPARE(m_service->bufferedBytes(), SoundService::maxBufferedBytes);
    }

    void feedErrorIsLoggedAndPlaybackGoesOn()
    {
        test::LogCapture logs;
        m_player->feedError = "device busy";
        open(header("X-TW-Profile: lowlatency\r\n") + QByteArray(3000, '\x10'));
        QTRY_VERIFY(m_service->isDraining());
        // Two ticks: each feed returns the error, which is logged each time while the recording
        // player keeps the block.
        m_clock->advance(20);
        QCOMPARE(logs.count("Feed error: device busy"), 2);
        QCOMPARE(m_player->blocks.size(), 2);
    }

    void endlessHeaderIsAStreamError()
    {
        test::LogCapture logs;
        // A header with no blank line, longer than maxResponseHeaderBytes, so it can never
        // complete.
        open("HTTP/1.1 200 OK\r\nX-Filler: " + QByteArray(SoundService::maxResponseHeaderBytes, 'x'));
        QTRY_VERIFY(logs.contains("Stream error: response header too long"));
        // Handled like any other stream failure: a reconnect is scheduled.
        QVERIFY(m_service->isReconnectPending());
    }

    // The program's player on this machine: set up on the default output,
    // or the reason there is none.
    void qtPlayerSetsUpOrSaysWhyNot()
    {
        QtPcmPlayer player;
        // Feeding before setup and start is refused.
        QCOMPARE(player.feed({1, 2, 3}), QString("not started"));
        // A zero sample rate is rejected before any device is looked up.
        QCOMPARE(player.setup(0, 1), QString("invalid format 0 Hz / 1 ch"));
        const QString error = player.setup(16000, 1);
        // The outcome depends on the machine, so each branch checks its own results.
        if (QMediaDevices::defaultAudioOutput().isNull()) {
            QCOMPARE(error, QString("no audio output device"));
            QCOMPARE(player.start(), QString("not set up"));
        } else {
            QCOMPARE(error, QString());
            QCOMPARE(player.setFeedThreshold(512), QString());
            QCOMPARE(player.start(), QString());
            QCOMPARE(player.feed(QList<qint16>(320, 0)), QString());
        }
    }

    // A connect that gets no answer gives up after 3 s on the clock.
    void connectTimeLimit()
    {
        test::LogCapture logs;
        // Frees the port for the raw listener below.
        m_desktop.reset();
        // A listener whose accept queue is full: further SYNs go unanswered.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        QCOMPARE(::listen(fd, 0), 0);
        QList<QTcpSocket *> fillers;
        // Runs on every exit, including a failed QCOMPARE returning early, so the descriptor and
        // sockets never outlive the test.
        const auto cleanup = qScopeGuard([&] {
            ::close(fd);
            qDeleteAll(fillers);
        });
        // Connects and waits in the accept queue; nothing ever accepts it.
        auto *first = new QTcpSocket(this);
        fillers << first;
        first->connectToHost(QHostAddress::LocalHost, m_port);
        // The first connect fills the queue; the next ones wait unanswered.
        QTRY_COMPARE(first->state(), QAbstractSocket::ConnectedState);
        // These connects find the queue full and stay in ConnectingState.
        for (int i = 0; i < 3; ++i) {
            auto *s = new QTcpSocket(this);
            s->connectToHost(QHostAddress::LocalHost, m_port);
            fillers << s;
        }
        // The service's connect joins the unanswered ones, so only its own time limit can end it.
        m_service->onConnected("127.0.0.1");
        QTRY_VERIFY(m_service->isConnecting());
        // One millisecond short of connectTimeoutMs: no error yet.
        m_clock->advance(SoundService::connectTimeoutMs - 1);
        QVERIFY(!logs.contains("startPlayback error"));
        m_clock->advance(1);
        QTRY_VERIFY(logs.contains("startPlayback error") || logs.contains("Socket connected"));
        // The kernel must leave SYNs past a full accept queue unanswered, or
        // this is no check of the time limit at all.
        QVERIFY2(!logs.contains("Socket connected"),
                 "a connect beyond a full accept queue was answered: the time limit went untested");
        QVERIFY(logs.contains("startPlayback error: Connection timed out"));
        QVERIFY(m_service->isReconnectPending());
        // The fillers still waiting show that the kernel left their SYNs unanswered throughout.
        for (QTcpSocket *s : fillers.mid(1))
            QCOMPARE(s->state(), QAbstractSocket::ConnectingState);
    }

    // A backlog past the profile's limit loses its oldest audio down to the
    // target; the newest audio is what plays next, faded in.
    void backlogBeyondTheLimitIsTrimmed_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<int>("targetMs");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("burstBytes");
        QTest::addColumn<bool>("trimmed");
        const QByteArray low("X-TW-Profile: lowlatency\r\n");
        const QByteArray quality("X-TW-Profile: quality\r\n");
        // 500 ms at 32 bytes a millisecond is 16000 bytes.
        QTest::newRow("low latency, 500 ms") << low << 40 << 60 << 500 * bytesPerMs << true;
        QTest::newRow("low latency, 5 s") << low << 40 << 60 << 5000 * bytesPerMs << true;
        // 3842 bytes is just past twice the 60 ms limit (3840 bytes), so it is trimmed at once.
        QTest::newRow("low latency, one sample past twice the limit") << low << 40 << 60 << 120 * bytesPerMs + 2 << true;
        // A moment past the limit is left to drain by itself.
        QTest::newRow("low latency, one sample past the limit") << low << 40 << 60 << 60 * bytesPerMs + 2 << false;
        // Exactly twice the limit is kept whole, so trimming on arrival starts only beyond it.
        QTest::newRow("low latency, twice the limit") << low << 40 << 60 << 120 * bytesPerMs << false;
        QTest::newRow("quality, 500 ms") << quality << 80 << 120 << 500 * bytesPerMs << true;
        QTest::newRow("quality, 5 s") << quality << 80 << 120 << 5000 * bytesPerMs << true;
        QTest::newRow("quality, one sample past twice the limit") << quality << 80 << 120 << 240 * bytesPerMs + 2 << true;
        QTest::newRow("quality, one sample past the limit") << quality << 80 << 120 << 120 * bytesPerMs + 2 << false;
        QTest::newRow("quality, twice the limit") << quality << 80 << 120 << 240 * bytesPerMs << false;
    }
    void backlogBeyondTheLimitIsTrimmed()
    {
        QFETCH(QByteArray, profile);
        QFETCH(int, targetMs);
        QFETCH(int, limitMs);
        QFETCH(int, burstBytes);
        QFETCH(bool, trimmed);
        test::LogCapture logs;
        // Positional samples let the test tell which part of the burst played.
        const QByteArray burst = positional(0, burstBytes / 2);
        open(header(profile) + burst);
        // Waits until every byte of the burst was read, whether buffered, fed or trimmed.
        QTRY_COMPARE(delivered(), qint64(burst.size()));
        QCOMPARE(m_service->targetMs(), targetMs);
        QCOMPARE(m_service->limitMs(), limitMs);
        // The player gets the profile's target as its latency target.
        QCOMPARE(m_player->targetMs, targetMs);
        QVERIFY(m_service->isDraining());
        const qint64 kept = m_service->bufferedBytes();
        // No tick has passed, so an untrimmed burst is still fully buffered.
        if (!trimmed) {
            QCOMPARE(kept, qint64(burst.size()));
            QCOMPARE(m_service->trimCount(), 0);
            QVERIFY(!logs.contains("dropped the oldest"));
            return;
        }
        // Arriving in several reads, the last one may leave it above the
        // target, never above twice the limit.
        QVERIFY2(kept >= targetMs * bytesPerMs && kept <= 2 * limitMs * bytesPerMs, qPrintable(QString::number(kept)));
        QVERIFY(m_service->trimCount() >= 1);
        QVERIFY(logs.contains(QString("past %1 ms — dropped the oldest").arg(limitMs)));

        // What plays is the newest audio, the first 2 ms faded in.
        m_clock->advance(limitMs);
        const QList<qint16> played = m_player->allSamples();
        const QList<qint16> newest = test::samplesFromBytes(burst.right(kept));
        QCOMPARE(played.size(), newest.size());
        // Samples in the fade, at 16 samples a millisecond.
        const int fade = SoundService::trimFadeMs * 16;
        QCOMPARE(played.mid(fade), newest.mid(fade));
        // The fade begins at silence and is never louder than the audio it fades in.
        QCOMPARE(played.first(), qint16(0));
        for (int i = 0; i < fade; ++i)
            QVERIFY(std::abs(played[i]) <= std::abs(newest[i]));
    }

    // Data stops for 500 ms and then comes all at once: the phone goes back
    // to its target instead of keeping the half second as delay.
    void stallThenBurstReturnsToTheTarget_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<int>("limitMs");
        QTest::newRow("low latency") << QByteArray("X-TW-Profile: lowlatency\r\n") << 60;
        QTest::newRow("quality") << QByteArray("X-TW-Profile: quality\r\n") << 120;
    }
    void stallThenBurstReturnsToTheTarget()
    {
        QFETCH(QByteArray, profile);
        QFETCH(int, limitMs);
        // Tying the player's playback to the fake clock makes its queue empty as time advances and
        // counts underruns.
        m_player->playClock = m_clock.get();
        int position = 0;
        qint64 sent = 0;
        // The desktop in real time: 20 ms of audio every 20 ms.
        auto steady = [&](int ms) {
            // 320 samples, 20 ms, for every 20 ms of clock.
            for (int t = 0; t < ms; t += 20) {
                const QByteArray chunk = positional(position, 320);
                position += 320;
                sent += chunk.size();
                m_desktop->send(chunk);
                // The clock moves only after every sent byte is accounted for, so it never gets
                // ahead of the socket.
                if (!QTest::qWaitFor([&] { return delivered() == sent; }, 10000))
                    return false;
                m_clock->advance(20);
            }
            return true;
        };
        open(header(profile));
        QTRY_VERIFY(m_service->isDrainTimerActive());
        // Two seconds of steady play first, so the backlog reflects ordinary running.
        QVERIFY(steady(2000));
        const double before = backlogMs();
        QVERIFY2(before <= limitMs, qPrintable(QString::number(before)));
        QCOMPARE(m_service->trimCount(), 0);
        const int underrunsBefore = m_player->underruns;

        // The hiccup: nothing for 500 ms, then all of it at once.
        m_clock->advance(500);
        QCOMPARE(m_player->queuedFrames(), 0);
        // 500 ms is 8000 samples, 16000 bytes, all sent in one write.
        const QByteArray late = positional(position, 500 * 16);
        position += 500 * 16;
        sent += late.size();
        m_desktop->send(late);
        QTRY_COMPARE(delivered(), sent);
        QVERIFY(m_service->trimCount() >= 1);
        QVERIFY2(backlogMs() <= limitMs, qPrintable(QString::number(backlogMs())));

        // It plays on by itself, and stays bounded.
        double worst = 0;
        // 100 rounds of 20 ms is two more seconds of steady play.
        for (int i = 0; i < 100; ++i) {
            QVERIFY(steady(20));
            worst = std::max(worst, backlogMs());
        }
        QVERIFY2(worst <= limitMs, qPrintable(QString::number(worst)));
        QVERIFY(m_player->underruns > underrunsBefore); // the stall was heard as a dropout
        // The newest audio played: the last fed sample is at most a limit old.
        const qint16 last = m_player->blocks.last().last();
        // Inverts positional(): adding 15000 gives the sample's position modulo 30000.
        const int lastPosition = int(last) + 15000;
        const int newestPosition = (position - 1) % 30000;
        // Distance modulo 30000; with the newest at 100 and the last played at 29990 it is 110
        // samples.
        const int behind = (newestPosition - lastPosition + 30000) % 30000;
        // The limit in samples, for instance 60 ms is 960.
        QVERIFY2(behind <= limitMs * 16, qPrintable(QString::number(behind)));
    }

    // Extra audio that never drains (the desktop's clock a little fast, a
    // burst that was not a stall) is cut once, after a whole window, and
    // steady play with its ordinary jitter is never cut.
    void standingBacklogIsTrimmedAfterAWindow_data()
    {
        QTest::addColumn<QByteArray>("profile");
        QTest::addColumn<int>("targetMs");
        QTest::addColumn<int>("limitMs");
        QTest::newRow("low latency") << QByteArray("X-TW-Profile: lowlatency\r\n") << 40 << 60;
        QTest::newRow("quality") << QByteArray("X-TW-Profile: quality\r\n") << 80 << 120;
    }
    void standingBacklogIsTrimmedAfterAWindow()
    {
        QFETCH(QByteArray, profile);
        QFETCH(int, targetMs);
        QFETCH(int, limitMs);
        m_player->playClock = m_clock.get();
        int position = 0;
        qint64 sent = 0;
        // The lowest backlog seen, reset before the last phase.
        double low = 1e9;
        auto chunk = [&](int ms) {
            const QByteArray bytes = positional(position, ms * 16);
            position += ms * 16;
            sent += bytes.size();
            m_desktop->send(bytes);
            // False if the bytes were not all accounted for within 10 s.
            return QTest::qWaitFor([&] { return delivered() == sent; }, 10000);
        };
        // Real time, 20 ms every 20 ms, but in uneven bursts of 0, 20 or 40 ms.
        auto jittery = [&](int ms) {
            // Each 60 ms period sends 40, 0 and 20 ms across three 20 ms steps, so audio keeps
            // pace with the clock.
            for (int t = 0; t < ms; t += 60) {
                for (int step : {40, 0, 20}) {
                    if (step && !chunk(step))
                        return false;
                    m_clock->advance(20);
                    low = std::min(low, backlogMs());
                }
            }
            return true;
        };
        open(header(profile));
        QTRY_VERIFY(m_service->isDrainTimerActive());
        QVERIFY(jittery(3000));
        QCOMPARE(m_service->trimCount(), 0);

        // The extra stays: more than halfway to the limit, less than a stall.
        QVERIFY(chunk(limitMs));
        QCOMPARE(m_service->trimCount(), 0);
        // Two windows of jittery play: the standing extra is cut exactly once.
        QVERIFY(jittery(SoundService::trimWindowMs * 2));
        QCOMPARE(m_service->trimCount(), 1);
        low = 1e9;
        // Three more windows bring no further trim.
        QVERIFY(jittery(SoundService::trimWindowMs * 3));
        QCOMPARE(m_service->trimCount(), 1);
        // For low latency the backlog gets down to at most (40 + 60) / 2 = 50 ms.
        QVERIFY2(low <= (targetMs + limitMs) / 2.0, qPrintable(QString::number(low)));
    }

    // The desktop switches streaming off (its stream server stops) and on
    // again much later: the phone, still connected, hears the new stream.
    void streamingSwitchedOffAndOnAgain()
    {
        test::LogCapture logs;
        m_desktop.reset();
        // A separate clock for data usage, so its timers do not run when the sound clock is
        // advanced.
        test::FakeClock usageClock;
        DataUsage usage(&usageClock);
        AudioStreamServer::Options options;
        options.port = m_port;
        options.bindAddress = QHostAddress::LocalHost;
        options.dataUsage = &usage;
        AudioStreamServer server(options);
        // An empty string means the server started.
        QCOMPARE(QCoro::waitFor(server.startServer()), QString());
        // cat copies its stdin to stdout, so bytes written to it become the stream's audio.
        auto startCat = [] {
            auto p = std::make_unique<QProcess>();
            p->start("/bin/cat", {});
            if (!p->waitForStarted(5000))
                qFatal("cannot start /bin/cat");
            return p;
        };
        // Closing stdin lets cat exit; a cat still running after 3 s is killed.
        const auto endCat = [](QProcess *p) {
            p->closeWriteChannel();
            if (!p->waitForFinished(3000))
                p->kill();
            p->waitForFinished(1000);
        };
        auto first = startCat();
        QCoro::waitFor(server.attachFfmpeg(first.get()));
        m_service->onConnected("127.0.0.1");
        QTRY_COMPARE(server.clientCount(), 1);
        // The server is not in low-latency mode, so the stream has the quality target of 80 ms.
        QTRY_COMPARE(m_service->targetMs(), 80);
        // 2560 bytes is the quality prebuffer, enough to start draining.
        first->write(QByteArray(2560, '\x11'));
        QTRY_VERIFY(m_service->isDraining());

        // Off: the server stops; every attempt to reopen is refused.
        QCoro::waitFor(server.stop());
        endCat(first.get());
        QTRY_VERIFY(logs.contains("Stream ended"));
        // Each delay brings one refused attempt, so the error count equals the attempt number.
        for (int attempt = 1; attempt <= 7; ++attempt) {
            m_clock->advance(SoundService::reconnectDelayMs);
            QTRY_COMPARE(logs.count("startPlayback error: "), attempt);
        }
        QVERIFY(!logs.contains("Max reconnects reached"));

        // On again, in low-latency mode: the next attempt gets the new stream.
        server.setLowLatency(true);
        QCOMPARE(QCoro::waitFor(server.startServer()), QString());
        auto second = startCat();
        QCoro::waitFor(server.attachFfmpeg(second.get()));
        m_clock->advance(SoundService::reconnectDelayMs);
        QTRY_COMPARE(server.clientCount(), 1);
        // The new stream's low-latency header sets the 40 ms target.
        QTRY_COMPARE(m_service->targetMs(), 40);
        QCOMPARE(m_service->reconnectAttempts(), 0);
        const int fedBefore = int(m_player->sampleCount());
        second->write(QByteArray(1280, '\x22'));
        QTRY_VERIFY(m_service->isDraining());
        // Four ticks, but 1280 bytes make only two 320-sample blocks.
        m_clock->advance(40);
        QCOMPARE(m_player->sampleCount(), fedBefore + 640);
        // Each sample is the bytes 0x22, 0x22.
        QCOMPARE(m_player->blocks.last(), QList<qint16>(320, qint16(0x2222)));
        QCoro::waitFor(server.stop());
        endCat(second.get());
    }

    // A phone that paired hears its desktop through TLS, and refuses a
    // desktop that shows another key before it sends its request.
    void soundOverTls_data()
    {
        QTest::addColumn<bool>("pairedDesktop");
        QTest::newRow("the paired desktop") << true;
        QTest::newRow("a desktop with another key") << false;
    }
    void soundOverTls()
    {
        QFETCH(bool, pairedDesktop);
        test::LogCapture logs;
        m_desktop.reset();
        test::FakeClock usageClock;
        DataUsage usage(&usageClock);
        AudioStreamServer::Options options;
        options.port = m_port;
        options.bindAddress = QHostAddress::LocalHost;
        options.dataUsage = &usage;
        // In the second row the server presents a key other than the one the phone expects.
        options.identity = pairedDesktop ? &test::TestKeys::desktop() : &test::TestKeys::stranger();
        const QByteArray phoneKey = test::TestKeys::phone().keyId();
        // The server admits only a loopback client presenting the phone's key.
        options.admits = [phoneKey](const QString &address, const QByteArray &keyId) {
            return address == QLatin1String("127.0.0.1") && keyId == phoneKey;
        };
        AudioStreamServer server(options);
        QCOMPARE(QCoro::waitFor(server.startServer()), QString());
        QProcess cat;
        cat.start("/bin/cat", {});
        QVERIFY(cat.waitForStarted(5000));
        auto endCat = qScopeGuard([&cat] {
            cat.closeWriteChannel();
            if (!cat.waitForFinished(3000))
                cat.kill();
            cat.waitForFinished(1000);
        });
        QCoro::waitFor(server.attachFfmpeg(&cat));

        // The phone expects this desktop key and checks the key the server presents.
        m_service->onConnected("127.0.0.1", test::TestKeys::desktop().keyId());
        if (!pairedDesktop) {
            // Rejected during the handshake, so the server never sees a request.
            QTRY_VERIFY_WITH_TIMEOUT(logs.contains("startPlayback error: The desktop's key does not match"), 10000);
            QVERIFY(!m_service->isStreaming());
            QCOMPARE(server.clientCount(), 0);
            QVERIFY(m_service->isReconnectPending());
            QCOMPARE(logs.count("Client HTTP request:"), 0);
            QCoro::waitFor(server.stop());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 10000);
        QTRY_VERIFY(m_service->isStreaming());
        // 1280 samples are 2560 bytes.
        const QByteArray pcm = positional(0, 1280); // 80 ms: the prebuffer, no more
        cat.write(pcm);
        QTRY_VERIFY(m_service->isDraining());
        QTRY_COMPARE(m_service->bufferedBytes(), pcm.size());
        // Five ticks can feed up to 100 ms, more than the 80 ms buffered, so every sample is fed.
        for (int tick = 0; tick < 5; ++tick)
            m_clock->advance(SoundService::drainIntervalMs);
        QCOMPARE(m_player->allSamples(), test::samplesFromBytes(pcm));
        QCoro::waitFor(server.stop());
    }
};

// A QCoreApplication-based main, with no GUI.
QTEST_GUILESS_MAIN(TestSoundService)
#include "tst_sound_service.moc"
