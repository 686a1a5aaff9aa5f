// The phone's list of paired desktops, on a real settings file.
#include "phone/paired_desktops.h"
#include "platform/preferences_store.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tw;

namespace {
// Key ids here are 32 bytes of one repeated character. Ids of other lengths, such as "abcd" or
// "short", are refused.
QByteArray key(char c) { return QByteArray(32, c); }
} // namespace

class TestPairedDesktops : public QObject {
    Q_OBJECT

private slots:
    void remembersAcrossStores()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("prefs.ini"));
        {
            SettingsPreferencesStore store(ini);
            PairedDesktops list = PairedDesktops::load(&store);
            QVERIFY(list.entries().isEmpty());
            QVERIFY(list.remember(key('a'), QStringLiteral("studio"), QStringLiteral("10.0.0.5")));
            // A name containing a comma and quotes must survive the settings file unchanged.
            QVERIFY(list.remember(key('b'), QStringLiteral("laptop, \"lab\""), QStringLiteral("10.0.0.6")));
        }
        SettingsPreferencesStore store(ini);
        PairedDesktops list = PairedDesktops::load(&store);
        QCOMPARE(list.entries().size(), 2);
        QCOMPARE(list.find(key('a'))->name, QStringLiteral("studio"));
        QCOMPARE(list.find(key('b'))->name, QStringLiteral("laptop, \"lab\""));
        QCOMPARE(list.findByAddress(QStringLiteral("10.0.0.6"))->keyId, key('b'));
        QVERIFY(!list.contains(key('c')));
        // An empty key or an empty address never matches an entry.
        QVERIFY(!list.contains(QByteArray()));
        QVERIFY(!list.findByAddress(QString()));

        // Same key again: updated in place, not duplicated.
        QVERIFY(list.remember(key('a'), QStringLiteral("studio-2"), QStringLiteral("10.0.0.9")));
        QCOMPARE(PairedDesktops::load(&store).entries().size(), 2);
        QCOMPARE(PairedDesktops::load(&store).find(key('a'))->address, QStringLiteral("10.0.0.9"));

        // An address moves to the key last seen there.
        QVERIFY(list.remember(key('c'), QStringLiteral("new"), QStringLiteral("10.0.0.6")));
        const PairedDesktops after = PairedDesktops::load(&store);
        QCOMPARE(after.findByAddress(QStringLiteral("10.0.0.6"))->keyId, key('c'));
        QCOMPARE(after.find(key('b'))->address, QString());

        QVERIFY(list.forget(key('a')));
        QVERIFY(!PairedDesktops::load(&store).contains(key('a')));
        QVERIFY(list.forgetAll());
        QVERIFY(PairedDesktops::load(&store).entries().isEmpty());
    }

    // Loading keeps valid entries and drops each damaged one. Text that is not JSON yields an
    // empty list, and a repeated key is kept once.
    void damagedEntriesAreDropped_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("kept");
        const QString good = QStringLiteral("{\"key\":\"%1\",\"name\":\"ok\",\"address\":\"1.2.3.4\"}")
                                 .arg(QString::fromLatin1(key('a').toHex()));
        QTest::newRow("not JSON") << QStringLiteral("garbage") << 0;
        QTest::newRow("short key") << QStringLiteral("[{\"key\":\"abcd\",\"name\":\"x\"}]") << 0;
        QTest::newRow("no key") << QStringLiteral("[{\"name\":\"x\"}]") << 0;
        QTest::newRow("good beside bad") << QStringLiteral("[%1,{\"key\":\"zz\"},7]").arg(good) << 1;
        // Both copies are the same good entry, so exactly one survives.
        QTest::newRow("twice the same key") << QStringLiteral("[%1,%1]").arg(good) << 1;
    }
    void damagedEntriesAreDropped()
    {
        QFETCH(QString, stored);
        QFETCH(int, kept);
        MemoryPreferencesStore store;
        store.setValue(PairedDesktops::preferenceKey, stored);
        const PairedDesktops list = PairedDesktops::load(&store);
        QCOMPARE(int(list.entries().size()), kept);
        if (kept)
            QCOMPARE(list.entries()[0].keyId, key('a'));
    }

    void refusesWhatIsNoKey()
    {
        MemoryPreferencesStore store;
        PairedDesktops list = PairedDesktops::load(&store);
        QString error;
        QVERIFY(!list.remember(QByteArray("short"), QStringLiteral("x"), QStringLiteral("1.2.3.4"), &error));
        QVERIFY(!error.isEmpty());
        // A refused key leaves the store untouched: nothing is written under the preference key.
        QVERIFY(!store.contains(PairedDesktops::preferenceKey));
        // With the store set to fail, remember() reports false even for a valid key.
        store.setFailing(true);
        QVERIFY(!list.remember(key('a'), QStringLiteral("x"), QStringLiteral("1.2.3.4"), &error));
    }
};

QTEST_GUILESS_MAIN(TestPairedDesktops)
#include "tst_paired_desktops.moc"
