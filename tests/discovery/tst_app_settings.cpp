// The phone's settings on a real settings file and on the store the desktop
// settings use.
#include "models/app_settings.h"
#include "models/server_settings.h"
#include "platform/preferences_store.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tw;

namespace {
// Remembers the order of writes.
class RecordingStore final : public PreferencesStore {
public:
    bool contains(const QString &key) const override { return values.contains(key); }
    QVariant value(const QString &key) const override { return values.value(key); }
    // Every write is recorded, repeats included. remove is not recorded, and sync always reports
    // success.
    void setValue(const QString &key, const QVariant &value) override
    {
        values.insert(key, value);
        writes.append(key);
    }
    void remove(const QString &key) override { values.remove(key); }
    bool sync(QString *) override { return true; }
    QVariantMap values;
    QStringList writes;
};
} // namespace

class TestAppSettings : public QObject {
    Q_OBJECT

private slots:
    void saveWritesNineKeysInOrder()
    {
        RecordingStore store;
        // Loading from an empty store gives the defaults, so the write order checked below comes
        // from save alone.
        AppSettings a = AppSettings::load(&store);
        QVERIFY(a.save());
        // Nine keys, each written once, in exactly this order.
        QCOMPARE(store.writes, (QStringList{"mouse_speed", "scroll_speed", "saved_ips", "last_ip", "invert_scroll",
                                           "show_trail", "use_cursor", "sound_enabled", "sound_volume"}));
    }

    void savedIpsRoundTripThroughAFile_data()
    {
        QTest::addColumn<QStringList>("ips");
        QTest::newRow("none") << QStringList{};
        QTest::newRow("one") << QStringList{"192.168.1.20"};
        QTest::newRow("five") << QStringList{"10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"};
        QTest::newRow("host name") << QStringList{"studio.local"};
    }
    void savedIpsRoundTripThroughAFile()
    {
        QFETCH(QStringList, ips);
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.ini");
        {
            SettingsPreferencesStore store(path);
            AppSettings a = AppSettings::load(&store);
            // Added in reverse because the newest address goes to the front (as removeIpEdgeCases
            // shows), so the list ends up in the given order.
            for (auto it = ips.crbegin(); it != ips.crend(); ++it)
                QVERIFY(a.addIP(*it));
            QCOMPARE(a.savedIps, ips);
        }
        // The first store was destroyed at the end of its block, so this one sees only what
        // reached the file.
        SettingsPreferencesStore reopened(path);
        const AppSettings b = AppSettings::load(&reopened);
        QCOMPARE(b.savedIps, ips);
        if (!ips.isEmpty()) // the file is the user's alone
            QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                     QFileDevice::Permissions());
        // The last address added is the list's front and the last used one; with none added,
        // lastIp stays empty.
        QCOMPARE(b.lastIp, ips.isEmpty() ? QString() : ips.first());
    }

    void everyFieldRoundTripsThroughAFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.ini");
        {
            SettingsPreferencesStore store(path);
            const AppSettings fresh = AppSettings::load(&store);
            QCOMPARE(fresh.mouseSpeed, 2.5);
            QCOMPARE(fresh.scrollSpeed, 1.7);
            QVERIFY(fresh.savedIps.isEmpty() && fresh.lastIp.isEmpty());
            QVERIFY(!fresh.invertScroll && fresh.showTrail && fresh.useCursor && !fresh.soundEnabled);
            QCOMPARE(fresh.soundVolume, 0.5);

            AppSettings a = fresh;
            a.mouseSpeed = 7.25; // out of the slider's range: kept as stored
            a.scrollSpeed = 0.3;
            a.invertScroll = true;
            a.showTrail = false;
            a.useCursor = false;
            a.soundEnabled = true;
            // A zero volume must come back as zero, not as the 0.5 default.
            a.soundVolume = 0.0;
            QVERIFY(a.save());
            // The desktop settings live in the same store under their own keys.
            ServerSettings desk = ServerSettings::load(&store);
            desk.audioEnabled = true;
            QVERIFY(desk.save(&store));
        }
        SettingsPreferencesStore reopened(path);
        const AppSettings b = AppSettings::load(&reopened);
        QCOMPARE(b.mouseSpeed, 7.25);
        QCOMPARE(b.scrollSpeed, 0.3);
        QVERIFY(b.invertScroll && !b.showTrail && !b.useCursor && b.soundEnabled);
        QCOMPARE(b.soundVolume, 0.0);
        // Both kinds of settings come back from one file, so neither save wiped the other's keys.
        QVERIFY(ServerSettings::load(&reopened).audioEnabled);
    }

    void removeIpEdgeCases()
    {
        // An in-memory store whose failure can be switched on, used at the end to see addIP report
        // a failed save.
        MemoryPreferencesStore store;
        AppSettings a = AppSettings::load(&store);
        QVERIFY(a.addIP("1.1.1.1"));
        QVERIFY(a.addIP("2.2.2.2"));
        QVERIFY(a.removeIP("9.9.9.9")); // unknown: nothing changes, still saved
        // Addresses are kept newest first.
        QCOMPARE(a.savedIps, (QStringList{"2.2.2.2", "1.1.1.1"}));
        QCOMPARE(a.lastIp, QStringLiteral("2.2.2.2"));
        QVERIFY(a.removeIP("1.1.1.1")); // not the last used one
        QCOMPARE(a.lastIp, QStringLiteral("2.2.2.2"));
        QVERIFY(a.removeIP("2.2.2.2"));
        QCOMPARE(a.lastIp, QString());
        // The cleared lastIp was saved, as a fresh load shows.
        QCOMPARE(AppSettings::load(&store).lastIp, QString());

        // addIP's result is the save's result, so with writes failing it returns false.
        store.setFailing(true);
        QVERIFY(!a.addIP("3.3.3.3"));
    }
};

// Runs the slots under a QCoreApplication; the .moc include is needed for the Q_OBJECT class in
// this .cpp.
QTEST_GUILESS_MAIN(TestAppSettings)
#include "tst_app_settings.moc"
