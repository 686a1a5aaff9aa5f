// The desktop's sound reaches the phone through real parts: a private
// PulseAudio with a null sink carrying a tone, the real `tarnwick` with
// streaming switched on, a phone connection and the phone's sound player.
#include "../audio/audio_test_util.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "private_pulse.h"
#include "desktop/audio/audio_setup_helper.h"
#include "platform/capture/pulse_source.h"
#include "desktop/trusted_phones.h"
#include "phone/connection_service.h"
#include "phone/paired_desktops.h"
#include "security/channel.h"
#include "security/identity.h"
#include "phone/sound_service.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

constexpr int kToneHz = 1000;

// Everything the stream sends after its header, for about `bytes` bytes.
// The stream as the paired phone asks for it: TLS under its key.
QByteArray readStream(quint16 port, qsizetype bytes, const Identity &phone, int timeoutMs = 20000)
{
    QSslSocket socket;
    channel::configureClient(&socket, phone);
    QObject::connect(&socket, &QSslSocket::sslErrors, &socket, [&socket] { socket.ignoreSslErrors(); });
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForEncrypted(10000))
        return {};
    socket.write("GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray data;
    qsizetype bodyStart = -1;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(500))
            continue;
        data += socket.readAll();
        if (bodyStart < 0) {
            const qsizetype end = data.indexOf("\r\n\r\n");
            if (end >= 0)
                bodyStart = end + 4;
        }
        if (bodyStart >= 0 && data.size() - bodyStart >= bytes)
            return data.mid(bodyStart, bytes);
    }
    return {};
}

} // namespace

class TestSoundEndToEnd : public QObject {
    Q_OBJECT

    QString m_ffmpeg;

private slots:
    void initTestCase()
    {
        m_ffmpeg = requireProgram("ffmpeg");
        requireProgram("pactl");
        requireProgram("pulseaudio");
    }

    // The Linux check and the source order against a real sound server.
    void checksAndListsARealSoundServer()
    {
        PrivatePulse pulse({"twspeakers", "twhdmi"});
        QVERIFY2(pulse.isRunning(), qPrintable(pulse.error()));
        pulse.pactl({"set-default-sink", "twhdmi"});
        qputenv("PULSE_SERVER", pulse.server().toUtf8());
        LinuxSetupHelper helper;
        helper.ffmpegSearch.fixedPaths = {m_ffmpeg};
        const LinuxSetupStatus status = QCoro::waitFor(helper.check());
        QVERIFY(status.soundServerRunning);
        QCOMPARE(status.ffmpegPath, std::optional<QString>(m_ffmpeg));
        QCOMPARE(status.monitorSources, QStringList({"twspeakers.monitor", "twhdmi.monitor"}));
        QVERIFY(status.isComplete());

        // The default sink's monitor comes first, named as the server names it.
        PulseSource source;
        const AudioDeviceListing listing = QCoro::waitFor(source.listDevices(m_ffmpeg, nullptr));
        QCOMPARE(listing.devices.size(), 2);
        QCOMPARE(listing.devices[0].index, QString("twhdmi.monitor"));
        QVERIFY(listing.devices[0].isLoopback);
        const QString described = QString::fromUtf8(pulse.pactl({"list", "sources"}));
        QVERIFY2(described.contains("Description: " + listing.devices[0].name), qPrintable(described));

        // No server at all: the check says so instead of hanging.
        qputenv("PULSE_SERVER", "unix:/nonexistent/native");
        const LinuxSetupStatus none = QCoro::waitFor(helper.check());
        QVERIFY(!none.soundServerRunning);
        QVERIFY(!none.isComplete());
        qunsetenv("PULSE_SERVER");
    }

    void desktopSoundReachesThePhone()
    {
        PrivatePulse pulse({"twtest"});
        QVERIFY2(pulse.isRunning(), qPrintable(pulse.error()));

        // The tone the desktop plays.
        QProcess tone;
        tone.setProcessEnvironment(pulse.environment());
        tone.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tone.start(m_ffmpeg, {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              QString("sine=frequency=%1:sample_rate=48000").arg(kToneHz), "-f", "pulse", "-device",
                              "twtest", "tarnwick-test-tone"});
        QVERIFY(tone.waitForStarted(5000));

        // The desktop program with streaming switched on in its settings.
        QTemporaryDir home;
        QDir().mkpath(home.path() + "/.config/Tarnwick");
        {
            QFile conf(home.path() + "/.config/Tarnwick/Tarnwick.conf");
            QVERIFY(conf.open(QIODevice::WriteOnly));
            conf.write("[General]\nserver_audio_enabled=true\n");
        }
        QProcessEnvironment env = pulse.environment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // The test's phone was paired before: each side holds the other's key.
        const Identity deskKey = Identity::generate(QStringLiteral("sound test desktop"));
        const Identity phoneKey = Identity::generate(QStringLiteral("sound test phone"));
        {
            SettingsPreferencesStore deskStore(home.path() + "/.config/Tarnwick/Tarnwick.conf");
            deskStore.setValue(Identity::privateKeyPreference, deskKey.privateKey().toPem());
            deskStore.setValue(Identity::certificatePreference, deskKey.certificate().toPem());
            QVERIFY(TrustedPhones(&deskStore).addKey(phoneKey.keyId(), QStringLiteral("sound test phone")));
        }
        QProcess desktop;
        desktop.setProcessEnvironment(env);
        desktop.setProcessChannelMode(QProcess::MergedChannels);
        desktop.start(builtProgram("tarnwick"), {});
        QVERIFY(desktop.waitForStarted(5000));
        QString output;
        const auto seen = [&](const QString &text) {
            output += QString::fromUtf8(desktop.readAll());
            return output.contains(text);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(seen("Found audio device [twtest.monitor]"), qPrintable(output), 20000);
        // Streaming is on but no phone: nothing captures yet.
        QVERIFY(!seen("FFmpeg PID"));

        // A phone connects, with sound on.
        MemoryPreferencesStore phonePrefs;
        phonePrefs.setValue("sound_enabled", true);
        auto player = std::make_shared<RecordingPcmPlayer>();
        SoundService::Options so;
        so.player = player;
        SoundService sound(so);
        SoundControl::setInstance(&sound);
        QVERIFY(PairedDesktops::load(&phonePrefs).remember(deskKey.keyId(), QStringLiteral("desk"), QStringLiteral("127.0.0.1")));
        ConnectionService::Options co;
        co.preferences = &phonePrefs;
        // The connection and the sound player both speak as this phone.
        Identity::setProcess(&phoneKey);
        auto restoreKey = qScopeGuard([] { Identity::setProcess(nullptr); });
        ConnectionService phone(co);
        QVERIFY(QCoro::waitFor(phone.connect("127.0.0.1")));
        QTRY_VERIFY2_WITH_TIMEOUT(seen("FFmpeg PID"), qPrintable(output), 20000);
        QVERIFY(seen("-f pulse"));
        QVERIFY(seen("-i twtest.monitor"));

        // GET /audio.pcm carries the tone: 16 kHz mono s16le.
        const QByteArray pcm = readStream(52003, 2 * 32000, phoneKey);
        QCOMPARE(pcm.size(), 64000);
        const QList<qint16> samples = samplesFromBytes(pcm).mid(16000); // the second second
        const double hz = zeroCrossingFrequency(samples, 16000);
        QVERIFY2(qAbs(hz - kToneHz) < 10, qPrintable(QString::number(hz)));
        QVERIFY2(rms(samples) > 1000, qPrintable(QString::number(rms(samples))));

        // And it reaches the phone's player.
        QTRY_VERIFY_WITH_TIMEOUT(player->sampleCount() >= 32000, 20000);
        QCOMPARE(player->setups.first(), qMakePair(16000, 1));
        const QList<qint16> played = player->allSamples().mid(16000, 16000);
        const double playedHz = zeroCrossingFrequency(played, 16000);
        QVERIFY2(qAbs(playedHz - kToneHz) < 10, qPrintable(QString::number(playedHz)));

        // The phone leaves: capture stops with it.
        QCoro::waitFor(phone.disconnect());
        QTRY_VERIFY2_WITH_TIMEOUT(seen("Stopping audio capture"), qPrintable(output), 15000);
        QTRY_VERIFY2_WITH_TIMEOUT(seen("FFmpeg exited"), qPrintable(output), 15000);
        SoundControl::setInstance(nullptr);

        desktop.terminate();
        QVERIFY(desktop.waitForFinished(10000));
        tone.kill();
        tone.waitForFinished(3000);
    }
};

QTEST_GUILESS_MAIN(TestSoundEndToEnd)
#include "tst_sound_e2e.moc"
