/*
 * Tests several desktop and shared pieces against fakes: DataUsage's byte formatting and 500 ms
 * change throttle driven by a FakeClock, and loading and saving ServerSettings and AppSettings
 * through preference stores. It also covers the microphone permission channel answering through a
 * fake authority, the fake clock's timers and coroutine sleep, and the log line formats.
 * FakeAuthority counts prompts and settings openings so each row can check which path the
 * permission handler took. runSync blocks on a QCoro task so coroutine results can be compared
 * inline. Each test that invokes PermissionChannel first installs its own handler through the
 * static install call.
 */
#include "core/log.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "models/app_settings.h"
#include "models/server_settings.h"
#include "platform/permission_channel.h"
#include "platform/preferences_store.h"
#include "desktop/data_usage.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {
// Records how the permission handler used it; status is the raw value the data rows set, and
// userChoice is what a prompt returns.
class FakeAuthority : public MicrophoneAuthority {
public:
    int status = 0;
    bool userChoice = false;
    int prompts = 0;
    int settingsOpened = 0;
    int authorizationStatus() override { return status; }
    // Answers at once with userChoice, so runSync never waits on a real dialog.
    QCoro::Task<bool> requestAccess() override { ++prompts; co_return userChoice; }
    void openPrivacySettings() override { ++settingsOpened; }
};

// Suspends on the clock's sleep and sets done only when the fake clock has advanced far enough.
QCoro::Task<> sleepThenSet(Clock &clock, int ms, bool &done)
{
    co_await clock.sleep(ms);
    done = true;
}

template<typename T>
T runSync(QCoro::Task<T> task)
{
    // waitFor runs an event loop until the task finishes and then hands back its value.
    return QCoro::waitFor(std::move(task));
}
} // namespace

class TestSettingsAndUsage : public QObject {
    Q_OBJECT
private slots:
    void formatBytes_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("512") << qint64(512) << "512 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        // From 1024 bytes the unit steps up and one decimal is shown: 1536 / 1024 = 1.5 KB.
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // 102338 / 1024 = 99.94, shown as 99.9; at 100 or more the decimal is dropped, as 102400
        // shows.
        QTest::newRow("99.94 KB") << qint64(102338) << "99.9 KB";
        QTest::newRow("102400") << qint64(102400) << "100 KB";
        // 1048575 / 1024 = 1023.999 rounds to 1024 KB rather than moving to MB, so the unit is
        // chosen from the raw count before rounding.
        QTest::newRow("1048575") << qint64(1048575) << "1024 KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.0 GB";
        // GB is the largest unit: 5 TB prints as 5 × 1024 = 5120 GB.
        QTest::newRow("5 TB in GB") << qint64(5) * 1024 * 1073741824 << "5120 GB";
    }
    void formatBytes()
    {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(DataUsage::formatBytes(n), text);
    }

    void throttle()
    {
        test::FakeClock clock;
        DataUsage usage(&clock);
        QSignalSpy spy(&usage, &DataUsage::changed);
        // The first add after a quiet period notifies at once; further adds notify only when 500
        // ms or more have passed since the last notification.
        usage.addReceived(10);           // quiet period: notifies
        clock.advance(100);
        usage.addReceived(10);           // within 500 ms: silent
        QCOMPARE(spy.count(), 1);
        clock.advance(399);              // 499 ms after the first: still silent
        usage.addSent(1);
        QCOMPARE(spy.count(), 1);
        clock.advance(1);                // 500 ms: notifies
        usage.addSent(1);
        QCOMPARE(spy.count(), 2);
        // Zero and negative amounts change neither the totals nor the signal count.
        usage.addSent(0);
        usage.addReceived(-5);           // ignored
        QCOMPARE(usage.receivedBytes(), 20);
        QCOMPARE(usage.sentBytes(), 2);
        // reset always emits and sets lastNotifyMs to 0, so the next add notifies immediately.
        usage.reset();                   // not throttled
        QCOMPARE(spy.count(), 3);
        QCOMPARE(usage.receivedBytes(), 0);
        QCOMPARE(usage.lastNotifyMs(), 0);
        usage.addSent(1);                // right after a reset: notifies
        QCOMPARE(spy.count(), 4);
    }

    void serverSettingsDefaultsAndSave()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.ini");
        {
            SettingsPreferencesStore store(path);
            ServerSettings s = ServerSettings::load(&store);
            QCOMPARE(s, ServerSettings{});
            QVERIFY(s.useCustomCursor && !s.audioEnabled && !s.audioLowLatency && !s.startAtLogin);
            s.audioEnabled = true;
            QVERIFY(s.save(&store));
        }
        SettingsPreferencesStore reopened(path);
        // save writes every key, defaults included, not only the changed ones.
        for (const QString &key : {ServerSettings::keyUseCustomCursor, ServerSettings::keyAudioEnabled,
                                   ServerSettings::keyAudioLowLatency, ServerSettings::keyStartAtLogin})
            QVERIFY2(reopened.contains(key), qPrintable(key));
        ServerSettings loaded = ServerSettings::load(&reopened);
        QVERIFY(loaded.audioEnabled);
        QVERIFY(loaded.useCustomCursor);

        // A failing store makes save return false and fill in error.
        MemoryPreferencesStore failing;
        failing.setFailing(true);
        QString error;
        QVERIFY(!loaded.save(&failing, &error));
        QVERIFY(!error.isEmpty());
    }

    void appSettingsDefaultsAndAddresses()
    {
        MemoryPreferencesStore store;
        AppSettings a = AppSettings::load(&store);
        QCOMPARE(a.mouseSpeed, 2.5);
        QCOMPARE(a.scrollSpeed, 1.7);
        QVERIFY(a.savedIps.isEmpty());
        QVERIFY(a.showTrail);
        QVERIFY(!a.soundEnabled);
        QCOMPARE(a.soundVolume, 0.5);

        for (const char *ip : {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5", "6.6.6.6"})
            QVERIFY(a.addIP(ip));
        QCOMPARE(a.savedIps, (QStringList{"6.6.6.6", "5.5.5.5", "4.4.4.4", "3.3.3.3", "2.2.2.2"}));
        // Re-adding an existing address moves it to the front without a duplicate and makes it
        // lastIp.
        QVERIFY(a.addIP("3.3.3.3"));
        QCOMPARE(a.savedIps, (QStringList{"3.3.3.3", "6.6.6.6", "5.5.5.5", "4.4.4.4", "2.2.2.2"}));
        QCOMPARE(a.lastIp, QStringLiteral("3.3.3.3"));
        QVERIFY(a.removeIP("3.3.3.3"));
        QCOMPARE(a.lastIp, QStringLiteral("6.6.6.6"));

        // Reloading from the same store shows that addIP and removeIP persist their changes.
        AppSettings reloaded = AppSettings::load(&store);
        QCOMPARE(reloaded.savedIps, a.savedIps);
        QCOMPARE(reloaded.lastIp, QStringLiteral("6.6.6.6"));

        AppSettings single = AppSettings::load(&store);
        single.savedIps = {"9.9.9.9"};
        single.lastIp = "9.9.9.9";
        // Removing the only address leaves lastIp empty.
        single.removeIP("9.9.9.9");
        QCOMPARE(single.lastIp, QString());
    }

    void microphoneAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("userChoice");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<int>("prompts");
        QTest::addColumn<int>("settingsOpened");
        // Only an undetermined status prompts the user; restricted and denied open the privacy
        // settings instead; authorized answers true untouched; an unknown status answers false
        // without prompting or opening settings.
        QTest::newRow("not determined, user allows") << 0 << true << true << 1 << 0;
        QTest::newRow("not determined, user refuses") << 0 << false << false << 1 << 0;
        QTest::newRow("restricted") << 1 << true << false << 0 << 1;
        QTest::newRow("denied") << 2 << true << false << 0 << 1;
        QTest::newRow("authorized") << 3 << false << true << 0 << 0;
        QTest::newRow("unknown value") << 7 << true << false << 0 << 0;
    }
    void microphoneAnswers()
    {
        QFETCH(int, status);
        QFETCH(bool, userChoice);
        auto authority = std::make_shared<FakeAuthority>();
        authority->status = status;
        authority->userChoice = userChoice;
        PermissionChannel::install(makePermissionHandler(authority));
        // invoke yields a result holding notImplemented and a value; every row here must be
        // handled.
        const auto answer = runSync(PermissionChannel::invoke(PermissionChannel::requestMicrophoneAccess));
        QVERIFY(!answer.notImplemented);
        QTEST(answer.value.toBool(), "answer");
        QTEST(authority->prompts, "prompts");
        QTEST(authority->settingsOpened, "settingsOpened");
    }

    void otherMethodsNotImplemented()
    {
        // With an empty handler installed, even the microphone request reports notImplemented.
        PermissionChannel::install({});
        QVERIFY(runSync(PermissionChannel::invoke(PermissionChannel::requestMicrophoneAccess)).notImplemented);
        PermissionChannel::install(makePermissionHandler(std::make_shared<GrantedMicrophoneAuthority>()));
        // A method name the handler does not know reports notImplemented even when a handler is
        // installed.
        QVERIFY(runSync(PermissionChannel::invoke("requestCameraAccess")).notImplemented);
        QCOMPARE(runSync(PermissionChannel::invoke(PermissionChannel::requestMicrophoneAccess)).value.toBool(), true);
    }

    void fakeClockTimersAndSleep()
    {
        test::FakeClock clock;
        int fired = 0;
        Timer *periodic = clock.createTimer(this);
        connect(periodic, &Timer::timeout, [&] { ++fired; });
        periodic->start(16);
        // Advancing 16 × 48 = 768 ms fires the 16 ms timer once per interval, 48 times.
        clock.advance(16 * 48);
        QCOMPARE(fired, 48);
        periodic->stop();
        bool done = false;
        // The coroutine runs up to its sleep and suspends; task keeps it alive while the clock
        // advances.
        auto task = sleepThenSet(clock, 500, done);
        clock.advance(499);
        QVERIFY(!done);
        // The sleep ends exactly at 500 ms: 499 is not enough.
        clock.advance(1);
        QVERIFY(done);
        delete periodic;
    }

    void logFormats()
    {
        test::LogCapture log;
        // twLog just joins the prefix and the message.
        twLog("[TW-FILES] ", "Rejected 10.0.0.9");
        // twLogTimed closes the open bracket itself after a hh:mm:ss.zzz stamp; with no clock
        // given, the stamp's value is checked only by pattern.
        twLogTimed(nullptr, "[TW-CLIENT", "state: x");
        QCOMPARE(log.lines().value(0), QStringLiteral("[TW-FILES] Rejected 10.0.0.9"));
        QVERIFY(QRegularExpression(R"(^\[TW-CLIENT \d\d:\d\d:\d\d\.\d\d\d\] state: x$)").match(log.lines().value(1)).hasMatch());
        QCOMPARE(test::LogCapture::stripTime(log.lines().value(1)), QStringLiteral("state: x"));
        // The stamp is the local time of day of the clock the owner was given.
        test::FakeClock clock;
        // With a clock, the stamp is that clock's wall time in local time: 42 ms prints as 042.
        clock.setWallMs(QDateTime(QDate(2031, 6, 1), QTime(14, 3, 7, 42)).toMSecsSinceEpoch());
        twLogTimed(&clock, "[TW-STREAM", "listening");
        QCOMPARE(log.lines().value(2), QStringLiteral("[TW-STREAM 14:03:07.042] listening"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsAndUsage)
#include "tst_settings_and_usage.moc"
