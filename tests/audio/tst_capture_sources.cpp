/*
 * Tests capture-device discovery. It parses ffmpeg's avfoundation and pulse device listings from
 * fixture files and checks the name-based scores that rank devices and flag loopback ones. It also
 * covers equality of devices and the search for the ffmpeg executable across fixed paths, an
 * app-support folder and a login shell. Parsed devices are compared as "index|name|loop" strings.
 * The login-shell time limit is driven by a fake clock, so the test needs no real waiting.
 */
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/capture/audio_ffmpeg_locator.h"
#include "platform/capture/avfoundation_source.h"
#include "platform/capture/pulse_source.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {
QString fixture(const QString &name)
{
    // `TW_SOURCE_DIR` is a compile-time string joined to the fixture path. A missing fixture
    // aborts the run.
    QFile f(QStringLiteral(TW_SOURCE_DIR "/tests/audio/fixtures/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(f.readAll());
}

// "index|name|loopback" per device, for compact comparisons.
QStringList describe(const QList<AudioDevice> &devices)
{
    // For index "1", name "BlackHole 2ch" and loopback set, the entry is "1|BlackHole 2ch|loop"; a
    // device that is not loopback shows "-".
    QStringList out;
    for (const AudioDevice &d : devices)
        out << QStringLiteral("%1|%2|%3").arg(d.index, d.name, d.isLoopback ? "loop" : "-");
    return out;
}

// Creates missing parent folders, writes a shell script that exits 0 by default, and adds owner
// execute permission. `QVERIFY` in this void helper only returns early on failure.
void writeExecutable(const QString &path, const QByteArray &content = "#!/bin/sh\nexit 0\n")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}
} // namespace

class TestCaptureSources : public QObject {
    Q_OBJECT
private slots:
    // Devices keep the indexes from the listing: in the blank-name row index 1 is missing, not
    // renumbered. Error listings yield a status and no devices.
    void avfoundationListing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("devices");
        const int ok = int(AvfoundationListing::Status::ok);
        QTest::newRow("video section before audio")
            << "avfoundation_video_first.txt" << ok
            << QStringList{"0|External Microphone|-", "1|BlackHole 2ch|loop", "2|Aggregate Device|loop"};
        QTest::newRow("video section after audio is cut")
            << "avfoundation_video_after.txt" << ok
            << QStringList{"0|MacBook Pro Microphone|-", "1|Microsoft Teams Audio|-", "2|Soundflower (2ch)|loop"};
        QTest::newRow("blank name yields no device")
            << "avfoundation_blank_name.txt" << ok << QStringList{"0|Dahili Mikrofon|-", "2|VB-Cable|loop"};
        QTest::newRow("permission problem") << "avfoundation_permission.txt"
                                            << int(AvfoundationListing::Status::permissionMissing) << QStringList{};
        QTest::newRow("no audio section") << "avfoundation_no_audio.txt"
                                          << int(AvfoundationListing::Status::noAudioSection) << QStringList{};
    }
    void avfoundationListing()
    {
        QFETCH(QString, file);
        QFETCH(int, status);
        QFETCH(QStringList, devices);
        // ffmpeg's stdout is empty; the listing is on stderr.
        const AvfoundationListing parsed = parseAvfoundationListing(QStringLiteral("\n") + fixture(file));
        QCOMPARE(int(parsed.status), status);
        QCOMPARE(describe(parsed.devices), devices);
    }

    // Pulse devices use the source name as index. Monitors are flagged as loopback, and a source
    // without a description shows its name twice. Failed listings carry an error text and no
    // devices.
    void pulseListing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("devices");
        QTest::newRow("ffmpeg 5 listing")
            << "pulse_sources.txt" << true << ""
            << QStringList{
                   "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor|Monitor of Built-in Audio Analog Stereo|loop",
                   "alsa_input.pci-0000_00_1f.3.analog-stereo|Built-in Audio Analog Stereo|-",
                   "bluez_output.00_1B_66_AA_BB_CC.1.monitor|Monitor of WH-1000XM4|loop",
                   "alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo|Yeti Stereo Microphone Analog Stereo|-"};
        QTest::newRow("listing with media types")
            << "pulse_sources_media_types.txt" << true << ""
            << QStringList{"alsa_input.pci-0000_00_1f.3.analog-stereo|Built-in Audio Analog Stereo|-",
                           "alsa_output.pci-0000_00_1f.3.hdmi-stereo.monitor|Monitor of Built-in Audio Digital "
                           "Stereo (HDMI)|loop",
                           "virtual_sink.monitor|virtual_sink.monitor|loop"};
        QTest::newRow("no server") << "pulse_no_server.txt" << false << "Generic error in an external library"
                                   << QStringList{};
        QTest::newRow("ffmpeg without pulse") << "pulse_no_input.txt" << false << "ffmpeg has no pulse input"
                                              << QStringList{};
    }
    void pulseListing()
    {
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        QFETCH(QStringList, devices);
        const PulseListing parsed = parsePulseSourceListing(fixture(file) + QStringLiteral("\n"));
        QCOMPARE(parsed.ok, ok);
        QCOMPARE(parsed.error, error);
        QCOMPARE(describe(parsed.devices), devices);
    }

    // Each name gets the score of the highest-ranked rule it matches, so "Built-in BlackHole"
    // scores 100. The loopback flag is judged apart from the score: "My Virtual Mic" scores 70 but
    // is not loopback, and "CABLE Output (VB)" is loopback at 20. Matching ignores case, as
    // "HOPARLÖR" shows.
    void nameScore_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("score");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("BlackHole") << "BlackHole 2ch" << 100 << true;
        QTest::newRow("Soundflower") << "Soundflower (64ch)" << 90 << true;
        QTest::newRow("Loopback") << "Loopback Audio" << 85 << true;
        QTest::newRow("Aggregate") << "Aggregate Device" << 80 << true;
        QTest::newRow("virtual before vb-") << "VB-Audio Virtual Cable" << 70 << true;
        QTest::newRow("vb-") << "VB-Cable" << 70 << true;
        QTest::newRow("virtual without 'virtual audio'") << "My Virtual Mic" << 70 << false;
        QTest::newRow("cable output: loopback, unranked") << "CABLE Output (VB)" << 20 << true;
        QTest::newRow("built-in") << "Built-in Microphone" << 10 << false;
        QTest::newRow("Turkish built-in") << "Dahili Mikrofon" << 10 << false;
        QTest::newRow("Turkish speaker, upper case") << "HOPARLÖR" << 10 << false;
        QTest::newRow("English microphone is unknown") << "External Microphone" << 20 << false;
        QTest::newRow("unknown") << "Microsoft Teams Audio" << 20 << false;
        QTest::newRow("blackhole beats built-in") << "Built-in BlackHole" << 100 << true;
    }
    // The avfoundation source must score each row's device exactly like `deviceNameScore`. The
    // index "3" plays no part.
    void nameScore()
    {
        QFETCH(QString, name);
        QFETCH(int, score);
        QFETCH(bool, loopback);
        QCOMPARE(deviceNameScore(name), score);
        QCOMPARE(nameLooksLikeLoopback(name), loopback);
        AvfoundationSource avf;
        QCOMPARE(avf.score(AudioDevice{name, loopback, "3"}), score);
    }

    // The pulse source gives monitor sources 100 whatever their names, and ranks other sources by
    // name: "Built-in Audio Analog Stereo" 10 and the Yeti 20. Pulse passes the source name
    // through as ffmpeg input, while avfoundation prefixes the index with ":".
    void pulseScoresMonitorsFirst()
    {
        PulseSource pulse;
        const PulseListing parsed = parsePulseSourceListing(fixture("pulse_sources.txt"));
        QList<int> scores;
        for (const AudioDevice &d : parsed.devices)
            scores << pulse.score(d);
        QCOMPARE(scores, (QList<int>{100, 10, 100, 20}));
        QCOMPARE(pulse.inputFor("x.monitor"), QString("x.monitor"));
        QCOMPARE(pulse.formatArguments(), (QStringList{"-f", "pulse", "-fragment_size", "1920"}));
        AvfoundationSource avf;
        QCOMPARE(avf.inputFor("2"), QString(":2"));
    }

    // Equality and hash look at the name only, so two devices differing in flag and index collapse
    // to one entry in a set of three.
    void deviceEqualityIsByName()
    {
        const AudioDevice a{"BlackHole 2ch", true, "1"};
        const AudioDevice b{"BlackHole 2ch", false, "7"};
        const AudioDevice c{"BlackHole 16ch", true, "1"};
        QVERIFY(a == b);
        QVERIFY(a != c);
        QCOMPARE(qHash(a), qHash(b));
        QSet<AudioDevice> set{a, b, c};
        QCOMPARE(set.size(), 2);
    }

    void lookupFixedPathsInOrder_data()
    {
        QTest::addColumn<QStringList>("present"); // of homebrew, local, usr
        QTest::addColumn<QString>("expected");
        QTest::newRow("only /usr/local/bin") << QStringList{"local"} << "local";
        QTest::newRow("homebrew wins") << QStringList{"homebrew", "local", "usr"} << "homebrew";
        QTest::newRow("local before usr") << QStringList{"local", "usr"} << "local";
        QTest::newRow("app support after fixed paths") << QStringList{"support"} << "support";
        QTest::newRow("fixed path before app support") << QStringList{"usr", "support"} << "usr";
    }
    // Builds a fake tree in a temporary folder with only the rows' files present. The support
    // folder always exists.
    void lookupFixedPathsInOrder()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QHash<QString, QString> paths{{"homebrew", dir.filePath("opt/homebrew/bin/ffmpeg")},
                                            {"local", dir.filePath("usr/local/bin/ffmpeg")},
                                            {"usr", dir.filePath("usr/bin/ffmpeg")},
                                            {"support", dir.filePath("support/ffmpeg")}};
        for (const QString &p : present)
            writeExecutable(paths[p]);
        QDir().mkpath(dir.filePath("support"));
        FfmpegSearch search;
        search.fixedPaths = {paths["homebrew"], paths["local"], paths["usr"]};
        search.appSupportDir = dir.filePath("support");
        // A login-shell fallback would fail here, so the result must come from the files alone:
        // fixed paths in their listed order, then the app-support folder.
        search.loginShell = "/bin/false"; // must not be needed
        QCOMPARE(QCoro::waitFor(lookupFfmpeg(search)), std::optional<QString>(paths[expected]));
    }

    // Reachable only through the user's own login-shell search path.
    void lookupThroughLoginShell()
    {
        tw::test::LogCapture logs;
        QTemporaryDir home;
        const QString ffmpeg = home.filePath("tools/bin/ffmpeg");
        writeExecutable(ffmpeg);
        QFile profile(home.filePath(".profile"));
        QVERIFY(profile.open(QIODevice::WriteOnly));
        profile.write("PATH=\"$HOME/tools/bin:$PATH\"\nexport PATH\n");
        profile.close();

        // The fixed path is missing and the app-support lookup carries an error, which is logged.
        // Only the login shell can find ffmpeg: with `HOME` pointed at the temporary folder,
        // `/bin/sh` reads the `.profile` that prepends tools/bin to `PATH`.
        FfmpegSearch search;
        search.fixedPaths = {home.filePath("nowhere/ffmpeg")};
        search.appSupportDir = QString();
        search.appSupportError = "no home";
        search.loginShell = "/bin/sh";
        search.environment.insert("HOME", home.path());
        QCOMPARE(QCoro::waitFor(lookupFfmpeg(search)), std::optional<QString>(ffmpeg));
        QVERIFY(logs.contains("MacSetupHelper: app-support lookup failed: no home"));

        // Without the profile the same shell finds nothing here but the
        // system's own ffmpeg, which the search path of a login shell holds.
        QFile::remove(home.filePath(".profile"));
        const auto plain = QCoro::waitFor(lookupFfmpeg(search));
        // Either nothing is found or a path outside the temporary home, never the script removed
        // from the search path.
        QVERIFY(!plain || !plain->startsWith(home.path()));
    }

    // The shell would sleep 30 s. The 5000 ms limit runs on the injected clock: at 4999 ms the
    // lookup is still pending, one more millisecond ends it with no result and a log line.
    // `result` starts as "unset" so the nullopt proves the callback ran.
    void loginShellTimeLimit()
    {
        tw::test::LogCapture logs;
        tw::test::FakeClock clock;
        QTemporaryDir dir;
        const QString shell = dir.filePath("slow-shell");
        writeExecutable(shell, "#!/bin/sh\nexec sleep 30\n");
        FfmpegSearch search;
        search.fixedPaths = {};
        search.appSupportDir = dir.path();
        search.loginShell = shell;
        search.clock = &clock;

        bool done = false;
        std::optional<QString> result = QString("unset");
        QCoro::connect(lookupFfmpeg(search), this, [&](std::optional<QString> r) {
            result = r;
            done = true;
        });
        clock.advance(4999);
        QVERIFY(!done);
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(result, std::nullopt);
        QVERIFY(logs.contains("MacSetupHelper: login-shell lookup failed: timed out after 5000 ms"));
    }
};

// Runs the tests with a `QCoreApplication` event loop and no GUI.
QTEST_GUILESS_MAIN(TestCaptureSources)
#include "tst_capture_sources.moc"
